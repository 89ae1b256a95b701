// The network check's port choice and its report for each router answer,
// run in this process against the gateway double on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/program/netcheck.h"
#include "tests/common/scratch.h"
#include "tests/support/fake_igd/fake_igd.h"

namespace kelvo::agent {
namespace {

using ::testing::HasSubstr;
using test::FakeIgd;
using test::IgdScript;

using test_support::ScopedEnv;

TEST(Netcheck, PortTextIsReadStrictly) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"51820", 51820}, {"+4000", 4000}, {"0", 0},         {"65535", 65535}, {"0007", 7},
      {"", {}},         {"+", {}},       {"-1", {}},       {"65536", {}},    {"99999999999999999999", {}},
      {" 80", {}},      {"80 ", {}},     {"8o", {}},       {"++80", {}},     {"0x50", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';

  ScopedEnv guard("TQ_ICE_PORT");
  ::unsetenv("TQ_ICE_PORT");
  EXPECT_EQ(netcheck_port(), 51820);
  for (const char* fallback : {"", "letters", "70000", "\xFF"}) {
    ::setenv("TQ_ICE_PORT", fallback, 1);
    EXPECT_EQ(netcheck_port(), 51820) << fallback;
  }
  ::setenv("TQ_ICE_PORT", "+3478", 1);
  EXPECT_EQ(netcheck_port(), 3478);
}

// A UDP port bound on all IPv4 interfaces for as long as the object lives.
class UdpPort {
 public:
  UdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

struct Report {
  int status;
  std::string text;
};

Report run_against(const FakeIgd& igd, uint16_t port) {
  ScopedEnv guard("TQ_ICE_PORT");
  ::setenv("TQ_ICE_PORT", std::to_string(port).c_str(), 1);
  NetcheckOptions options;
  options.portmap.igd_root_url = igd.root_url();
  options.portmap.lan_address = [] { return std::optional<std::string>("192.168.1.23"); };
  auto bound = std::chrono::milliseconds(500);
  options.portmap.timings.discovery = options.portmap.timings.external_query = options.portmap.timings.mapping = bound;
  Report report{-1, {}};
  options.write = [&](std::string_view text) { report.text += text; };
  report.status = run_netcheck(options);
  return report;
}

TEST(Netcheck, ReportsTheRouterOutcome) {
  const std::string reachable_tail =
      "\n"
      "  This machine can be reached directly. Sessions to it should avoid the relay\n"
      "  even from restrictive networks.\n";
  const std::string unreachable_tail =
      "\n"
      "  Without a mapping this machine can still be reached whenever the other end\n"
      "  is on a friendly network \u2014 it is only the hard cases (both ends restricted)\n"
      "  that fall back to the relay.\n";
  struct Case {
    const char* name;
    IgdScript script;
    std::string body;  // after the udp line
  } cases[] = {
      {"mapped, address named",
       {},
       "  router port mapping  YES\n"
       "  reachable at         203.0.113.7:{port}\n" +
           reachable_tail},
      {"mapped, address withheld",
       IgdScript().stalling("GetExternalIPAddress"),
       "  router port mapping  YES\n"
       "  reachable at         port {port} (router won't name its external address \u2014\n"
       "                       harmless, STUN discovers it)\n" +
           reachable_tail},
      {"carrier-grade NAT",
       IgdScript().with_external_address("100.64.0.1"),
       "  router port mapping  no\n"
       "  reason               router's own address is 100.64.0.1, which is itself private \u2014 this connection "
       "is behind carrier-grade NAT, so a port mapping on it would not be reachable from outside\n" +
           unreachable_tail},
      {"refused",
       IgdScript().refusing_mappings(718),
       "  router port mapping  no\n"
       "  reason               router refused the mapping: ConflictInMappingEntry (UPnP error 718)\n" +
           unreachable_tail},
  };
  for (const auto& c : cases) {
    FakeIgd igd(c.script);
    UdpPort free_port;
    free_port.release();
    auto report = run_against(igd, free_port.port());
    std::string body = c.body;
    for (size_t at; (at = body.find("{port}")) != std::string::npos;)
      body.replace(at, 6, std::to_string(free_port.port()));
    EXPECT_EQ(report.status, 0) << c.name;
    EXPECT_EQ(report.text, "Kelvo network check\n  udp/" + std::to_string(free_port.port()) +
                               "            available\n" + body)
        << c.name;
  }
}

TEST(Netcheck, APortInUseIsReportedAndTheRouterStillAsked) {
  FakeIgd igd;
  UdpPort taken;
  auto report = run_against(igd, taken.port());
  EXPECT_EQ(report.status, 0);
  EXPECT_THAT(report.text, HasSubstr("\n  udp/" + std::to_string(taken.port()) +
                                     "            IN USE (Address already in use) \u2014 would fall back to "
                                     "ephemeral ports\n  router port mapping  YES\n"));
  EXPECT_EQ(igd.requests_for("AddPortMapping").size(), 1u);
}

}  // namespace
}  // namespace kelvo::agent
