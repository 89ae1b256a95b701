#pragma once
// The process-wide shared ICE socket cell. With TQ_ICE_MUX=1 every session's
// ICE is meant to go through one fixed UDP port that the router mapping can
// forward. Our ICE layer (libnice) cannot share one socket between peer
// connections, so the cell holds a port range that starts at that port and
// each session takes the lowest port of it that is free when it is built:
// a lone session always gets the mapped first port, sessions that overlap
// it get the next ones. Only the first port is mapped on the router.
//
// The cell is filled once per process (reconnects included): the "ice:" log
// line, the bind check and the port mapping happen at most once, and a bind
// failure is never retried.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/asio.h"
#include "common/once_cell.h"
#include "rtc/peer_connection.h"

namespace kelvo::agent {

// How many ports the range holds: the sessions that can run at once with
// their own port.
inline constexpr uint16_t kIcePortRangeSize = 64;

struct IcePortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

// Starts the router mapping for the port (the agent core's
// start_port_mapping); empty: no mapping.
using PortMappingStarter = std::function<void(uint16_t port)>;

// What the cell is filled from; read from the environment by default.
struct IceSocketSettings {
  bool mux = false;     // TQ_ICE_MUX exactly "1"
  uint16_t port = 0;    // ice_mux_port()
};
IceSocketSettings ice_socket_settings_from_environment();

// The range the first port gives: kIcePortRangeSize ports, cut at 65535.
// Port 0 means any port (no range).
IcePortRange ice_port_range_from(uint16_t port);

class IceSocketCell {
 public:
  // The cell's value, filling it on first use from `settings` (taken from
  // the environment when absent). Callers that come while it is being filled
  // wait for it.
  awaitable<std::optional<IcePortRange>> get(PortMappingStarter start_port_mapping,
                                             std::optional<IceSocketSettings> settings = std::nullopt);
  bool filled() const { return cell_.get() != nullptr; }

 private:
  AsyncOnceCell<std::optional<IcePortRange>> cell_;
};

// The process's cell.
IceSocketCell& shared_ice_socket();

// The lowest port of the range that is free now; the whole range when none
// is (the engine then reports that no port was free).
IcePortRange pick_ice_port(const IcePortRange& range);

// Sets the connection's ports from the cell's value: the port pick_ice_port
// chooses (the engine would pick a random one of a range). Nothing: the
// engine picks ephemeral ports.
void apply_ice_ports(rtc::Config& config, const std::optional<IcePortRange>& range);

}  // namespace kelvo::agent
