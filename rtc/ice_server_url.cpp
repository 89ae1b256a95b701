#include "rtc/ice_server_url.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <charconv>

#include "common/log.h"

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

std::vector<ResolvedIceServer> resolve_ice_servers(const std::vector<IceServer>& servers) {
  std::vector<ResolvedIceServer> out;
  for (const IceServer& s : servers) {
    for (const std::string& url : s.urls) {
      auto parsed = parse_ice_server_url(url);
      if (!parsed) continue;  // checked when the connection was created
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(parsed->host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        LOG_WARN("rtc::ice", "cannot resolve ICE server {}", parsed->host);
        continue;
      }
      // Prefer IPv4: the host's other addresses are rarely routable for both.
      const addrinfo* pick = res;
      for (const addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
          pick = a;
          break;
        }
      char ip[INET6_ADDRSTRLEN] = {};
      const void* addr = pick->ai_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
      inet_ntop(pick->ai_family, addr, ip, sizeof ip);
      freeaddrinfo(res);
      out.push_back({parsed->kind, ip, parsed->port, s.username, s.credential});
    }
  }
  return out;
}

}  // namespace kelvo::rtc
