#include "agent/base/signaling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "runtime.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Action;
using test::ConnectionPlan;
using test::Frame;
using test::Records;
using test::ServiceDouble;
using test::Upgrade;
using testing::Got;
using testing::next_value;
using testing::Runtime;
using testing::ScopedEnv;

// Pings far apart unless a test is about them.
constexpr SignalingTimes kQuiet{std::chrono::hours(1), std::chrono::seconds(10)};

class Signaling : public ::testing::Test {
 protected:
  SignalingConnected connect(const std::string& url, SignalingTimes times = kQuiet) {
    Result<SignalingConnected> r = rt.run(connect_signaling(url, times));
    if (!r) {
      ADD_FAILURE() << "connect failed: " << r.error().chain();
      return {};
    }
    return std::move(*r);
  }
  Result<void> send(const SignalingWriter& w, json message) { return rt.run(signaling_send(w, std::move(message))); }

  Runtime rt;
};

std::vector<std::string> payloads(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.payload);
  return out;
}

TEST_F(Signaling, FramesAreCompactWithSortedKeysAndNothingGoesFirst) {
  ServiceDouble service;
  auto [writer, messages] = connect(service.ws_url("/ws/agent?v=1"));
  ASSERT_TRUE(service.wait_connection(0));

  // Only the RFC 6455 opening handshake: nothing of the agent's own.
  Records before = service.records();
  ASSERT_EQ(before.upgrades.size(), 1u);
  EXPECT_EQ(before.upgrades[0].target, "/ws/agent?v=1");
  std::set<std::string> names;
  for (const auto& [name, value] : before.upgrades[0].headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  EXPECT_EQ(before.upgrades[0].header("Host"), "127.0.0.1:" + std::to_string(service.port()));

  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(service.records().agent_texts(0).empty()) << "nothing is sent before the caller's first send";

  const json candidate = {{"kind", "ice"},
                          {"candidate",
                           {{"sdpMid", "0"},
                            {"sdpMLineIndex", 0},
                            {"candidate", "candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host"}}}};
  struct Case {
    std::function<awaitable<Result<void>>()> send;
    std::string wire;
  } cases[] = {
      {[&] { return send_bye(writer, "s1"); }, R"({"session":"s1","t":"bye"})"},
      {[&] { return send_signal(writer, "s1", candidate); },
       R"({"data":{"candidate":{"candidate":"candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host",)"
       R"("sdpMLineIndex":0,"sdpMid":"0"},"kind":"ice"},"session":"s1","t":"signal"})"},
      {[&] {
         return signaling_send(writer, json{{"t", "monitors"}, {"monitors", {{{"w", 1}, {"id", "x"}, {"h", 2}}}}});
       },
       R"({"monitors":[{"h":2,"id":"x","w":1}],"t":"monitors"})"},
      {[&] { return signaling_send(writer, json{{"t", "rpc-result"}, {"ok", true}, {"id", "\u00e9\n"}}); },
       R"({"id":"é\n","ok":true,"t":"rpc-result"})"},
  };
  std::vector<std::string> want;
  for (auto& c : cases) {
    Result<void> sent = rt.run(c.send());
    EXPECT_TRUE(sent.ok()) << c.wire;
    want.push_back(c.wire);
  }
  ASSERT_TRUE(service.wait([&](const Records& r) { return r.agent_texts(0).size() == want.size(); }));
  EXPECT_EQ(payloads(service.records().agent_texts(0)), want);
  EXPECT_TRUE(service.records().wire_violations.empty());
}

TEST_F(Signaling, PingsEveryIntervalFromTheOpening) {
  ServiceDouble service;
  constexpr auto kInterval = 300ms;
  auto [writer, messages] = connect(service.ws_url(), SignalingTimes{kInterval, 10s});
  ASSERT_TRUE(service.wait_connection(0));
  ASSERT_TRUE(service.wait([](const Records& r) { return r.agent_frames(0, Frame::Kind::Ping).size() >= 3; }));

  const Records r = service.records();
  const auto pings = r.agent_frames(0, Frame::Kind::Ping);
  const auto opened = r.upgrades[0].at;
  EXPECT_GE(pings[0].at - opened, kInterval - 50ms) << "the first tick sends nothing";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(pings[i].payload.empty());
    if (i > 0) {
      EXPECT_GE(pings[i].at - pings[i - 1].at, kInterval / 2);
    }
  }
  EXPECT_LT(pings[2].at - opened, 3 * kInterval + 1s);
  EXPECT_TRUE(r.agent_texts(0).empty());
}

