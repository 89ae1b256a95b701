#include "agent/program/netcheck.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/env.h"

namespace kelvo::agent {
namespace {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Binds the port on all IPv4 interfaces and lets it go at once. Returns the
// system's text for the failure, or none when the port is free.
std::optional<std::string> udp_port_in_use(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  std::optional<std::string> failure;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) failure = std::strerror(errno);
  ::close(fd);
  return failure;
}

// The UPnP client library reports some socket failures on standard error
// itself; the check's report must stay its only output, so standard error
// points at /dev/null while the attempt runs (nothing else runs then).
class StderrSilenced {
 public:
  StderrSilenced() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~StderrSilenced() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrSilenced(const StderrSilenced&) = delete;
  StderrSilenced& operator=(const StderrSilenced&) = delete;

 private:
  int saved_ = -1;
};

MappingAttempt run_attempt(uint16_t port, const PortmapOptions& options) {
  StderrSilenced quiet;
  boost::asio::io_context io;
  std::optional<MappingAttempt> result;
  boost::asio::co_spawn(io, attempt_port_mapping(port, options),
                        [&](std::exception_ptr failure, MappingAttempt attempt) {
                          if (!failure) result = std::move(attempt);
                        });
  io.run();
  return result ? std::move(*result) : MappingAttempt{std::nullopt, "port mapping failed"};
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

uint16_t netcheck_port() {
  if (auto text = env_var("TQ_ICE_PORT"))
    if (auto port = parse_port(*text)) return *port;
  return kDefaultIcePort;
}

int run_netcheck(NetcheckOptions options) {
  const auto write = options.write ? options.write : std::function<void(std::string_view)>(write_stdout);
  auto line = [&](std::string_view text) { write(std::string(text) + "\n"); };

  const uint16_t port = netcheck_port();
  line("Kelvo network check");
  if (auto failure = udp_port_in_use(port))
    line(fmt::format("  udp/{}            IN USE ({}) \u2014 would fall back to ephemeral ports", port, *failure));
  else
    line(fmt::format("  udp/{}            available", port));

  MappingAttempt attempt = run_attempt(port, options.portmap);
  if (const auto& mapping = attempt.mapping) {
    line("  router port mapping  YES");
    if (mapping->external_address) {
      line(fmt::format("  reachable at         {}:{}", *mapping->external_address, port));
    } else {
      line(fmt::format("  reachable at         port {} (router won't name its external address \u2014", port));
      line("                       harmless, STUN discovers it)");
    }
    line("");
    line("  This machine can be reached directly. Sessions to it should avoid the relay");
    line("  even from restrictive networks.");
  } else {
    line("  router port mapping  no");
    line(fmt::format("  reason               {}", attempt.reason));
    line("");
    line("  Without a mapping this machine can still be reached whenever the other end");
    line("  is on a friendly network \u2014 it is only the hard cases (both ends restricted)");
    line("  that fall back to the relay.");
  }
  return 0;
}

}  // namespace kelvo::agent
