#include <gtest/gtest.h>

#include "agent/capture/pipeline_registry.h"
#include "agent/input/audio.h"
#include "agent/input/control_senders.h"
#include "common/json.h"
#include "common/spawn.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/control/control_harness.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeChannel;
using test_support::LogCapture;

ControlTimings short_times() {
  ControlTimings t;
  t.capstate_interval = 30ms;
  t.capstate_not_open = 5ms;
  t.health_interval = 10ms;
  t.follow_interval = 5ms;
  t.follow_settle = 40ms;
  return t;
}

asio::any_io_executor ex() { return test::process_runtime().get_executor(); }

TEST(Hello, CarriesThePartsMembers) {
  auto recorded = std::make_shared<test::Recorded>();
  recorded->version = "";
  auto host = test::recording_host(recorded);
  CapabilitySet caps;
  caps.view = true;

  auto hello = hello_message(*host, {caps, false, 1}, test::fake_displays(2));
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["os"], "windows");
  EXPECT_EQ(hello["protocol"], 4);
  EXPECT_EQ(hello["version"], "");
  EXPECT_EQ(hello["user"], "");  // unset
  EXPECT_EQ(hello["monitor"], 1);
  EXPECT_EQ(hello["capabilities"], nlohmann::json({{"view", true}}));
  EXPECT_EQ(hello["features"]["rtpH264"], false);
  EXPECT_EQ(to_wire(hello["monitors"][0]),
            R"({"h":1080,"id":"win-monitor:0","modes":[],"name":"Display 0","w":1920})");

  recorded->version = "0.14.28";
  recorded->user = "alice";
  hello = hello_message(*host, {caps, true, 0}, {});
  EXPECT_EQ(hello["version"], "0.14.28");
  EXPECT_EQ(hello["user"], "alice");
  EXPECT_EQ(hello["features"]["rtpH264"], true);
  EXPECT_EQ(hello["monitors"], nlohmann::json::array());
}

TEST(Hello, SentOnceWhenTheChannelOpens) {
  auto recorded = std::make_shared<test::Recorded>();
  recorded->displays = test::fake_displays(1);
  auto host = test::recording_host(recorded);
  FakeChannel channel;
  test::run(send_hello(host, {test::all_capabilities(), false, 0}, channel.get()));
  auto sent = channel.texts();
  ASSERT_EQ(sent.size(), 1u);
  auto hello = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["monitors"].size(), 1u);
  EXPECT_EQ(sent[0], to_wire(hello));  // compact, keys sorted
}

TEST(HealthSender, NumbersReportsFromOneAndEndsWhenTheChannelCloses) {
  FakeChannel channel(/*label=*/"control", /*open=*/false);
  auto pipeline = monitor_video_state(300);
  auto stats = std::make_shared<SessionStats>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = [](auto ch, auto p, auto s, auto flag) -> awaitable<void> {
    co_await run_health_sender(ch, p, s, nullptr, short_times());
    flag->store(true);
  };
  spawn_detached(ex(), task(channel.get(), pipeline, stats, done), "test health");
  std::this_thread::sleep_for(50ms);  // passes while not open use no number
  EXPECT_TRUE(channel.take().empty());
  channel.set_state(rtc::ChannelState::Open);

  std::vector<nlohmann::json> reports;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : channel.texts()) reports.push_back(nlohmann::json::parse(t));
    return reports.size() >= 3;
  }));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i]["t"], "health");
    EXPECT_EQ(reports[i]["seq"], i + 1);
  }
  EXPECT_NE(to_wire(reports[0]).find("\"sctp\""), std::string::npos);
  channel.set_state(rtc::ChannelState::Closing);
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

TEST(HealthSender, TransportNames) {
  EXPECT_EQ(health_transport(nullptr), "sctp");
  RtpSelection s(RtpSelection::kAwaitingAnswer);
  EXPECT_EQ(health_transport(&s), "awaiting-answer");
  s.state = RtpSelection::kProbingRtp;
  EXPECT_EQ(health_transport(&s), "probing-rtp");
  s.state = RtpSelection::kRtp;
  EXPECT_EQ(health_transport(&s), "rtp");
  s.state = RtpSelection::kSctp;
  EXPECT_EQ(health_transport(&s), "sctp");
}

