#include "agent/capture/video_path.h"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/ascii.h"
#include "common/env.h"
#include "platform/paths.h"

namespace kelvo::agent {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead` (the text is valid UTF-8).
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

char32_t decode_at(std::string_view text, size_t pos, size_t len) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (len) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  // From the front, one code point at a time.
  while (!text.empty()) {
    size_t len = sequence_length(static_cast<unsigned char>(text[0]));
    if (len > text.size() || !is_unicode_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  // From the back: find the start of the last code point.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = text.size() - start;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace

bool sctp_video_requested(std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  std::string_view trimmed = trim_unicode_space(value);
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
