#pragma once
// Inspection of the viewer's answer: does a receiving video section accept
// High-profile H.264 in non-interleaved mode? A plain text scan.

#include <string_view>
#include <vector>

namespace kelvo::agent {

// 0 receiving (sendrecv/recvonly), 1 refusing (sendonly/inactive), 2 none.
int sdp_section_direction(const std::vector<std::string_view>& lines);

bool pick_h264_fmtp(std::string_view sdp);

}  // namespace kelvo::agent
