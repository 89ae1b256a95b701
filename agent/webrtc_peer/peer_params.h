#pragma once
// Small pure pieces of a peer session: the shared ICE port, the ICE server
// list from the service's "iceServers", the short session id and the check
// that a session id is safe to log, key tables with and echo back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/types.h"

namespace kelvo::agent {

inline constexpr uint16_t kDefaultIceMuxPort = 51820;

// The port of the shared ICE socket from a TQ_ICE_PORT value: an optional
// "+" then decimal digits, at most 65535; 51820 for anything else.
uint16_t ice_mux_port_from(const std::optional<std::string>& value);
// Reads TQ_ICE_PORT.
uint16_t ice_mux_port();

// The "iceServers" value of "incoming" as the peer connection's list:
// entries without a usable "urls" are skipped, nothing else is checked.
std::vector<rtc::IceServer> ice_servers_from_json(const nlohmann::json& value);

// The first 8 characters (code points) of the id, the whole id when shorter.
std::string session_short_id(std::string_view session);

// A session id is used as a table key, in log lines and on bridge lines:
// refuse blank ones, ones with control characters and ones over 128 bytes.
bool session_id_is_safe(std::string_view session);

// The candidate type after " typ " in a candidate line ("?" without one).
std::string candidate_type_of(std::string_view line);

}  // namespace kelvo::agent
