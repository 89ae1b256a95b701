#include "rtc/ice_server_url.h"

#include <charconv>

#include "common/debug_text.h"
#include "common/log.h"
#include "rtc/name_lookup.h"

namespace kelvo::rtc {

Result<IceServerUrl> parse_ice_server_url(std::string_view url) {
  // The service's text goes into the error (and so the log) only clipped,
  // short enough that the whole error fits in what a log line quotes of it.
  auto bad = [url](std::string_view why) {
    return make_error("ICE server URL \"{}\" {}", clip_wire_text(url, kLoggedWireTextBytes / 2), why);
  };
  IceServerUrl out;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return bad("has no scheme");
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
    return bad("has an unknown scheme");
  }
  if (!query.empty()) {
    if (query == "transport=tcp" && out.kind == IceServerUrl::Kind::TurnUdp) {
      out.kind = IceServerUrl::Kind::TurnTcp;
    } else if (query != "transport=udp" || out.kind != IceServerUrl::Kind::TurnUdp) {
      return bad("has an unsupported query");
    }
  }
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return bad("has a bad IPv6 address");
    host = rest.substr(1, end - 1);
    std::string_view after = rest.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("is malformed");
      port = after.substr(1);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return bad("has no host");
  if (port.empty()) {
    if (rest.back() == ':') return bad("has no port");
  } else {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return bad("has a bad port");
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
      LOG_WARN("rtc::ice", "cannot resolve ICE server {}", clip_wire_text(t.url.host));
      continue;
    }
    const IceServer& s = servers[t.server];
    out.push_back({t.url.kind, *addresses[i], t.url.port, s.username, s.credential});
  }
  co_return out;
}

}  // namespace kelvo::rtc
