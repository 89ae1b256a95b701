#include "agent/program/online_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "agent/base/portmap.h"
#include "agent/program/rpc_tasks.h"
#include "tests/agent/capture/log_capture.h"
#include "common/json.h"
#include "test_support.h"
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
using testing::display;
using testing::eventually;
using testing::FakeDisplays;
using testing::FakeFleet;
using testing::Runtime;
using testing::ScopedEnv;
using testing::StdoutCapture;
using testing::TempDir;

const json kNet = {{"lan", "192.168.7"}, {"mac", "02:00:00:00:00:01"}};

// One running online loop against the double, with short timings.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    displays->set({display("win-monitor:00000000000000a1", 1920, 1080)});
    services.displays = displays;
    services.fleet = fleet;
    // The loop is tested on its own: the agent's hooks with nothing real behind them.
    services.sessions = testing::fake_session_hooks();
    services.network_identity = [] { return kNet; };
    services.timings.reconnect_pause = 200ms;
    services.timings.display_check = 50ms;
    services.timings.signaling.ping_interval = 60s;
    services.timings.signaling.connect_timeout = 5s;
  }
  ~LoopTest() override { stop(); }

  AgentConfig config() const { return {double_.ws_url(), "dev-42", "k3y", "Office PC", false}; }

  void start() {
    auto [tx, rx] = make_oneshot<std::monostate>();
    shutdown_ = std::move(tx);
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    // Named arguments: GCC 12 destroys temporaries passed by value to a coroutine twice.
    AgentConfig agent = config();
    std::shared_ptr<PendingApprovals> no_approvals;
    asio::co_spawn(runtime_.io(),
                   run_online_loop(std::move(agent), approval, std::move(no_approvals), std::move(rx), services),
                   [done](std::exception_ptr) { done->set_value(); });
  }

  // Fires the watchdog's signal (or drops its sender); true when the loop
  // returned promptly.
  bool stop(bool drop_sender = false) {
    if (!finished_.valid()) return true;
    if (drop_sender) {
      SignalSender gone = std::move(shutdown_);
    } else {
      shutdown_.send(std::monostate{});
    }
    bool prompt = finished_.wait_for(2s) == std::future_status::ready;
    finished_ = {};
    return prompt;
  }

  std::vector<json> texts(std::size_t connection) {
    std::vector<json> out;
    for (const Frame& f : double_.records().agent_texts(connection)) out.push_back(json::parse(f.payload));
    return out;
  }

  std::vector<json> of_type(std::size_t connection, const std::string& t) {
    std::vector<json> out;
    for (json& m : texts(connection))
      if (m.value("t", "") == t) out.push_back(m);
    return out;
  }

  TempDir data_root;
  ScopedEnv appdata{"APPDATA", data_root.path().string()};
  ScopedEnv sctp{"TQ_SCTP_VIDEO", std::nullopt};
  // Destroyed after the double: its connections end first, so the agent's
  // tasks can finish before the runtime goes.
  Runtime runtime_;
  ServiceDouble double_;
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
  std::shared_ptr<FakeFleet> fleet = std::make_shared<FakeFleet>();
  std::shared_ptr<ApprovalState> approval = std::make_shared<ApprovalState>(false);
  OnlineLoopServices services;

 private:
  SignalSender shutdown_;
  std::future<void> finished_;
};