TEST_F(Signaling, DropsWhatIsNotOneJsonDocumentAndKeepsReading) {
  ServiceDouble service;
  std::string deep = R"({"t":"prefs","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  ConnectionPlan plan;
  plan.on_open = {
      Action::text("not json"),
      Action::text(R"({"t":"prefs","requireApproval":false} x)"),  // trailing garbage
      Action::text(R"({"t":"prefs"}{"t":"prefs"})"),                // two documents
      Action::text(deep),                                           // nested too deep
      Action::binary(R"({"t":"peer-gone","session":"bin"})"),       // binary carries nothing
      Action::ping("hello"),                                        // answered by the WebSocket layer
      Action::text(" \n{\"t\":\"prefs\",\"requireApproval\":true}\r\n "),
      Action::text(R"({"t":"something-new"})"),
      Action::text(R"({"t":"peer-gone","session":"a"})"),
  };
  service.plan_connection(plan);
  auto [writer, messages] = connect(service.ws_url());

  std::vector<ServerMessage> got;
  std::optional<ServerMessage> m;
  while (got.size() < 3 && next_value(messages, m) == Got::Value) got.push_back(*m);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ServerMessage(Prefs{true}));
  EXPECT_EQ(got[1], ServerMessage(Unknown{}));
  EXPECT_EQ(got[2], ServerMessage(PeerGone{"a", std::nullopt}));
  EXPECT_EQ(next_value(messages, m, 200ms), Got::Timeout) << "nothing else was queued";

  ASSERT_TRUE(service.wait([](const Records& r) { return !r.agent_frames(0, Frame::Kind::Pong).empty(); }));
  EXPECT_EQ(service.records().agent_frames(0, Frame::Kind::Pong)[0].payload, "hello");
  EXPECT_TRUE(service.records().agent_texts(0).empty()) << "no reply to frames it could not read";
}

// However the service goes away, what it sent first is still delivered, then
// the queue ends and later sends fail without reaching anyone.
TEST_F(Signaling, TheEndOfTheConnectionEndsTheQueueAfterItsMessages) {
  struct Case {
    const char* name;
    Action end;
  } cases[] = {{"close frame", Action::close()}, {"abrupt close", Action::abort()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceDouble service;
    ConnectionPlan plan;
    plan.on_open = {Action::json({{"t", "peer-gone"}, {"session", "a"}}),
                    Action::json({{"t", "peer-gone"}, {"session", "b"}}), c.end};
    service.plan_connection(plan);
    auto [writer, messages] = connect(service.ws_url());

    std::optional<ServerMessage> m;
    ASSERT_EQ(next_value(messages, m), Got::Value);
    EXPECT_EQ(*m, ServerMessage(PeerGone{"a", std::nullopt}));
    ASSERT_EQ(next_value(messages, m), Got::Value);
    EXPECT_EQ(*m, ServerMessage(PeerGone{"b", std::nullopt}));
    EXPECT_EQ(next_value(messages, m), Got::Ended);

    EXPECT_FALSE(send(writer, {{"t", "bye"}, {"session", "late"}}).ok());
    EXPECT_TRUE(service.wait_ended(1));
    EXPECT_TRUE(service.records().agent_texts(0).empty());
    EXPECT_TRUE(service.records().agent_frames(0, Frame::Kind::Close).size() <= 1u)
        << "the agent never starts a close of its own";
  }
}

awaitable<void> send_numbered(SignalingWriter w, int sender, int count, std::string bulk,
                              std::shared_ptr<std::promise<void>> finished) {
  for (int i = 0; i < count; ++i) {
    json message = {{"t", "x"}, {"sender", sender}, {"seq", i}, {"bulk", bulk}};
    Result<void> r = co_await signaling_send(w, std::move(message));
    EXPECT_TRUE(r.ok());
  }
  finished->set_value();
}

TEST_F(Signaling, ConcurrentSendsMakeWholeFramesInEachSendersOrder) {
  ServiceDouble service;
  auto [writer, messages] = connect(service.ws_url());
  constexpr int kSenders = 6;
  constexpr int kEach = 15;
  const std::string bulk(48 * 1024, 'x');  // large enough for partial socket writes

  std::vector<std::future<void>> done;
  for (int s = 0; s < kSenders; ++s) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    rt.spawn(send_numbered(writer, s, kEach, bulk, finished));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(ServiceDouble::kCeiling), std::future_status::ready);

  ASSERT_TRUE(service.wait([&](const Records& r) { return r.agent_texts(0).size() == kSenders * kEach; }));
  std::map<int, int> next_seq;
  for (const auto& f : service.records().agent_texts(0)) {
    json m = json::parse(f.payload, nullptr, false);
    ASSERT_FALSE(m.is_discarded());
    EXPECT_EQ(m["bulk"], bulk);
    EXPECT_EQ(m["seq"].get<int>(), next_seq[m["sender"].get<int>()]++);
  }
  EXPECT_TRUE(service.records().wire_violations.empty());
}

