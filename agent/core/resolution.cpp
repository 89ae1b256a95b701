#include "agent/core/resolution.h"

#include "agent/core/args.h"

namespace kelvo::agent {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at `pos`; returns its code point and length. A
// malformed byte is one unit that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cont & 0x3F);
  }
  // An overlong form (such as C0 A0 for a blank) is not white space.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len]) return {0xFFFD, 1};
  return {cp, len};
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto [cp, len] = decode_at(s, pos);
    if (!is_unicode_space(cp)) {
      if (begin == s.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text) {
  const auto split = text.find_first_of("xX");
  if (split == std::string_view::npos) return std::nullopt;
  const auto width = parse_u32_arg(trim_unicode_space(text.substr(0, split)));
  const auto height = parse_u32_arg(trim_unicode_space(text.substr(split + 1)));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

}  // namespace kelvo::agent
