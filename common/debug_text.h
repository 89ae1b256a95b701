#pragma once
// Texts written the way log lines show an optional value: Some("…") with
// quotes, backslashes and control characters escaped, or None.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

std::string debug_escape(std::string_view text);

std::string debug_optional(const std::optional<std::string>& value);

}  // namespace kelvo