// The online loop connects from its strand, whose message pump may be busy:
// the connection must go on reading and writing meanwhile.
TEST_F(Signaling, ReadsAndWritesWhileTheConnectingStrandIsBusy) {
  ServiceDouble service;
  auto strand = asio::make_strand(rt.executor());
  auto opened = std::make_shared<std::promise<Result<SignalingConnected>>>();
  auto opening = opened->get_future();
  asio::co_spawn(
      strand,
      [](std::string url, std::shared_ptr<std::promise<Result<SignalingConnected>>> out) -> awaitable<void> {
        out->set_value(co_await connect_signaling(std::move(url), kQuiet));
      }(service.ws_url(), opened),
      asio::detached);
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  Result<SignalingConnected> connected = opening.get();
  ASSERT_TRUE(connected) << connected.error().chain();
  auto& [writer, messages] = *connected;

  // The strand is held by a job that waits for the test.
  auto release = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  asio::post(strand, [gate = release->get_future().share(), held] {
    held->set_value();
    gate.wait();
  });
  held->get_future().wait();
  struct Release {
    std::shared_ptr<std::promise<void>> gate;
    ~Release() { gate->set_value(); }
  } release_at_end{release};

  auto sent = std::make_shared<std::promise<bool>>();
  auto sending = sent->get_future();
  rt.spawn([](SignalingWriter w, std::shared_ptr<std::promise<bool>> out) -> awaitable<void> {
    json message = {{"t", "while-held"}};
    Result<void> r = co_await signaling_send(std::move(w), std::move(message));
    out->set_value(r.ok());
  }(writer, sent));
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sending.get());
  EXPECT_TRUE(service.wait([](const Records& r) { return r.agent_texts(0).size() == 1; }, 10s));

  service.send(0, {{"t", "peer-gone"}, {"session", "held"}});
  std::optional<ServerMessage> m;
  ASSERT_EQ(next_value(messages, m, 10s), Got::Value);
  EXPECT_EQ(*m, ServerMessage(PeerGone{"held", std::nullopt}));
}