TEST_F(LoopTest, RegisterMessageIsExactAndAnUnchangedInventoryIsNeverReReported) {
  ScopedEnv version("TQ_APP_VERSION", "0.14.28");
  ScopedEnv build("TQ_APP_BUILD", std::nullopt);
  ScopedEnv no_rtp("TQ_SCTP_VIDEO", " On ");
  services.network_identity = nullptr;  // the agent's own LAN identity
  displays->set({display("win-monitor:00000000000000a1", 1920, 1080, {{1920, 1080}, {1280, 720}}),
                 display("win-monitor:00000000000000b2", 1024, 768)},
                {{0, RectF{0, 0, 2560, 1440}}});
  start();

  auto frame = double_.wait_message(0, 0);
  ASSERT_TRUE(frame);
  const std::string expected =
      R"({"build":"202609070144","deviceId":"dev-42","features":{"activeMonitorFollow":true,)"
      R"("atomicClipboardPaste":true,"checksummedFileChunks":"sha256","connectionHealth":true,"iceRestart":true,)"
      R"("keyframeRequests":true,"protocol":4,"qualityProfiles":["balanced","crisp-text","smooth-motion",)"
      R"("data-saver"],"resumableFiles":true,"rtpH264":false},"key":"k3y","monitors":[{"h":1440,)"
      R"("id":"win-monitor:00000000000000a1","modes":[[1920,1080],[1280,720]],"name":"Display )"
      R"(win-monitor:00000000000000a1","w":2560},{"h":768,"id":"win-monitor:00000000000000b2","modes":[],)"
      R"("name":"Display win-monitor:00000000000000b2","w":1024}],"name":"Office PC","net":)" +
      to_wire(network_identity()) + R"(,"os":"windows","protocol":4,"role":"agent","t":"register",)"
      R"("updateChannel":"native","version":"0.14.28"})";
  EXPECT_EQ(double_.records().agent_texts(0).at(0).payload, expected);

  // The first display check runs at once and finds the list it just sent;
  // later ones find it unchanged too.
  int scans = displays->rescans.load();
  ASSERT_TRUE(eventually([&] { return displays->rescans.load() >= scans + 6; }));
  EXPECT_EQ(texts(0).size(), 1u);
  EXPECT_TRUE(double_.records().wire_violations.empty());
  EXPECT_TRUE(stop());  // before the variables above are restored
}

TEST_F(LoopTest, DisplaysAreReReportedOnlyWhenTheListChanges) {
  start();
  ASSERT_TRUE(double_.wait_message(0, 0));

  auto monitors_after = [&](std::size_t count) {
    return double_.wait([&](const Records& r) {
      std::size_t n = 0;
      for (const Frame& f : r.agent_texts(0)) n += json::parse(f.payload)["t"] == "monitors";
      return n >= count;
    });
  };
  auto quiet_checks = [&] {
    int scans = displays->rescans.load();
    return eventually([&] { return displays->rescans.load() >= scans + 4; });
  };

  // A display added: one monitors message with the whole new list.
  std::vector<DisplayInfo> two = {display("win-monitor:00000000000000a1", 1920, 1080),
                                  display("win-monitor:00000000000000b2", 1280, 1024)};
  displays->set(two);
  ASSERT_TRUE(monitors_after(1));
  ASSERT_TRUE(quiet_checks());
  auto sent = of_type(0, "monitors");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["monitors"], displays_json(two, *displays));

  // The same two displays in swapped places count as a change.
  displays->set({two[1], two[0]});
  ASSERT_TRUE(monitors_after(2));
  ASSERT_TRUE(quiet_checks());
  sent = of_type(0, "monitors");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["monitors"][0]["id"], "win-monitor:00000000000000b2");

  // A rectangle that changes the reported size is a change as well.
  displays->set({two[1], two[0]}, {{0, RectF{0, 0, 800, 600}}});
  ASSERT_TRUE(monitors_after(3));
  EXPECT_EQ(of_type(0, "monitors").at(2)["monitors"][0]["w"], 800);
}

TEST_F(LoopTest, QueuedMessagesAreHandledOneAtATimeBeforeThePauseAndANewRegister) {
  fleet->power_delay = 150ms;
  ConnectionPlan plan;
  for (const char* key : {"k1", "k2", "k3"})
    plan.on_open.push_back(Action::json({{"t", "power"}, {"action", "lock"}, {"idempotencyKey", key}}));
  plan.close_after = 1;  // the service closes once the register is in
  double_.plan_connection(plan);
  start();

  ASSERT_TRUE(double_.wait_connection(1));
  auto second_register = double_.wait_message(1, 0);
  ASSERT_TRUE(second_register);

  auto calls = fleet->calls_of("power");
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].request["idempotencyKey"], "k" + std::to_string(i + 1));
    if (i > 0) {
      EXPECT_GE(calls[i].started, calls[i - 1].ended) << "messages overlapped";
    }
  }
  // The reconnect waits for the last queued message, then the full pause.
  Records records = double_.records();
  ASSERT_GE(records.upgrades.size(), 2u);
  EXPECT_GE(records.upgrades[1].at - calls.back().ended, services.timings.reconnect_pause);
  // A complete new register, not a continuation of the old connection.
  EXPECT_EQ((*second_register)["t"], "register");
  EXPECT_EQ(*second_register, texts(0).at(0));
}

