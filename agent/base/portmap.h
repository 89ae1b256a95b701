#pragma once
// The agent's network reach: a UPnP port mapping for the shared ICE UDP port,
// renewed for as long as the agent runs, and the LAN identity ("net" object)
// the registration carries. Mapping failures are normal and only logged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/net.h"

namespace kelvo::agent {

inline constexpr uint32_t kMappingLeaseSeconds = 7200;
inline constexpr std::string_view kMappingDescription = "Kelvo remote access";

struct PortmapTimings {
  std::chrono::milliseconds discovery{4000};       // gateway search, and the client's own search wait
  std::chrono::milliseconds external_query{4000};  // external-address query
  std::chrono::milliseconds mapping{5000};         // add-mapping request
  std::chrono::milliseconds pause{1'800'000};      // between attempts (renewal period)
};

using PortmapLogSink = std::function<void(log::Level, const std::string&)>;

struct PortmapOptions {
  PortmapTimings timings;
  // The gateway's root description URL. Empty: search the LAN with SSDP.
  std::string igd_root_url;
  // This computer's LAN IPv4 address; lan_address_probe when empty.
  std::function<std::optional<std::string>()> lan_address;
  // Where the mapper's lines go; the logger (target "tq_agent::portmap") when empty.
  PortmapLogSink log;
};

struct PortMapping {
  std::optional<std::string> external_address;  // the router's public address, when it named one
  uint16_t port = 0;
  uint32_t lease_seconds = kMappingLeaseSeconds;
};

// One mapping attempt: a mapping, or the reason there is none.
struct MappingAttempt {
  std::optional<PortMapping> mapping;
  std::string reason;
};

// This computer's LAN IPv4 address (dotted text): the source address the
// routing table picks for a LAN and an Internet destination. Sends nothing.
std::optional<std::string> lan_address_probe();

// True for addresses a router behind another NAT reports as its own:
// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10, ::1, fc00::/7.
// The text must be a valid IPv4 or IPv6 address; anything else is false.
bool is_private_external_address(std::string_view address);

// "192.168.1.23" -> "192.168.1": the first three of exactly four
// dot-separated parts; empty otherwise.
std::string ipv4_slash24_broadcast(std::string_view ipv4);

// The register message's "net" object for a default-route identity.
nlohmann::json network_identity_of(const platform::DefaultRouteIdentity& identity);

// The register message's "net" object: {"lan": <three-part prefix>, "mac": <MAC>}.
nlohmann::json network_identity();

// One mapping attempt for the UDP port. Logs nothing; never throws. Must run
// on a strand or a single-threaded context.
boost::asio::awaitable<MappingAttempt> attempt_port_mapping(uint16_t port, PortmapOptions options);

// The log lines (level, text) that report an attempt.
std::vector<std::pair<log::Level, std::string>> attempt_log_lines(const MappingAttempt& attempt, uint16_t port);

// Maps the port, then renews it after every pause, until the process ends.
boost::asio::awaitable<void> map_router_port(uint16_t port, PortmapOptions options);

// Starts map_router_port as a detached task on the runtime, unless
// TQ_NO_PORTMAP is set. Returns at once; never fails.
void start_port_mapping(const boost::asio::any_io_executor& runtime, uint16_t port, PortmapOptions options = {});

}  // namespace kelvo::agent
