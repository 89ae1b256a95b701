#pragma once
// Texts written the way log lines show an optional value: Some("…") with
// quotes, backslashes and control characters escaped, or None.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

std::string debug_escape(std::string_view text);

std::string debug_optional(const std::optional<std::string>& value);

// The control character that begins at `at` in UTF-8 text: a C0 control,
// DEL, or a C1 control (U+0080..U+009F, two bytes), which terminals act on
// as they do on ESC. Nothing for any other character or a stray byte.
// Inline: the logger asks it for every byte it writes.
struct ControlChar {
  unsigned code = 0;
  std::size_t bytes = 0;
};
inline std::optional<ControlChar> control_char_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7f) return ControlChar{c, 1};
  if (c == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return ControlChar{next, 2};
  }
  return std::nullopt;
}

// Text from outside (the service, a viewer) as a log line may carry it: up
// to `max_bytes` (cut at a UTF-8 character boundary), then "… (N bytes)"
// with the whole length when it was longer.
inline constexpr std::size_t kLoggedWireTextBytes = 512;
std::string clip_wire_text(std::string_view text, std::size_t max_bytes = kLoggedWireTextBytes);

}  // namespace kelvo
