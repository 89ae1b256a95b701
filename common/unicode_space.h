#pragma once
// Trimming the Unicode White_Space characters (not only ASCII blanks) from
// UTF-8 text.

#include <string_view>

namespace kelvo {

// `text` without White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace kelvo
