#include <gtest/gtest.h>

#include "rtc/candidate_line.h"

namespace kelvo::rtc::candidate {
namespace {

TEST(CandidateLine, ToLibnice) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"},
      {"a=candidate:1 1 udp 1 10.0.0.1 9 typ host", "a=candidate:1 1 udp 1 10.0.0.1 9 typ host"},
      {"  candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active\r\n",
       "a=candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active"},
      {"candidate:3 1 udp 41885439 127.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0 generation 0 ufrag Zr9P "
       "network-cost 999",
       "a=candidate:3 1 udp 41885439 127.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0 generation 0 ufrag Zr9P "
       "network-cost 999"},
      {"", std::nullopt},
      {"  \r\n", std::nullopt},
      {"a=", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_nice_line(in), out) << in;
  EXPECT_EQ(from_nice_line("a=candidate:1 1 UDP 5 127.0.0.1 4 typ host"), "candidate:1 1 UDP 5 127.0.0.1 4 typ host");
}

TEST(CandidateLine, MdnsNames) {
  const std::string local =
      "candidate:9 1 udp 2113937151 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 54321 typ host generation 0";
  EXPECT_EQ(mdns_name(local), "1f4712db-ea17-4bcf-a596-105139dfd8bf.local");
  EXPECT_EQ(with_address(local, "127.0.0.1"),
            "candidate:9 1 udp 2113937151 127.0.0.1 54321 typ host generation 0");
  EXPECT_EQ(mdns_name("candidate:1 1 udp 1 127.0.0.1 9 typ host"), std::nullopt);
  EXPECT_EQ(mdns_name("candidate:1 1 udp"), std::nullopt);
  EXPECT_EQ(mdns_name("candidate:1 1 udp 1 .local 9 typ host"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::rtc::candidate
