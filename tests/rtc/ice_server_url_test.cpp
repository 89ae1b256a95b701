#include <gtest/gtest.h>

#include "rtc/ice_server_url.h"

namespace kelvo::rtc {
namespace {

using Kind = IceServerUrl::Kind;

TEST(IceServerUrl, Forms) {
  struct Case {
    const char* url;
    Kind kind;
    const char* host;
    uint16_t port;
  };
  for (const Case& c : {
           Case{"stun:stun.example.org", Kind::Stun, "stun.example.org", 3478},
           Case{"stun:127.0.0.1:19302", Kind::Stun, "127.0.0.1", 19302},
           Case{"turn:turn.example.org:3479", Kind::TurnUdp, "turn.example.org", 3479},
           Case{"turn:turn.example.org?transport=udp", Kind::TurnUdp, "turn.example.org", 3478},
           Case{"turn:turn.example.org:443?transport=tcp", Kind::TurnTcp, "turn.example.org", 443},
           Case{"turns:turn.example.org", Kind::TurnTls, "turn.example.org", 5349},
           Case{"turn:[::1]:3478", Kind::TurnUdp, "::1", 3478},
       }) {
    auto u = parse_ice_server_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->kind, c.kind) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  for (const char* bad : {"", "stun", "http://x", "stun:", "stun::3478", "stun:host:", "stun:host:0",
                          "stun:host:65536", "stun:host:12a", "turn:host?transport=sctp",
                          "turns:host?transport=tcp", "turn:[::1"}) {
    EXPECT_FALSE(parse_ice_server_url(bad).ok()) << bad;
  }
}

TEST(IceServerUrl, ResolvesLiterals) {
  std::vector<IceServer> servers = {
      {{"stun:127.0.0.1:3478", "ftp:skipped"}, "", ""},
      {{"turn:127.0.0.2?transport=tcp"}, "user", "secret"},
  };
  asio::io_context io;
  std::vector<ResolvedIceServer> r;
  asio::co_spawn(io, resolve_ice_servers(servers, std::chrono::seconds(2)),
                 [&](std::exception_ptr, std::vector<ResolvedIceServer> got) { r = std::move(got); });
  io.run();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ip, "127.0.0.1");
  EXPECT_EQ(r[0].kind, Kind::Stun);
  EXPECT_EQ(r[1].ip, "127.0.0.2");
  EXPECT_EQ(r[1].kind, Kind::TurnTcp);
  EXPECT_EQ(r[1].username, "user");
  EXPECT_EQ(r[1].credential, "secret");
}

}  // namespace
}  // namespace kelvo::rtc
