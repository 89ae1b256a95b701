#pragma once
// The rules on what the user typed for remote setup, with their refusal
// texts (short lower-case sentences without a period).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode_space.h"

namespace kelvo::app {

inline constexpr std::string_view kBadHost = "enter a valid computer address";
inline constexpr std::string_view kBadPort = "enter a valid SSH port";
inline constexpr std::string_view kBadCredentials = "enter the SSH username and password";
inline constexpr std::string_view kBadFingerprint = "check this computer's identity before connecting";

// Unicode white space trimmed at both ends, every trailing "." removed, ASCII
// letters lower-cased.
std::string normalise_host(std::string_view typed);

// Each gives the refusal text, or nullopt when the value passes.
std::optional<std::string_view> check_host(std::string_view normalised);
std::optional<std::string_view> check_port(std::uint16_t port);
std::optional<std::string_view> check_credentials(std::string_view username, std::string_view password);
std::optional<std::string_view> check_fingerprint(std::string_view expected);


}  // namespace kelvo::app
