#pragma once
// Environment reading. A variable whose value is not valid UTF-8 counts as
// unset; a set but empty value is returned as it is.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

bool is_valid_utf8(std::string_view text);

std::optional<std::string> env_var(const char* name);

// A switch that is on only when the value is exactly "1".
bool env_flag_exactly_one(const char* name);

// Present (and valid UTF-8), whatever the value.
bool env_is_set(const char* name);

}  // namespace kelvo
