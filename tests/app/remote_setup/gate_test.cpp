// The input rules and the network gate over the fake tool's status
// documents: matching by name, DNS name and address, the order of peers,
// unreadable or missing documents, a failing or hanging tool.

#include <gtest/gtest.h>

#include "app/remote_setup/input_checks.h"
#include "app/remote_setup/tailscale_gate.h"
#include "tests/app/remote_setup/fake_tailscale.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;

TEST(RemoteInputs, Rules) {
  EXPECT_EQ(normalise_host(" \xC2\xA0MyBox..\t"), "mybox");
  EXPECT_FALSE(check_host("mybox"));
  EXPECT_FALSE(check_host(std::string(253, 'a')));
  EXPECT_EQ(check_host(std::string(254, 'a')), kBadHost);
  EXPECT_EQ(check_host(""), kBadHost);
  EXPECT_EQ(check_host("my box"), kBadHost);
  EXPECT_EQ(check_host("[fd7a::1]"), kBadHost);
  EXPECT_EQ(check_host("fe80::1%eth0"), kBadHost);
  EXPECT_FALSE(check_host("fd7a:115c::1"));

  EXPECT_EQ(check_port(0), kBadPort);
  EXPECT_FALSE(check_port(22));

  EXPECT_FALSE(check_credentials("pi", " p "));
  EXPECT_EQ(check_credentials(" \t", "p"), kBadCredentials);
  EXPECT_EQ(check_credentials(std::string(257, 'u'), "p"), kBadCredentials);
  EXPECT_FALSE(check_credentials(std::string(256, 'u'), std::string(4096, 'p')));
  EXPECT_EQ(check_credentials("pi", ""), kBadCredentials);
  EXPECT_EQ(check_credentials("pi", std::string(4097, 'p')), kBadCredentials);

  EXPECT_FALSE(check_fingerprint(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_EQ(check_fingerprint(std::string(63, 'a')), kBadFingerprint);
  EXPECT_EQ(check_fingerprint(std::string(63, 'a') + "g"), kBadFingerprint);
}

struct GateCase {
  const char* name;
  std::string host;
  std::string status;
  // The expected peer ("name|dnsName|os|address") or refusal text.
  std::string want;
};

std::string show(const Result<TailscalePeer>& r) {
  if (!r) return r.error().message();
  return r->name + "|" + r->dnsName + "|" + r->os + "|" + r->address;
}

TEST(TailscaleGate, StatusDocuments) {
  const std::string not_found(kGateNotFound), no_peers(kGateNoPeers), unreadable(kGateUnreadable);
  const GateCase cases[] = {
      {"name with capitals and dots", " MyBox. ",
       R"({"Peer":{"a":{"Online":true,"HostName":"MYBOX","TailscaleIPs":["100.64.0.1"]}}})",
       "MYBOX||computer|100.64.0.1"},
      {"full DNS name", "mybox.tail-1.ts.net",
       R"({"Peer":{"a":{"Online":true,"HostName":"x","DNSName":"MyBox.Tail-1.TS.net.","OS":"linux","TailscaleIPs":["100.64.0.2"]}}})",
       "x|mybox.tail-1.ts.net|linux|100.64.0.2"},
      {"online as text is offline", "mybox",
       R"({"Peer":{"a":{"Online":"yes","HostName":"mybox","TailscaleIPs":["100.64.0.1"]}}})", not_found},
      {"online missing", "mybox", R"({"Peer":{"a":{"HostName":"mybox","TailscaleIPs":["100.64.0.1"]}}})",
       not_found},
      {"first IPv4 after IPv6", "mybox",
       R"({"Peer":{"a":{"Online":true,"HostName":"mybox","TailscaleIPs":["fd7a::1","bad","100.64.0.9"]}}})",
       "mybox||computer|100.64.0.9"},
      {"only IPv6", "mybox",
       R"({"Peer":{"a":{"Online":true,"HostName":"mybox","TailscaleIPs":["fd7a:0:0::1"]}}})",
       "mybox||computer|fd7a::1"},
      {"IPv4 host with IPv6 listed first", "100.101.102.103",
       R"({"Peer":{"a":{"Online":true,"HostName":"m","TailscaleIPs":["fd7a::5","100.101.102.103"]}}})",
       "m||computer|100.101.102.103"},
      {"IPv4 host never matches IPv6", "100.101.102.103",
       R"({"Peer":{"a":{"Online":true,"HostName":"m","TailscaleIPs":["::ffff:100.101.102.103"]}}})", not_found},
      {"IPv6 host compared as address", "FD7A:0::7",
       R"({"Peer":{"a":{"Online":true,"HostName":"m","TailscaleIPs":["fd7a::7"]}}})", "m||computer|fd7a::7"},
      {"name match without address passed over", "mybox",
       R"({"Peer":{"a":{"Online":true,"HostName":"mybox","TailscaleIPs":["x"]},"b":{"Online":true,"HostName":"mybox","TailscaleIPs":["100.64.0.3"]}}})",
       "mybox||computer|100.64.0.3"},
      {"key order decides", "mybox",
       R"({"Peer":{"b":{"Online":true,"HostName":"mybox","TailscaleIPs":["100.64.0.5"]},"a":{"Online":true,"HostName":"mybox","TailscaleIPs":["100.64.0.4"]}}})",
       "mybox||computer|100.64.0.4"},
      {"empty Peer", "mybox", R"({"Peer":{}})", not_found},
      {"Peer array", "mybox", R"({"Peer":[]})", no_peers},
      {"Peer missing", "mybox", R"({"Self":{}})", no_peers},
      {"two documents", "mybox", R"({"Peer":{}} {"Peer":{}})", unreadable},
      {"text after", "mybox", R"({"Peer":{}} ok)", unreadable},
      {"not JSON", "mybox", "Tailscale is stopped.", unreadable},
  };
  test::FakeTailscale tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool.set(c.status);
    EXPECT_EQ(show(check_tailscale_peer(c.host, tool.program(), 5s)), c.want);
  }
}

TEST(TailscaleGate, ToolFailures) {
  test::FakeTailscale tool;
  const std::string peer = R"({"Peer":{"a":{"Online":true,"HostName":"mybox","TailscaleIPs":["100.64.0.1"]}}})";
  tool.set(peer, 1);
  EXPECT_EQ(show(check_tailscale_peer("mybox", tool.program(), 5s)), kGateToolFailed);
  tool.set(peer, 0, /*hang=*/true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(check_tailscale_peer("mybox", tool.program(), 300ms)), kGateToolFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(show(check_tailscale_peer("mybox", "/nonexistent/tailscale", 5s)), kGateToolFailed);
}

TEST(TailscaleGate, BadHostRefusedBeforeTheToolRuns) {
  test::FakeTailscale tool;
  for (const std::string& host : {std::string(254, 'a'), std::string(" \t "), std::string("my box"),
                                 std::string("[fd7a::1]")}) {
    EXPECT_EQ(show(check_tailscale_peer(host, tool.program(), 5s)), kBadHost);
    EXPECT_FALSE(tool.ran());
  }
  tool.set("{}");
  (void)check_tailscale_peer("mybox", tool.program(), 5s);
  EXPECT_TRUE(tool.ran());
}

}  // namespace
}  // namespace kelvo::app