TEST_F(Signaling, OpeningFailuresAreErrorsAndAStalledUpgradeIsBounded) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // Only the stalled upgrade meets the connect time limit; the others end
  // on the server's answer, however long a loaded machine takes for it.
  struct Case {
    const char* name;
    std::optional<Upgrade> upgrade;  // none: no server at all
    std::string error_part;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"refused upgrade", Upgrade::Refuse, "HTTP 403", 1h},
      {"dropped upgrade", Upgrade::Drop, "upgrade", 1h},
      {"stalled upgrade", Upgrade::Stall, "timed out", 500ms},
      {"nobody listening", std::nullopt, "could not connect", 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceDouble service;
    std::string url = "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws";
    if (c.upgrade) {
      ConnectionPlan plan;
      plan.upgrade = *c.upgrade;
      service.plan_connection(plan);
      url = service.ws_url();
    }
    Result<SignalingConnected> r = rt.run(connect_signaling(url, SignalingTimes{1h, c.limit}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    if (c.upgrade == Upgrade::Stall) {
      EXPECT_TRUE(service.wait([](const Records& rec) { return rec.upgrades.size() == 1; }));
    }
  }
}

TEST_F(Signaling, SendsThroughAnUnconnectedWriterFail) {
  EXPECT_FALSE(send(SignalingWriter{}, {{"t", "bye"}}).ok());
}

TEST(SignalingUrl, SchemesPortsAndTheLoopbackRule) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, port, host_header, target;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", true, "127.0.0.1", "8080", "127.0.0.1:8080", "/ws"},
      {"WS://127.9.8.7", true, "127.9.8.7", "80", "127.9.8.7", "/"},
      {"ws://[::1]:9/a?b=c", true, "::1", "9", "[::1]:9", "/a?b=c"},
      {"ws://LocalHost/x", true, "LocalHost", "80", "LocalHost", "/x"},
      {"wss://signal.example.com/ws", true, "signal.example.com", "443", "signal.example.com", "/ws"},
      {"wss://203.0.113.5:8443", true, "203.0.113.5", "8443", "203.0.113.5:8443", "/"},
      // Plain ws would put the device key on the network in clear.
      {"ws://192.0.2.1/ws", false, "", "", "", ""},
      {"ws://signal.example.com/ws", false, "", "", "", ""},
      {"ws://localhost.example.com/ws", false, "", "", "", ""},
      {"ws://[2001:db8::1]/ws", false, "", "", "", ""},
      {"http://127.0.0.1/ws", false, "", "", "", ""},
      {"wss://h:0/", false, "", "", "", ""},
      {"wss://h:70000/", false, "", "", "", ""},
      {"wss:///nohost", false, "", "", "", ""},
      {"not a url", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<SignalingTarget> t = parse_signaling_url(c.url);
    ASSERT_EQ(t.ok(), c.ok) << (t.ok() ? "" : t.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->target, c.target);
  }
}

TEST_F(Signaling, PlainWsToAnotherHostIsRefusedBeforeAnyConnection) {
  Result<SignalingConnected> r = rt.run(connect_signaling("ws://192.0.2.1:9/ws", kQuiet));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refusing plain ws://"), std::string::npos) << r.error().message();
}

// wss is verified: the CA, the host name (SNI sent for names).
TEST_F(Signaling, TlsIsVerified) {
  struct Case {
    const char* name;
    std::vector<std::string> certificate_names;
    bool trust_test_ca;
    bool use_ip;
    bool ok;
  } cases[] = {
      {"trusted CA, matching name", {"localhost"}, true, false, true},
      {"trusted CA, matching address", {"127.0.0.1"}, true, true, true},
      {"certificate of another host", {"other.example"}, true, false, false},
      {"unknown CA", {"localhost"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Options options;
    options.tls = true;
    options.certificate_names = c.certificate_names;
    ServiceDouble service(options);
    ScopedEnv ca(kTestCaFileEnv, c.trust_test_ca ? std::optional(service.ca_file().string()) : std::nullopt);
    std::string url = service.ws_url("/ws");
    if (c.use_ip) url = "wss://127.0.0.1:" + std::to_string(service.port()) + "/ws";

    Result<SignalingConnected> r = rt.run(connect_signaling(url, kQuiet));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_NE(r.error().message().find("TLS"), std::string::npos) << r.error().message();
      EXPECT_TRUE(service.wait([](const Records& rec) { return rec.tls_failures == 1; }));
      EXPECT_TRUE(service.records().upgrades.empty()) << "nothing was sent over an unverified connection";
      continue;
    }
    auto& [writer, messages] = *r;
    ASSERT_TRUE(send(writer, {{"t", "bye"}, {"session", "s1"}}).ok());
    auto m = service.wait_message(0, 0);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)["session"], "s1");
    const auto sni = service.records().upgrades[0].tls_server_name;
    if (c.use_ip) {
      EXPECT_FALSE(sni.has_value()) << "no SNI for an address";
    } else {
      EXPECT_EQ(sni, "localhost");
    }
  }
}

}  // namespace
}  // namespace kelvo::agent
