#pragma once
// The remote operation "wake": Wake-on-LAN magic packets for a MAC address,
// broadcast to 255.255.255.255 and to the /24 of the default-route address,
// each on UDP port 9 and then 7.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::agent::fleet {

// The ASCII hex digits of `text`, in order and in their own case.
std::string mac_hex_digits(std::string_view text);

// Six 0xFF bytes and sixteen copies of the MAC.
std::array<uint8_t, 102> magic_packet(const std::array<uint8_t, 6>& mac);

// {"from","mac","sent"} or {"error"}. `route_ip` is the default-route
// address (empty: only the limited broadcast).
nlohmann::json send_wake(std::string_view mac_text, const std::string& route_ip);

// Body of "wake": send_wake with the live default route.
nlohmann::json fleet_op_wake(const nlohmann::json& args);

}  // namespace kelvo::agent::fleet
