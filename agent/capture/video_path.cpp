#include "agent/capture/video_path.h"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/ascii.h"
#include "common/env.h"
#include "common/unicode_space.h"
#include "platform/paths.h"

namespace kelvo::agent {
bool sctp_video_requested(std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  std::string_view trimmed = trim_unicode_white_space(value);
  for (std::string_view word : std::array<std::string_view, 4>{"1", "on", "yes", "true"}) {
    if (ascii_iequals(trimmed, word)) return true;
  }
  return false;
}

bool rtp_h264_enabled_for(const std::filesystem::path& data_dir, std::optional<std::string_view> sctp_video) {
  std::error_code ec;
  // A file or a folder: anything whose metadata can be read. An unreadable
  // path counts as absent.
  if (std::filesystem::exists(data_dir / kSctpVideoMarker, ec) && !ec) return false;
  if (!sctp_video) return true;
  return !sctp_video_requested(*sctp_video);
}

bool rtp_h264_enabled() {
  std::optional<std::string> value = env_var("TQ_SCTP_VIDEO");
  std::optional<std::string_view> view;
  if (value) view = *value;
  return rtp_h264_enabled_for(platform::agent_data_dir(), view);
}

}  // namespace kelvo::agent
