#pragma once
// Lenient reading of a files-channel request: a field that is missing or of
// another JSON type than expected takes its default; unknown fields are
// ignored.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::agent {

// The string, or nothing.
std::optional<std::string> string_field(const nlohmann::json& request, std::string_view key);
// The string, or `fallback`.
std::string string_or(const nlohmann::json& request, std::string_view key, std::string_view fallback = {});
// A non-negative JSON integer, or nothing.
std::optional<uint64_t> u64_field(const nlohmann::json& request, std::string_view key);
// A JSON boolean, or nothing.
std::optional<bool> bool_field(const nlohmann::json& request, std::string_view key);
// Whether the field is the JSON integer `value` (a float or a string never is).
bool integer_is(const nlohmann::json& request, std::string_view key, int64_t value);
// Whether the field is exactly the string `value`.
bool string_is(const nlohmann::json& request, std::string_view key, std::string_view value);

}  // namespace kelvo::agent