TEST_F(LoopTest, UnreachableServiceIsRetriedAfterEachPause) {
  ConnectionPlan refuse;
  refuse.upgrade = Upgrade::Refuse;
  double_.set_default_plan(refuse);
  start();
  ASSERT_TRUE(double_.wait([](const Records& r) { return r.upgrades.size() >= 3; }));
  Records records = double_.records();
  for (std::size_t i = 1; i < records.upgrades.size(); ++i)
    EXPECT_GE(records.upgrades[i].at - records.upgrades[i - 1].at, services.timings.reconnect_pause);
  EXPECT_TRUE(records.frames.empty());
}

TEST_F(LoopTest, PingsFollowTheConfiguredPeriod) {
  services.timings.signaling.ping_interval = 100ms;
  start();
  ASSERT_TRUE(double_.wait_connection(0));
  // Four periods take 400 ms; the default period (15 s) would bring none in time.
  ASSERT_TRUE(double_.wait([](const Records& r) { return r.agent_frames(0, Frame::Kind::Ping).size() >= 4; }, 2500ms));
  Records records = double_.records();
  auto pings = records.agent_frames(0, Frame::Kind::Ping);
  // On a schedule of one period from the opening: the n-th ping never comes
  // before n periods have passed (a late one may be followed closely by the
  // next, which keeps the schedule).
  const auto opened = records.upgrades[0].at;
  for (std::size_t i = 0; i < pings.size(); ++i) {
    EXPECT_GE(pings[i].at - opened, (i + 1) * services.timings.signaling.ping_interval) << "ping " << i;
    EXPECT_TRUE(pings[i].payload.empty());
  }
}

TEST_F(LoopTest, RpcResultsGoOutInCompletionOrderWithTheOkRule) {
  fleet->operations["slow"] = [](const json& args) {
    std::this_thread::sleep_for(400ms);
    return json{{"echo", args}};
  };
  fleet->operations["text"] = [](const json&) { return json("plain"); };
  fleet->operations["array"] = [](const json&) { return json::array({json{{"error", "inside"}}}); };
  fleet->operations["null-error"] = [](const json&) { return json{{"error", nullptr}}; };
  fleet->operations["boom"] = [](const json&) -> json { throw std::runtime_error("disk on fire"); };
  start();
  ASSERT_TRUE(double_.wait_message(0, 0));

  double_.send(0, {{"t", "rpc"}, {"id", "r-slow"}, {"op", "slow"}, {"args", {{"n", 1}}}});
  for (const char* op : {"text", "array", "null-error", "boom", "no-such-op"})
    double_.send(0, {{"t", "rpc"}, {"id", std::string("r-") + op}, {"op", op}});
  double_.send(0, {{"t", "rpc"}, {"op", "text"}});  // no id

  ASSERT_TRUE(double_.wait([&](const Records& r) { return r.agent_texts(0).size() >= 8; }, 10s));
  auto results = of_type(0, "rpc-result");
  ASSERT_EQ(results.size(), 7u);
  // The slow one, first in, answers last.
  EXPECT_EQ(results.back(), (json{{"t", "rpc-result"}, {"id", "r-slow"}, {"ok", true}, {"data", {{"echo", {{"n", 1}}}}}}));

  std::map<std::string, json> by_id;
  for (const json& r : results) by_id[r["id"]] = r;
  struct Want {
    std::string id;
    bool ok;
    json data;
  };
  for (const Want& w : {Want{"r-text", true, "plain"}, Want{"r-array", true, json::array({json{{"error", "inside"}}})},
                        Want{"r-null-error", false, json{{"error", nullptr}}},
                        Want{"r-boom", false, json{{"error", "op panicked: disk on fire"}}},
                        Want{"r-no-such-op", false, json{{"error", "unknown op 'no-such-op'"}}},
                        Want{"", true, "plain"}}) {
    ASSERT_TRUE(by_id.count(w.id)) << w.id;
    EXPECT_EQ(by_id[w.id]["ok"], w.ok) << w.id;
    EXPECT_EQ(by_id[w.id]["data"], w.data) << w.id;
  }
}

