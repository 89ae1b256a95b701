// The register message's "net" object and the private-address rule.
#include <gtest/gtest.h>

#include "agent/base/portmap.h"

namespace kelvo::agent {
namespace {

TEST(NetworkIdentity, LanIsTheThreePartPrefixOfAFourPartAddress) {
  struct Case {
    std::string ipv4, lan;
  } cases[] = {
      {"192.168.1.23", "192.168.1"},
      {"10.0.0.5", "10.0.0"},
      {"", ""},
      {"fe80::1", ""},         // IPv6 only
      {"192.168.1", ""},       // three parts
      {"1.2.3.4.5", ""},       // five parts
      {"1.2.3.", "1.2.3"},     // four parts, the last empty
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4_slash24_broadcast(c.ipv4), c.lan) << c.ipv4;
}

TEST(NetworkIdentity, IsACompactObjectWithSortedKeys) {
  EXPECT_EQ(network_identity_of({"aa:bb:cc:00:11:22", "192.168.1.23"}).dump(),
            R"({"lan":"192.168.1","mac":"aa:bb:cc:00:11:22"})");
  EXPECT_EQ(network_identity_of({"", ""}).dump(), R"({"lan":"","mac":""})");
  EXPECT_EQ(network_identity_of({"aa:bb:cc:00:11:22", "2001:db8::1"}).dump(),
            R"({"lan":"","mac":"aa:bb:cc:00:11:22"})");
}

TEST(PrivateExternalAddress, MatchesTheCarrierNatAndPrivateRanges) {
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {
      {"10.1.2.3", true},       {"127.0.0.1", true},       {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},    {"172.15.255.255", false}, {"192.168.0.1", true},  {"192.169.0.1", false},
      {"169.254.10.10", true},  {"100.64.0.1", true},      {"100.127.255.255", true},
      {"100.128.0.1", false},   {"100.63.255.255", false}, {"203.0.113.7", false}, {"8.8.8.8", false},
      {"::1", true},            {"fc00::1", true},         {"fd12:3456::1", true}, {"fe80::1", false},
      {"2001:db8::1", false},   {"not an address", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_external_address(c.address), c.is_private) << c.address;
}

}  // namespace
}  // namespace kelvo::agent
