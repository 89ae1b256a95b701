#pragma once
// Whether sessions carry video on an RTP H.264 track. Off when TQ_SCTP_VIDEO
// asks for data-channel video or when the "sctp-video" marker sits in the
// agent's data folder; both are read anew on every call.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvo::agent {

inline constexpr std::string_view kSctpVideoMarker = "sctp-video";

bool rtp_h264_enabled();

// The same decision for a given data folder and TQ_SCTP_VIDEO value (nullopt
// when the variable is unset or not valid UTF-8).
bool rtp_h264_enabled_for(const std::filesystem::path& data_dir, std::optional<std::string_view> sctp_video);

// True for "1", "on", "yes" or "true" in any ASCII case, after trimming
// Unicode white space at both ends.
bool sctp_video_requested(std::string_view value);

}  // namespace kelvo::agent