// Remote operations that block for long take only a few of the blocking
// pool's threads: a reconnect's registration still finds one.
TEST_F(LoopTest, BlockedRemoteOperationsNeverStarveTheRegistration) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The blocked operations are let go however the test ends.
  struct LetGo {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~LetGo() { now(); }
  } let_go{release};
  auto running = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  fleet->operations["block"] = [gate, running, peak](const json&) {
    const int now = ++*running;
    for (int seen = *peak; now > seen && !peak->compare_exchange_weak(seen, now);) {
    }
    gate.wait();
    --*running;
    return json("done");
  };
  start();
  ASSERT_TRUE(double_.wait_message(0, 0));
  constexpr std::size_t kOps = 80;  // more than the blocking pool has threads
  for (std::size_t i = 0; i < kOps; ++i) double_.send(0, {{"t", "rpc"}, {"id", "b" + std::to_string(i)}, {"op", "block"}});
  ASSERT_TRUE(eventually([&] { return running->load() == static_cast<int>(kMaxConcurrentRpc); }));

  double_.close(0);
  const bool registered = double_.wait_message(1, 0).has_value();
  let_go.now();
  EXPECT_TRUE(registered) << "the registration starved behind the remote operations";
  EXPECT_EQ(peak->load(), static_cast<int>(kMaxConcurrentRpc));
  ASSERT_TRUE(eventually([&] { return fleet->calls_of("rpc").size() == kOps; }, 10s));
}

// An exception escaping one pass (seen when descriptors ran out) ends that
// pass only: it is logged like a panic, and after the pause the loop
// connects again.
TEST_F(LoopTest, AFaultInOnePassIsLoggedAndTheLoopGoesOn) {
  auto passes = std::make_shared<std::atomic<int>>(0);
  services.connect = [passes](std::string url, SignalingTimes times) -> awaitable<Result<SignalingConnected>> {
    if (passes->fetch_add(1) == 0) throw std::runtime_error("too many open files");
    return connect_signaling(std::move(url), times);
  };
  test_support::LogCapture log;
  start();
  auto frame = double_.wait_message(0, 0);
  ASSERT_TRUE(frame) << "the loop never came online after the fault";
  EXPECT_EQ((*frame)["t"], "register");
  EXPECT_EQ(passes->load(), 2);
  EXPECT_TRUE(log.contains("PANIC at online loop: too many open files")) << log.text();
  Records records = double_.records();
  ASSERT_EQ(records.upgrades.size(), 1u);
}

// The largest fleet "write" (12 MiB of content, 16 MiB of base64) arrives
// as one service message; a message past the limit ends the connection.
TEST_F(LoopTest, TheLargestFleetWriteFitsTheServiceMessageLimit) {
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  fleet->operations["write"] = [got](const json& args) {
    *got = args.value("b64", std::string()).size();
    return json{{"ok", true}};
  };
  start();
  ASSERT_TRUE(double_.wait_message(0, 0));
  const std::string b64(16 * 1024 * 1024, 'A');
  double_.send(0, {{"t", "rpc"}, {"id", "w"}, {"op", "write"}, {"args", {{"name", "big.bin"}, {"b64", b64}}}});
  ASSERT_TRUE(eventually([&] { return got->load() == b64.size(); }, 20s)) << "the write never arrived";
  EXPECT_EQ(double_.records().ws_ended, 0u);

  double_.send(0, {{"t", "error"}, {"message", std::string(kMaxServiceMessageBytes, 'x')}});
  ASSERT_TRUE(double_.wait_connection(1)) << "an oversized message did not end the connection";
}

// A registration whose details cannot be had still registers, with an empty
// display list and identity, never with nulls.
TEST_F(LoopTest, FailedRegistrationDetailsStillSendAnArrayAndAnObject) {
  struct ThrowingDisplays final : DisplaySource {
    void rescan_displays() override {}
    std::vector<DisplayInfo> cached_displays() override { throw 42; }
    std::optional<RectF> monitor_rect(std::size_t) override { return std::nullopt; }
  };
  services.displays = std::make_shared<ThrowingDisplays>();
  services.network_identity = []() -> json { throw std::runtime_error("no route"); };
  start();
  auto frame = double_.wait_message(0, 0);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["t"], "register");
  EXPECT_EQ((*frame)["monitors"], json::array());
  EXPECT_EQ((*frame)["net"], json::object());
}

// A 10 MB "error" frame from the service costs the log a line of bounded
// length, not 10 MB.
TEST_F(LoopTest, HugeServiceTextIsLoggedAtABoundedLength) {
  fleet->operations["text"] = [](const json&) { return json("x"); };
  start();
  ASSERT_TRUE(double_.wait_message(0, 0));
  test_support::LogCapture log;
  const std::string huge(10 * 1024 * 1024, 'e');
  double_.send(0, {{"t", "error"}, {"message", huge}});
  double_.send(0, {{"t", "rpc"}, {"id", "after"}, {"op", "text"}});
  ASSERT_TRUE(double_.wait([](const Records& r) { return r.agent_texts(0).size() >= 2; }));
  const std::string text = log.text();
  EXPECT_NE(text.find("server error: " + std::string(512, 'e') + "\u2026 (10485760 bytes)"), std::string::npos)
      << text.substr(0, 2000);
  EXPECT_LT(text.size(), 64u * 1024) << "the log grew with the service's text";
}

