#pragma once
// The Unicode White_Space characters (not only ASCII blanks): the test for
// one code point, and trimming them from UTF-8 text.

#include <string_view>

namespace kelvo {

// True for a code point with the White_Space property.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace kelvo
