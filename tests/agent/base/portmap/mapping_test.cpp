// Port mapping against the gateway double on loopback: one attempt's outcome
// for each way a router answers, the renewal loop and its log lines, and
// the TQ_NO_PORTMAP switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/base/portmap.h"
#include "tests/common/scratch.h"
#include "tests/support/fake_igd/fake_igd.h"

namespace kelvo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using test::FakeIgd;
using test::IgdScript;

constexpr uint16_t kPort = 51820;
constexpr const char* kCarrierNatReason =
    "router's own address is 100.64.0.1, which is itself private \u2014 this connection is behind carrier-grade "
    "NAT, so a port mapping on it would not be reachable from outside";

PortmapOptions options_for(const std::string& url, std::chrono::milliseconds bound = std::chrono::seconds(3)) {
  PortmapOptions options;
  options.igd_root_url = url;
  options.lan_address = [] { return std::optional<std::string>("192.168.1.23"); };
  options.timings.discovery = options.timings.external_query = options.timings.mapping = bound;
  return options;
}

MappingAttempt attempt(uint16_t port, PortmapOptions options) {
  boost::asio::io_context io;
  std::optional<MappingAttempt> result;
  boost::asio::co_spawn(io, attempt_port_mapping(port, std::move(options)),
                        [&](std::exception_ptr, MappingAttempt a) { result = std::move(a); });
  io.run();
  EXPECT_TRUE(result.has_value());
  return result.value_or(MappingAttempt{});
}

// A loopback port where nothing listens: connections are refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(PortMapping, MapsTheUdpPortForThisComputer) {
  FakeIgd igd;
  auto result = attempt(kPort, options_for(igd.root_url()));
  ASSERT_TRUE(result.mapping) << result.reason;
  EXPECT_EQ(result.mapping->external_address, "203.0.113.7");
  EXPECT_EQ(result.mapping->port, kPort);
  EXPECT_EQ(result.mapping->lease_seconds, 7200u);

  auto adds = igd.requests_for("AddPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  const auto& args = adds[0].args;
  EXPECT_EQ(args.at("NewProtocol"), "UDP");
  EXPECT_EQ(args.at("NewExternalPort"), "51820");
  EXPECT_EQ(args.at("NewInternalPort"), "51820");
  EXPECT_EQ(args.at("NewInternalClient"), "192.168.1.23");
  EXPECT_EQ(args.at("NewLeaseDuration"), "7200");
  EXPECT_EQ(args.at("NewPortMappingDescription"), "Kelvo remote access");
  EXPECT_EQ(igd.mappings().at("UDP 51820"), "192.168.1.23");
}

TEST(PortMapping, EachRouterAnswerGivesItsOutcome) {
  const auto bound = std::chrono::milliseconds(400);
  struct Case {
    const char* name;
    IgdScript script;
    std::optional<std::string> external;  // expected on a mapping
    std::string reason;                   // expected prefix of the reason; empty: a mapping
    size_t add_requests;
  } cases[] = {
      {"refused", IgdScript().refusing_mappings(718), {}, "router refused the mapping: ConflictInMappingEntry (UPnP error 718)",
       1},
      {"carrier-grade NAT", IgdScript().with_external_address("100.64.0.1"), {}, kCarrierNatReason, 0},
      {"just outside 100.64/10 is public", IgdScript().with_external_address("100.128.0.1"), "100.128.0.1", "", 1},
      {"private LAN address", IgdScript().with_external_address("192.168.0.1"), {}, "router's own address is 192.168.0.1,", 0},
      {"external query fails", IgdScript().with_external_address(std::nullopt), std::nullopt, "", 1},
      {"external query never answered", IgdScript().stalling("GetExternalIPAddress"), std::nullopt, "", 1},
      {"router names 0.0.0.0", IgdScript().with_external_address("0.0.0.0"), std::nullopt, "", 1},
      {"mapping never answered", IgdScript().stalling("AddPortMapping"), {}, "router did not answer the mapping request", 1},
      {"description never answered", IgdScript().stalling("description"), {},
       "no router answered the UPnP discovery within 4s", 0},
      {"not a gateway", IgdScript().not_a_gateway(), {},
       "router discovery failed: the device is not an Internet Gateway Device", 0},
  };
  for (const auto& c : cases) {
    FakeIgd igd(c.script);
    auto result = attempt(kPort, options_for(igd.root_url(), bound));
    if (c.reason.empty()) {
      ASSERT_TRUE(result.mapping) << c.name << ": " << result.reason;
      EXPECT_EQ(result.mapping->external_address, c.external) << c.name;
    } else {
      EXPECT_FALSE(result.mapping) << c.name;
      EXPECT_THAT(result.reason, StartsWith(c.reason)) << c.name;
    }
    EXPECT_EQ(igd.requests_for("AddPortMapping").size(), c.add_requests) << c.name;
  }
}