TEST(CapstateSender, SendsTheFirstStateAndEveryChange) {
  FakeChannel channel(/*label=*/"control", /*open=*/false);
  auto pipeline = monitor_video_state(301);
  pipeline->state->capturing.store(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = [](auto ch, auto p, auto flag) -> awaitable<void> {
    co_await run_capstate_sender("sess0001", ch, p, short_times());
    flag->store(true);
  };
  LogCapture log;
  spawn_detached(ex(), task(channel.get(), pipeline, done), "test capstate");
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(channel.take().empty());
  channel.set_state(rtc::ChannelState::Open);

  std::vector<std::string> sent;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : channel.texts()) sent.push_back(t);
    return !sent.empty();
  }));
  EXPECT_EQ(sent[0], R"({"capturing":true,"locked":false,"t":"capstate"})");
  std::this_thread::sleep_for(100ms);  // unchanged: nothing more
  for (auto& t : channel.texts()) sent.push_back(t);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(log.contains("session sess0001: initial capstate sent (capturing=true, locked=false)"));

  pipeline->state->capturing.store(false);
  ASSERT_TRUE(eventually([&] {
    for (auto& t : channel.texts()) sent.push_back(t);
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent[1], R"({"capturing":false,"locked":false,"t":"capstate"})");

  channel.set_state(rtc::ChannelState::Closed);
  EXPECT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_TRUE(log.contains("session sess0001: capstate updates ended after 2 sent (state Closed)"));
}

TEST(HostChatSender, ForwardsTextsInOrderAndEndsWhenItFallsBehind) {
  auto chat = make_broadcast<std::string>(32);
  FakeChannel channel;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = [](auto rx, auto ch, auto flag) -> awaitable<void> {
    co_await run_host_chat_sender(std::move(rx), ch);
    flag->store(true);
  };
  spawn_detached(ex(), task(chat.subscribe(), channel.get(), done), "test chat");
  chat.send("first");
  chat.send("second \"quoted\"");
  std::vector<std::string> sent;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : channel.texts()) sent.push_back(t);
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent[0], R"({"from":"host","t":"chat","text":"first"})");
  EXPECT_EQ(sent[1], R"({"from":"host","t":"chat","text":"second \"quoted\""})");
  EXPECT_FALSE(done->load());

  // A receiver 40 texts behind has lost some: the sender ends.
  auto behind = chat.subscribe();
  for (int i = 0; i < 40; ++i) chat.send("line " + std::to_string(i));
  FakeChannel other;
  auto other_done = std::make_shared<std::atomic<bool>>(false);
  spawn_detached(ex(), task(std::move(behind), other.get(), other_done), "test chat behind");
  EXPECT_TRUE(eventually([&] { return other_done->load(); }));
  EXPECT_TRUE(other.take().empty());

  channel.set_state(rtc::ChannelState::Closed);
  EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
}

TEST(ActiveMonitorFollow, Debounce) {
  const ActiveMonitor a{"win-monitor:a", 0}, b{"win-monitor:b", 1};
  const auto settle = 350ms;
  FollowState s;
  struct Step {
    std::chrono::milliseconds now;
    std::optional<ActiveMonitor> candidate;
    std::optional<ActiveMonitor> sent;
  } steps[] = {
      {0ms, a, {}},     {150ms, a, {}},  {300ms, a, {}},  {450ms, a, a},  // held 450 ms: sent
      {600ms, a, {}},                                                     // already sent
      {750ms, b, {}},   {900ms, a, {}},                                   // back within 300 ms: nothing
      {1050ms, b, {}},  {1200ms, {}, {}},                                 // no window: pending dropped
      {1350ms, b, {}},  {1500ms, b, {}}, {1650ms, b, {}},  {1700ms, b, b},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(debounce_active_monitor(s, step.now, step.candidate, settle), step.sent) << step.now.count();
  }
}

TEST(ActiveMonitorFollow, SendsSettledChangesOnlyWhileSubscribed) {
  auto recorded = std::make_shared<test::Recorded>();
  recorded->foreground = ActiveMonitor{"win-monitor:1", 1};
  auto host = test::recording_host(recorded, short_times());
  FakeChannel channel;
  auto follow = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = [](auto ch, auto f, auto h, auto flag) -> awaitable<void> {
    co_await run_active_monitor_follow("sess0001", ch, f, h);
    flag->store(true);
  };
  spawn_detached(ex(), task(channel.get(), follow, host, done), "test follow");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(channel.take().empty());  // not subscribed

  follow->store(true);
  std::vector<std::string> sent;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : channel.texts()) sent.push_back(t);
    return !sent.empty();
  }));
  EXPECT_EQ(sent[0], R"({"displayId":"win-monitor:1","monitor":1,"t":"active-monitor"})");
  std::this_thread::sleep_for(100ms);
  for (auto& t : channel.texts()) sent.push_back(t);
  EXPECT_EQ(sent.size(), 1u);

  // Subscribing again sends the same monitor again.
  // Long enough for the follower (polling every 5 ms) to see the change on
  // a loaded machine.
  follow->store(false);
  std::this_thread::sleep_for(300ms);
  follow->store(true);
  ASSERT_TRUE(eventually([&] {
    for (auto& t : channel.texts()) sent.push_back(t);
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent[1], sent[0]);

  channel.set_state(rtc::ChannelState::Closed);
  EXPECT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_FALSE(follow->load());
}

TEST(AudioChannel, SaysUnsupportedAndLogsRequests) {
  EXPECT_FALSE(audio_request_flag({}));
  const uint8_t zero[] = {0, 1};
  const uint8_t one[] = {1};
  const uint8_t digit[] = {'1'};
  EXPECT_FALSE(audio_request_flag(zero));
  EXPECT_TRUE(audio_request_flag(one));
  EXPECT_TRUE(audio_request_flag(digit));

  FakeChannel channel("audio");
  LogCapture log;
  setup_audio_channel(channel.get(), "sess0002", ex());
  channel.get()->deliver_open();
  ASSERT_TRUE(eventually([&] { return log.contains("session sess0002: audio channel open (supported=false)"); }));
  EXPECT_EQ(channel.texts(), std::vector<std::string>{R"({"supported":false})"});

  for (std::string m : {std::string("\x01"), std::string("1"), std::string(""), std::string("\0x", 2), std::string("\x02")}) {
    channel.get()->deliver_message(rtc::Message{std::vector<uint8_t>(m.begin(), m.end()), false});
  }
  ASSERT_TRUE(eventually([&] { return log.count("session sess0002: audio requested but unsupported here") >= 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count("audio requested but unsupported here"), 3u);
  EXPECT_TRUE(channel.take().empty());
}

}  // namespace
}  // namespace kelvo::agent
