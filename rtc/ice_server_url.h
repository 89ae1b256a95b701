#pragma once
// STUN and TURN server URLs ("stun:host[:port]", "turn:host[:port][?transport=tcp]",
// "turns:host[:port]") as the ICE configuration gives them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "rtc/types.h"

namespace kelvo::rtc {

struct IceServerUrl {
  enum class Kind { Stun, TurnUdp, TurnTcp, TurnTls };
  Kind kind = Kind::Stun;
  std::string host;
  uint16_t port = 3478;
};

Result<IceServerUrl> parse_ice_server_url(std::string_view url);

// A server ready for libnice: an IP literal, with the credentials for TURN.
struct ResolvedIceServer {
  IceServerUrl::Kind kind;
  std::string ip;
  uint16_t port;
  std::string username;
  std::string credential;
};

// Resolves every URL, all at once off the caller's thread. Names that do not
// resolve within `limit` are logged and left out.
awaitable<std::vector<ResolvedIceServer>> resolve_ice_servers(std::vector<IceServer> servers,
                                                              std::chrono::milliseconds limit);

}  // namespace kelvo::rtc
