#include "agent/base/portmap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <functional>

#include "agent/base/portmap_bounded.h"
#include "agent/base/portmap_igd.h"
#include "agent/log_targets.h"
#include "common/env.h"

namespace kelvo::agent {
namespace {

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool connect_udp(int fd, const char* address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

struct ParsedAddress {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  std::string text;  // the usual text form
};

std::optional<ParsedAddress> parse_address(std::string_view text) {
  ParsedAddress parsed;
  std::string owned(text);
  char normal[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, owned.c_str(), parsed.bytes.data()) == 1) {
    parsed.family = AF_INET;
  } else if (::inet_pton(AF_INET6, owned.c_str(), parsed.bytes.data()) == 1) {
    parsed.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  if (!::inet_ntop(parsed.family, parsed.bytes.data(), normal, sizeof normal)) return std::nullopt;
  parsed.text = normal;
  return parsed;
}

bool is_private(const ParsedAddress& a) {
  const auto& b = a.bytes;
  if (a.family == AF_INET) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback || (b[0] & 0xFE) == 0xFC;
}

bool is_unspecified(const ParsedAddress& a) {
  const size_t n = a.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (a.bytes[i] != 0) return false;
  return true;
}

MappingAttempt no_mapping(std::string reason) { return MappingAttempt{std::nullopt, std::move(reason)}; }

void write_to_logger(log::Level level, const std::string& line) { KLOG(level, kPortmapLog, "{}", line); }

asio::awaitable<MappingAttempt> attempt_steps(uint16_t port, const PortmapOptions& options) {
  const PortmapTimings& timings = options.timings;

  auto lan = options.lan_address ? options.lan_address() : lan_address_probe();
  if (!lan) co_return no_mapping("could not work out this machine's LAN address");

  // The calls are named before they are awaited: GCC 12 mishandles lambda
  // temporaries inside a co_await expression (it destroys their captures twice).
  std::function<Result<std::optional<IgdGateway>>()> find = [search = timings.discovery,
                                                             url = options.igd_root_url] {
    return igd_find_gateway(search, url);
  };
  auto gateway = co_await detail::run_bounded(timings.discovery, std::move(find));
  // A search that nobody answered usually runs into the bound; one that
  // ends sooner without an answer means the same.
  if (!gateway || (gateway->ok() && !gateway->value()))
    co_return no_mapping("no router answered the UPnP discovery within 4s");
  if (!gateway->ok()) co_return no_mapping("router discovery failed: " + gateway->error().message());
  const IgdGateway igd = *gateway->value();

  std::optional<std::string> external;
  std::function<Result<std::string>()> ask = [igd] { return igd_external_address(igd); };
  auto answer = co_await detail::run_bounded(timings.external_query, std::move(ask));
  // An address the router will not (or cannot sensibly) name is just absent.
  if (answer && answer->ok()) {
    if (auto parsed = parse_address(answer->value()); parsed && !is_unspecified(*parsed)) {
      if (is_private(*parsed)) {
        co_return no_mapping(fmt::format(
            "router's own address is {}, which is itself private \u2014 this connection is behind carrier-grade "
            "NAT, so a port mapping on it would not be reachable from outside",
            parsed->text));
      }
      external = parsed->text;
    }
  }

  IgdMappingRequest request{"UDP", port, *lan, port, kMappingLeaseSeconds, std::string(kMappingDescription)};
  std::function<Result<void>()> add = [igd, request] { return igd_add_port_mapping(igd, request); };
  auto mapped = co_await detail::run_bounded(timings.mapping, std::move(add));
  if (!mapped) co_return no_mapping("router did not answer the mapping request");
  if (!mapped->ok()) co_return no_mapping("router refused the mapping: " + mapped->error().message());
  co_return MappingAttempt{PortMapping{external, port, kMappingLeaseSeconds}, {}};
}

}  // namespace

std::optional<std::string> lan_address_probe() {
  SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a UDP socket sends nothing: it only picks the route and the
  // source address a packet to a typical LAN gateway, else to the Internet,
  // would use.
  if (!connect_udp(fd.get(), "192.168.1.1", 9) && !connect_udp(fd.get(), "8.8.8.8", 53)) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&local.sin_addr);
  // A loopback source means no LAN; 0.0.0.0 means the route gave none.
  if (bytes[0] == 127 || local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

bool is_private_external_address(std::string_view address) {
  auto parsed = parse_address(address);
  return parsed && is_private(*parsed);
}

std::string ipv4_slash24_broadcast(std::string_view ipv4) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = ipv4.find('.', start);
    parts.push_back(ipv4.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return {};
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

nlohmann::json network_identity_of(const platform::DefaultRouteIdentity& identity) {
  nlohmann::json net = nlohmann::json::object();
  net["lan"] = ipv4_slash24_broadcast(identity.ipv4);
  net["mac"] = identity.mac;
  return net;
}

nlohmann::json network_identity() { return network_identity_of(platform::default_route_mac_ip()); }

asio::awaitable<MappingAttempt> attempt_port_mapping(uint16_t port, PortmapOptions options) {
  try {
    co_return co_await attempt_steps(port, options);
  } catch (const std::exception& e) {
    co_return no_mapping(std::string("port mapping failed: ") + e.what());
  }
}

std::vector<std::pair<log::Level, std::string>> attempt_log_lines(const MappingAttempt& attempt, uint16_t port) {
  if (const auto& m = attempt.mapping) {
    return {{log::Level::Info, fmt::format("portmap: {}:{} -> local :{} (lease {}s)",
                                           m->external_address.value_or("<router won't say>"), port, port,
                                           m->lease_seconds)}};
  }
  return {{log::Level::Debug, "portmap: " + attempt.reason},
          {log::Level::Debug, "portmap: no mapping (no gateway, or UPnP is off)"}};
}

asio::awaitable<void> map_router_port(uint16_t port, PortmapOptions options) {
  const PortmapLogSink log = options.log ? options.log : PortmapLogSink(write_to_logger);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    MappingAttempt attempt = co_await attempt_port_mapping(port, options);
    for (const auto& [level, line] : attempt_log_lines(attempt, port)) log(level, line);
    asio::steady_timer pause(executor, options.timings.pause);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the runtime is going away
  }
}

void start_port_mapping(const asio::any_io_executor& runtime, uint16_t port, PortmapOptions options) {
  if (env_is_set("TQ_NO_PORTMAP")) {
    (options.log ? options.log : PortmapLogSink(write_to_logger))(log::Level::Info,
                                                                  "portmap: disabled by TQ_NO_PORTMAP");
    return;
  }
  // Its own strand: the bounded UPnP calls need their waiter serialised.
  asio::co_spawn(asio::make_strand(runtime), map_router_port(port, std::move(options)),
                 [](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     log::log_panic("portmap", e.what());
                   } catch (...) {
                     log::log_panic("portmap", "unknown exception");
                   }
                 });
}

}  // namespace kelvo::agent
