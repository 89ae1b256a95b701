#include "rtc/ice_server_url.h"

#include <charconv>

#include "common/log.h"
#include "rtc/name_lookup.h"

namespace kelvo::rtc {

Result<IceServerUrl> parse_ice_server_url(std::string_view url) {
  IceServerUrl out;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return make_error("ICE server URL \"{}\" has no scheme", url);
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (scheme == "stun") {
    out.kind = IceServerUrl::Kind::Stun;
  } else if (scheme == "turn") {
    out.kind = IceServerUrl::Kind::TurnUdp;
  } else if (scheme == "turns") {
    out.kind = IceServerUrl::Kind::TurnTls;
    out.port = 5349;
  } else {
    return make_error("ICE server URL \"{}\" has an unknown scheme", url);
  }
  if (!query.empty()) {
    if (query == "transport=tcp" && out.kind == IceServerUrl::Kind::TurnUdp) {
      out.kind = IceServerUrl::Kind::TurnTcp;
    } else if (query != "transport=udp" || out.kind != IceServerUrl::Kind::TurnUdp) {
      return make_error("ICE server URL \"{}\" has an unsupported query", url);
    }
  }
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return make_error("ICE server URL \"{}\" has a bad IPv6 address", url);
    host = rest.substr(1, end - 1);
    std::string_view after = rest.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error("ICE server URL \"{}\" is malformed", url);
      port = after.substr(1);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return make_error("ICE server URL \"{}\" has no host", url);
  if (port.empty()) {
    if (rest.back() == ':') return make_error("ICE server URL \"{}\" has no port", url);
  } else {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return make_error("ICE server URL \"{}\" has a bad port", url);
    out.port = static_cast<uint16_t>(v);
  }
  out.host = std::string(host);
  return out;
}

awaitable<std::vector<ResolvedIceServer>> resolve_ice_servers(std::vector<IceServer> servers,
                                                              std::chrono::milliseconds limit) {
  struct Target {
    IceServerUrl url;
    size_t server;
  };
  std::vector<Target> targets;
  std::vector<std::string> hosts;
  for (size_t i = 0; i < servers.size(); ++i) {
    for (const std::string& url : servers[i].urls) {
      auto parsed = parse_ice_server_url(url);
      if (!parsed) continue;  // checked when the connection was created
      hosts.push_back(parsed->host);
      targets.push_back({std::move(*parsed), i});
    }
  }
  std::vector<std::optional<std::string>> addresses = co_await resolve_hosts(std::move(hosts), limit);
  std::vector<ResolvedIceServer> out;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    if (i >= addresses.size() || !addresses[i]) {
      LOG_WARN("rtc::ice", "cannot resolve ICE server {}", t.url.host);
      continue;
    }
    const IceServer& s = servers[t.server];
    out.push_back({t.url.kind, *addresses[i], t.url.port, s.username, s.credential});
  }
  co_return out;
}

}  // namespace kelvo::rtc
