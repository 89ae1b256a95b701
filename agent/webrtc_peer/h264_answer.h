#pragma once
// Inspection of the viewer's answer: does its video section take our
// High-profile H.264 in non-interleaved mode, so the RTP path can be probed?

#include <string_view>

namespace kelvo::agent {

// True when the answer's video section accepts our payload type, lets the
// viewer receive, and qualifies it as High profile with packetization-mode 1.
bool pick_h264_fmtp(std::string_view sdp);

}  // namespace kelvo::agent
