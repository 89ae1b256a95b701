#pragma once
// Reading remote-operation arguments: a member of the argument object found
// by its exact name; a missing member, a member of another JSON type, or an
// argument value that is not an object counts as absent.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::agent::fleet {

std::optional<std::string> arg_text(const nlohmann::json& args, std::string_view name);
// Only a non-negative integer as written counts (5, not 5.0, 5e0, -5 or "5").
std::optional<std::uint64_t> arg_count(const nlohmann::json& args, std::string_view name);
std::optional<bool> arg_bool(const nlohmann::json& args, std::string_view name);

}  // namespace kelvo::agent::fleet
