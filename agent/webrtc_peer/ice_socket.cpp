#include "agent/webrtc_peer/ice_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "agent/log_targets.h"
#include "agent/webrtc_peer/peer_params.h"
#include "common/env.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

// Binds udp/0.0.0.0:port and lets go again at once: the ICE layer binds the
// port itself, so this only tells whether the port is free. Empty on
// success, else the reason.
std::string check_udp_bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  std::string error;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) error = std::strerror(errno);
  ::close(fd);
  return error;
}

awaitable<std::optional<IcePortRange>> fill_ice_socket(IceSocketSettings settings,
                                                       PortMappingStarter start_port_mapping) {
  if (!settings.mux) {
    LOG_DEBUG(kPeerLog, "ice: fixed-port mux off (set TQ_ICE_MUX=1 after `tq-agent netcheck` reports a mapping)");
    co_return std::nullopt;
  }
  if (auto error = check_udp_bind(settings.port); !error.empty()) {
    LOG_WARN(kPeerLog, "ice: could not bind udp/{} ({}) — using ephemeral ports", settings.port, error);
    co_return std::nullopt;
  }
  LOG_INFO(kPeerLog, "ice: muxing all ICE on udp/{}", settings.port);
  if (start_port_mapping) start_port_mapping(settings.port);
  co_return ice_port_range_from(settings.port);
}

}  // namespace

IceSocketSettings ice_socket_settings_from_environment() {
  return IceSocketSettings{env_flag_exactly_one("TQ_ICE_MUX"), ice_mux_port()};
}

IcePortRange ice_port_range_from(uint16_t port) {
  if (port == 0) return {};
  const uint32_t last = std::min<uint32_t>(uint32_t{port} + kIcePortRangeSize - 1, 65535);
  return {port, static_cast<uint16_t>(last)};
}

awaitable<std::optional<IcePortRange>> IceSocketCell::get(PortMappingStarter start_port_mapping,
                                                          std::optional<IceSocketSettings> settings) {
  if (auto* value = cell_.get()) co_return *value;
  auto init = [&start_port_mapping, &settings] {
    return fill_ice_socket(settings ? *settings : ice_socket_settings_from_environment(), start_port_mapping);
  };
  std::optional<IcePortRange>& value = co_await cell_.get_or_init(init);
  co_return value;
}

IceSocketCell& shared_ice_socket() {
  // Never destroyed: sessions may still be built while the process exits.
  static auto* cell = new IceSocketCell();
  return *cell;
}

IcePortRange pick_ice_port(const IcePortRange& range) {
  if (range.first == 0) return range;
  for (uint32_t port = range.first; port <= range.last; ++port) {
    if (check_udp_bind(static_cast<uint16_t>(port)).empty()) {
      return {static_cast<uint16_t>(port), static_cast<uint16_t>(port)};
    }
  }
  return range;
}

void apply_ice_ports(rtc::Config& config, const std::optional<IcePortRange>& range) {
  if (!range) return;
  const IcePortRange picked = pick_ice_port(*range);
  config.port_min = picked.first;
  config.port_max = picked.last;
}

}  // namespace kelvo::agent