TEST(PortMapping, NoGatewayOrNoLanAddressIsAReason) {
  RefusingPort nobody;
  auto result = attempt(kPort, options_for(nobody.url()));
  EXPECT_FALSE(result.mapping);
  EXPECT_THAT(result.reason, StartsWith("router discovery failed: could not read the device description at "));

  FakeIgd igd;
  auto options = options_for(igd.root_url());
  options.lan_address = [] { return std::optional<std::string>(); };
  result = attempt(kPort, options);
  EXPECT_EQ(result.reason, "could not work out this machine's LAN address");
  EXPECT_TRUE(igd.requests().empty());
}

// Collects the mapper's lines and stops the runtime after `wanted` of them.
struct LineCollector {
  LineCollector(boost::asio::io_context& io, size_t wanted) : io(io), wanted(wanted) {}
  boost::asio::io_context& io;
  size_t wanted;
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> lines;

  PortmapLogSink sink() {
    return [this](log::Level level, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, line);
      if (lines.size() == wanted) io.stop();
    };
  }
};

TEST(PortMapping, RenewsAfterEachPauseAndLogsEveryAttempt) {
  using L = log::Level;
  const std::string mapped = "portmap: 203.0.113.7:51820 -> local :51820 (lease 7200s)";
  const std::string unsaid = "portmap: <router won't say>:51820 -> local :51820 (lease 7200s)";
  const std::string no_mapping = "portmap: no mapping (no gateway, or UPnP is off)";
  struct Case {
    const char* name;
    IgdScript script;
    std::vector<std::pair<L, std::string>> expected;  // two attempts
  } cases[] = {
      {"mapped", {}, {{L::Info, mapped}, {L::Info, mapped}}},
      {"external address withheld", IgdScript().with_external_address(std::nullopt), {{L::Info, unsaid}, {L::Info, unsaid}}},
      {"refused",
       IgdScript().refusing_mappings(718),
       {{L::Debug, "portmap: router refused the mapping: ConflictInMappingEntry (UPnP error 718)"},
        {L::Debug, no_mapping},
        {L::Debug, "portmap: router refused the mapping: ConflictInMappingEntry (UPnP error 718)"},
        {L::Debug, no_mapping}}},
      {"no answer to the discovery",
       IgdScript().stalling("description"),
       {{L::Debug, "portmap: no router answered the UPnP discovery within 4s"},
        {L::Debug, no_mapping},
        {L::Debug, "portmap: no router answered the UPnP discovery within 4s"},
        {L::Debug, no_mapping}}},
  };
  for (const auto& c : cases) {
    FakeIgd igd(c.script);
    boost::asio::io_context io;
    LineCollector collector{io, c.expected.size()};
    auto options = options_for(igd.root_url(), std::chrono::milliseconds(300));
    options.timings.pause = std::chrono::milliseconds(50);
    options.log = collector.sink();
    boost::asio::co_spawn(io, map_router_port(kPort, options), boost::asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(collector.lines, c.expected) << c.name;
  }
}

using test_support::ScopedEnv;

TEST(PortMapping, StartRunsTheMapperOnTheRuntimeUnlessSwitchedOff) {
  ScopedEnv guard("TQ_NO_PORTMAP");
  FakeIgd igd;

  // Set, even empty: one info line and no task at all.
  ::setenv("TQ_NO_PORTMAP", "", 1);
  {
    boost::asio::io_context io;
    LineCollector collector{io, 99};
    auto options = options_for(igd.root_url());
    options.log = collector.sink();
    start_port_mapping(io.get_executor(), kPort, options);
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_THAT(collector.lines, ElementsAre(Pair(log::Level::Info, "portmap: disabled by TQ_NO_PORTMAP")));
    EXPECT_TRUE(igd.requests().empty());
  }

  // Unset: the mapper runs detached on a multi-threaded runtime.
  ::unsetenv("TQ_NO_PORTMAP");
  boost::asio::io_context io;
  LineCollector collector{io, 1};
  auto options = options_for(igd.root_url());
  options.log = collector.sink();
  start_port_mapping(io.get_executor(), kPort, options);
  std::thread second([&] { io.run_for(std::chrono::seconds(10)); });
  io.run_for(std::chrono::seconds(10));
  second.join();
  ASSERT_EQ(collector.lines.size(), 1u);
  EXPECT_THAT(collector.lines[0].second, HasSubstr("203.0.113.7:51820"));
}

}  // namespace
}  // namespace kelvo::agent