TEST_F(LoopTest, UngrantedSessionsAreRefusedAndTheBuildsOwnFleetAnswers) {
  services.fleet = nullptr;  // the build's own fleet
  start();
  ASSERT_TRUE(double_.wait_message(0, 0));
  // A screen session the grant does not cover is refused with a "bye".
  double_.send(0, {{"t", "incoming"}, {"session", "s1"}, {"mode", "full"}, {"capabilities", json::array({"files"})}});
  double_.send(0, {{"t", "rpc"}, {"id", "r1"}, {"op", "no-such-op"}});
  ASSERT_TRUE(double_.wait([](const Records& r) { return r.agent_texts(0).size() >= 3; }));

  auto all = double_.records().agent_texts(0);
  EXPECT_EQ(all[1].payload, R"({"session":"s1","t":"bye"})");
  EXPECT_EQ(json::parse(all[2].payload),
            (json{{"t", "rpc-result"}, {"id", "r1"}, {"ok", false}, {"data", {{"error", "unknown op 'no-such-op'"}}}}));
}

TEST_F(LoopTest, BadDeviceKeyAsksTheAppToEnrollAgain) {
  fleet->operations["text"] = [](const json&) { return json("x"); };
  start();
  ASSERT_TRUE(double_.wait_message(0, 0));
  StdoutCapture out;
  double_.send(0, {{"t", "error"}, {"message", "rejected: bad device key for dev-42"}});
  double_.send(0, {{"t", "error"}, {"message", "BAD DEVICE KEY"}});
  double_.send(0, {{"t", "error"}, {"message", "rate limited"}});
  // The pump handles in order: once this answer is out, the errors were handled.
  double_.send(0, {{"t", "rpc"}, {"id", "after"}, {"op", "text"}});
  ASSERT_TRUE(double_.wait([](const Records& r) { return r.agent_texts(0).size() >= 2; }));

  int bridge_lines = 0;
  for (const std::string& line : out.finish()) bridge_lines += line == "TQ_ENROLL_REQUIRED";
  EXPECT_EQ(bridge_lines, 1);
  // The connection stays open.
  EXPECT_EQ(double_.records().ws_ended, 0u);
}

struct ShutdownCase {
  const char* name;
  Upgrade upgrade;
  std::chrono::milliseconds pause;
  bool drop_sender;
  friend void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }
};

class ShutdownTest : public LoopTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownTest, StopsAtOnceAndSendsNothingMore) {
  const ShutdownCase& c = GetParam();
  services.timings.reconnect_pause = c.pause;
  services.timings.signaling.connect_timeout = 300ms;
  ConnectionPlan plan;
  plan.upgrade = c.upgrade;
  double_.set_default_plan(plan);
  start();

  if (c.upgrade == Upgrade::Accept) {
    ASSERT_TRUE(double_.wait_message(0, 0));
  } else {
    ASSERT_TRUE(double_.wait([](const Records& r) { return r.upgrades.size() >= 1; }));
    if (c.upgrade == Upgrade::Refuse) std::this_thread::sleep_for(100ms);  // now in the long pause
  }
  EXPECT_TRUE(stop(c.drop_sender)) << "the loop did not return at once";

  const Records before = double_.records();
  // Anything that would make a running loop act: a display change, the
  // service closing the connection, connect time-outs and pauses running out.
  displays->set({display("win-monitor:00000000000000ff", 640, 480)});
  double_.close(0);
  std::this_thread::sleep_for(800ms);
  const Records after = double_.records();
  EXPECT_EQ(after.tcp_accepted, before.tcp_accepted);
  EXPECT_EQ(after.agent_texts(0).size(), before.agent_texts(0).size());
}

INSTANTIATE_TEST_SUITE_P(Stages, ShutdownTest,
                         ::testing::Values(ShutdownCase{"Connecting", Upgrade::Stall, 100ms, false},
                                           ShutdownCase{"Pausing", Upgrade::Refuse, 10s, false},
                                           ShutdownCase{"Connected", Upgrade::Accept, 100ms, false},
                                           ShutdownCase{"SenderDropped", Upgrade::Accept, 100ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::agent
