// The default-route adapter from route-table, address-file and interface
// fixtures shaped like the live system's.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/net.h"

namespace kelvo::platform {
namespace {

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string table(std::vector<std::string> rows) {
  std::string text = kHeader;
  for (auto& r : rows) text += r + "\n";
  return text;
}

TEST(DefaultRoute, PicksTheUsableDefaultRouteWithTheLowestMetric) {
  const std::string ethernet_default = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0";
  const std::string wifi_default = "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0";
  const std::string ethernet_lan = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0";
  const std::string reject_default = "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0";
  const std::string dead_default = "eth1\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0";
  const std::string host_route_zero_dest = "tun0\t00000000\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0";
  const std::vector<std::string> all_usable = {"eth0", "wlan0", "eth1", "tun0", "*"};

  struct Case {
    const char* name;
    std::string routes;
    std::vector<std::string> usable;
    std::string expected;
  } cases[] = {
      {"no routes at all", "", all_usable, ""},
      {"header only", table({}), all_usable, ""},
      {"only a LAN route", table({ethernet_lan}), all_usable, ""},
      {"one default", table({ethernet_lan, wifi_default}), all_usable, "wlan0"},
      {"several: lowest metric wins", table({wifi_default, ethernet_default}), all_usable, "eth0"},
      {"equal metrics: the earlier line", table({wifi_default, "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0"}),
       all_usable, "wlan0"},
      {"interface without a link is skipped", table({ethernet_default, wifi_default}), {"wlan0"}, "wlan0"},
      {"every default on a down interface", table({ethernet_default}), {"wlan0"}, ""},
      {"reject and dead routes are skipped", table({reject_default, dead_default, wifi_default}), all_usable,
       "wlan0"},
      {"a non-zero mask is not a default route", table({host_route_zero_dest}), all_usable, ""},
      {"unreadable lines are skipped", table({"garbage", "eth0\tXYZ\t0\t0003\t0\t0\t1\t00000000", wifi_default}),
       all_usable, "wlan0"},
  };
  for (const auto& c : cases) {
    auto usable = [&](std::string_view name) {
      for (const auto& u : c.usable)
        if (u == name) return true;
      return false;
    };
    EXPECT_EQ(default_route_interface(c.routes, usable), c.expected) << c.name;
  }
}

TEST(DefaultRoute, MacTextIsTrimmedLowerCaseAndColonSeparated) {
  EXPECT_EQ(mac_from_address_file("02:00:5E:AA:bb:0C\n"), "02:00:5e:aa:bb:0c");
  EXPECT_EQ(mac_from_address_file("02-00-5E-AA-BB-0C"), "02:00:5e:aa:bb:0c");
  EXPECT_EQ(mac_from_address_file("\n"), "");
}

TEST(DefaultRoute, IdentityCombinesRouteAddressFileAndFirstIpv4) {
  const std::string routes = table({"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
                                    "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0"});
  const std::vector<InterfaceIpv4> addresses = {
      {"lo", "127.0.0.1"}, {"eth0", "192.168.1.23"}, {"eth0", "192.168.1.99"}, {"wg0", "10.7.0.2"}};
  const std::map<std::string, std::string> files = {{"eth0", "AA:BB:CC:00:11:22\n"}, {"wg0", "\n"}};
  auto read = [&](std::string_view name) -> std::optional<std::string> {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };

  struct Case {
    const char* name;
    std::vector<std::string> usable;
    std::string mac, ipv4;
  } cases[] = {
      {"tunnel with the lower metric and no MAC", {"lo", "eth0", "wg0"}, "", "10.7.0.2"},
      {"ethernet: its first IPv4", {"lo", "eth0"}, "aa:bb:cc:00:11:22", "192.168.1.23"},
      {"nothing usable", {"lo"}, "", ""},
  };
  for (const auto& c : cases) {
    auto id = default_route_identity(routes, c.usable, read, addresses);
    EXPECT_EQ(id.mac, c.mac) << c.name;
    EXPECT_EQ(id.ipv4, c.ipv4) << c.name;
  }

  // An adapter without an IPv4 address, and one whose address file is gone.
  auto no_v4 = default_route_identity(routes, std::vector<std::string>{"eth0"}, read,
                                      std::vector<InterfaceIpv4>{{"wg0", "10.7.0.2"}});
  EXPECT_EQ(no_v4.mac, "aa:bb:cc:00:11:22");
  EXPECT_EQ(no_v4.ipv4, "");
  auto no_file = default_route_identity(routes, std::vector<std::string>{"eth0"},
                                        [](std::string_view) { return std::nullopt; }, addresses);
  EXPECT_EQ(no_file.mac, "");
  EXPECT_EQ(no_file.ipv4, "192.168.1.23");
}

}  // namespace
}  // namespace kelvo::platform
