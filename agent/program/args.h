#pragma once
// Small helpers of the agent's command line: environment-derived names and
// the strict parsers for command arguments.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::agent {

// TQ_APP_VERSION when set and not empty, else the empty text.
std::string app_version();

// TQ_APP_BUILD when set and not empty, else the built-in build identifier.
std::string app_build();

// COMPUTERNAME, else HOSTNAME; "My PC" when the chosen one is empty or neither
// is set. A set but empty COMPUTERNAME does not fall through to HOSTNAME.
std::string host_name();

// Decimal digits with one optional leading "+", fitting the type; anything
// else (absent, empty, sign only, "-", white space, other characters,
// overflow) gives none.
std::optional<std::uint32_t> parse_u32_arg(std::optional<std::string_view> arg);
std::optional<std::uint64_t> parse_count_arg(std::optional<std::string_view> arg);

// One JSON value, surrounded by nothing but white space.
std::optional<nlohmann::json> parse_json_arg(std::optional<std::string_view> arg);

bool has_account_session_arg(const std::vector<std::string>& args);

// The argument after the first one exactly equal to `option`, whatever it
// holds; an option in last position counts as absent.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option);

}  // namespace kelvo::agent
