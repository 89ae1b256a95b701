#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/program/admission.h"
#include "agent/program/approvals.h"
#include "common/asio.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/common/process_counts.h"
#include "tests/agent/program/online/test_support.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

class RecordingFleet final : public FleetServices {
 public:
  nlohmann::json rpc_dispatch(const std::string&, const nlohmann::json&) override { return {{"error", "no"}}; }
  awaitable<nlohmann::json> power_side_effect(std::string, nlohmann::json, const SessionTable&, std::string) override {
    co_return nlohmann::json{{"error", "no"}};
  }
  awaitable<nlohmann::json> update_side_effect(std::string, nlohmann::json) override {
    co_return nlohmann::json{{"error", "no"}};
  }
  void run_power_action(std::string_view action) override { actions.emplace_back(action); }
  void receipt_begin(std::string_view id) override { begun.emplace_back(id); }
  void receipt_finish(std::string_view id) override {
    // The paragraph is written under a file lock: never on the runtime.
    if (runtime && runtime->get_executor().running_in_this_thread()) ++finished_on_runtime;
    receipts.emplace_back(id);
  }
  std::vector<std::string> actions, receipts, begun;
  asio::io_context* runtime = nullptr;
  int finished_on_runtime = 0;
};

// Hooks with every outside effect recorded.
struct Harness {
  asio::io_context io;
  SessionTable sessions;
  std::shared_ptr<PendingApprovals> pending = std::make_shared<PendingApprovals>();
  ApprovalState approval{false};
  std::shared_ptr<RecordingFleet> fleet = std::make_shared<RecordingFleet>();
  std::vector<std::string> byes, bridge, started;
  std::vector<uint64_t> dropped, requested_monitors;
  std::vector<std::shared_ptr<PeerSession>> closed;
  std::vector<std::string> display_ids{"DP-1", "HDMI-2"};
  int restores = 0;
  std::vector<CapabilitySet> granted;
  std::function<void()> during_start;
  bool start_fails = false;
  bool has_video = true;
  std::shared_ptr<SessionHooks> hooks;

  // `real_start` leaves the agent's own session start in place of the fake.
  explicit Harness(std::chrono::milliseconds approval_wait = 150ms, bool real_start = false) {
    fleet->runtime = &io;
    AdmissionServices s;
    if (!real_start) s.start = [this](std::string session, CapabilitySet caps, nlohmann::json, SignalingWriter, std::string mode,
                     uint64_t, PeerStartOptions options) -> awaitable<Result<std::shared_ptr<PeerSession>>> {
      started.push_back(session);
      granted.push_back(caps);
      if (options.receipt_begin) options.receipt_begin(session);
      if (during_start) during_start();
      if (start_fails) co_return make_error("no peer for you");
      auto made = std::make_shared<PeerSession>();
      made->has_video = mode != "files";
      co_return made;
    };
    s.send_bye = [this](SignalingWriter, std::string session) -> awaitable<void> {
      byes.push_back(session);
      co_return;
    };
    s.bridge_line = [this](std::string_view line) { bridge.emplace_back(line); };
    s.display_ids = [this] { return display_ids; };
    s.set_requested_resolution = [this](uint64_t monitor, uint32_t, uint32_t) { requested_monitors.push_back(monitor); };
    s.drop_preconnect_size = [this](uint64_t monitor) { dropped.push_back(monitor); };
    s.begin_display_restore = [this] { ++restores; };
    s.close_session = [this](std::shared_ptr<PeerSession> session) -> awaitable<void> {
      closed.push_back(std::move(session));
      co_return;
    };
    s.times.approval_wait = approval_wait;
    hooks = make_session_hooks(std::move(s));
  }

  MessageContext context() {
    return MessageContext{SignalingWriter{}, sessions, pending, approval, fleet, hooks, io.get_executor()};
  }

  void run(ServerMessage message) {
    auto task = [](Harness* h, ServerMessage m) -> awaitable<void> {
      auto ctx = h->context();
      co_await handle_server_message(std::move(m), ctx);
    };
    asio::co_spawn(io, task(this, std::move(message)), asio::detached);
    io.run();
    io.restart();
  }

  // Answers the approval request once its bridge line is out.
  void answer_approval(std::string session, std::optional<bool> decision) {
    auto task = [](Harness* h, std::string session, std::optional<bool> decision) -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (h->bridge.empty()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (decision) (void)co_await h->pending->decide(session, *decision);
    };
    asio::co_spawn(io, task(this, std::move(session), decision), asio::detached);
  }
};

Incoming incoming(std::string session, std::string mode, nlohmann::json capabilities) {
  Incoming m;
  m.session = std::move(session);
  m.mode = std::move(mode);
  m.capabilities = std::move(capabilities);
  return m;
}

TEST(Admission, RefusalsSendByeWithTheirWarning) {
  struct Case {
    const char* what;
    Incoming message;
    const char* line;
  };
  Incoming unknown_display = incoming("s-display", "full", nlohmann::json::array({"view", "unattended"}));
  unknown_display.monitor = 0;
  unknown_display.monitor_id = "DP-9";
  std::vector<Case> cases = {
      {"files capability, full mode", incoming("s-caps", "full", nlohmann::json::array({"files", "unattended"})),
       "session s-caps: refusing full session outside its granted capabilities"},
      {"view capability, files mode", incoming("s-files", "files", nlohmann::json::array({"view", "unattended"})),
       "session s-files: refusing files session outside its granted capabilities"},
      {"display not in the inventory", unknown_display,
       "session s-display: exact display identity DP-9 is not present; refusing index fallback"},
  };
  for (auto& c : cases) {
    Harness h;
    test_support::LogCapture log;
    std::string session = c.message.session;
    h.run(c.message);
    EXPECT_EQ(h.byes, std::vector<std::string>{session}) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    EXPECT_TRUE(h.started.empty()) << c.what;
    EXPECT_TRUE(h.bridge.empty()) << c.what;
    EXPECT_TRUE(h.sessions.empty()) << c.what;
  }
}

TEST(Admission, EmptyInventoryRefusesEveryDisplayIdentity) {
  Harness h;
  h.display_ids.clear();
  auto m = incoming("s1", "full", nlohmann::json::array({"view", "unattended"}));
  m.monitor_id = "DP-1";
  h.run(m);
  EXPECT_EQ(h.byes.size(), 1u);
}

TEST(Admission, DisplayIdentityPicksTheInventoryIndex) {
  Harness h;
  auto m = incoming("s1", "full", nlohmann::json::array({"view", "unattended"}));
  m.monitor = 0;
  m.monitor_id = "HDMI-2";
  h.run(m);
  EXPECT_TRUE(h.byes.empty());
  EXPECT_EQ(h.requested_monitors, std::vector<uint64_t>{1});
  EXPECT_EQ(h.sessions.count("s1"), 1u);
}

TEST(Admission, UnsafeSessionIdsAreRefusedBeforeAnyBridgeLine) {
  for (std::string id : {std::string("a\nTQ_APPROVE a"), std::string("   "), std::string(), std::string(129, 'x')}) {
    Harness h;
    test_support::LogCapture log;
    // Would need approval: the refusal must come before the bridge line.
    h.run(incoming(id, "full", nlohmann::json::array({"view"})));
    EXPECT_EQ(h.byes, std::vector<std::string>{id});
    EXPECT_TRUE(h.bridge.empty());
    EXPECT_TRUE(h.started.empty());
    EXPECT_TRUE(log.contains("refusing an incoming session with an unsafe session id"));
  }
}

TEST(Admission, ApprovalDecidesWhetherTheSessionStarts) {
  struct Case {
    const char* what;
    std::optional<bool> decision;  // nullopt: nobody answers
    bool admitted;
  } cases[] = {{"approved", true, true}, {"denied", false, false}, {"no answer before the deadline", {}, false}};
  for (const auto& c : cases) {
    Harness h;
    test_support::LogCapture log;
    h.answer_approval("s-ask", c.decision);
    // "files" alone does not carry "unattended": approval is needed.
    h.run(incoming("s-ask", "files", nlohmann::json::array({"files"})));
    EXPECT_EQ(h.bridge, std::vector<std::string>{"TQ_APPROVAL_REQUEST s-ask"}) << c.what;
    EXPECT_EQ(h.sessions.count("s-ask"), c.admitted ? 1u : 0u) << c.what;
    if (c.admitted) {
      EXPECT_TRUE(h.byes.empty()) << c.what;
    } else {
      EXPECT_EQ(h.byes, std::vector<std::string>{"s-ask"}) << c.what;
      EXPECT_EQ(h.dropped, std::vector<uint64_t>{0}) << c.what;
      EXPECT_TRUE(log.contains("session s-ask: connection not approved")) << c.what;
    }
    // The entry is gone whatever the outcome: a late answer finds nothing.
    bool late = true;
    auto probe = [](Harness* h, bool* late) -> awaitable<void> { *late = co_await h->pending->decide("s-ask", true); };
    asio::co_spawn(h.io, probe(&h, &late), asio::detached);
    h.io.run();
    EXPECT_FALSE(late) << c.what;
  }
}

// The loop stopping while a session waits for the user: the wait ends at
// once, as "not approved", and nothing more goes to the service.
TEST(Admission, AStopDuringTheApprovalWaitEndsItAtOnceAsNotApproved) {
  Harness h(30s);
  asio::cancellation_signal stop;
  bool finished = false;
  auto task = [](Harness* h, ServerMessage m, bool* finished) -> awaitable<void> {
    // As the online loop runs its pump: a cancellation shows in the steps, not as an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ctx = h->context();
    co_await handle_server_message(std::move(m), ctx);
    *finished = true;
  };
  ServerMessage ask = incoming("s-ask", "files", nlohmann::json::array({"files"}));
  asio::co_spawn(h.io, task(&h, std::move(ask), &finished),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  for (int i = 0; i < 1000 && h.bridge.empty(); ++i) h.io.run_one_for(10ms);
  ASSERT_EQ(h.bridge, std::vector<std::string>{"TQ_APPROVAL_REQUEST s-ask"});

  stop.emit(asio::cancellation_type::terminal);
  const auto began = std::chrono::steady_clock::now();
  h.io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the wait ignored the stop";
  EXPECT_EQ(h.sessions.count("s-ask"), 0u);
  EXPECT_TRUE(h.started.empty());
  EXPECT_TRUE(h.byes.empty());
  h.io.restart();
  bool late = true;
  auto probe = [](Harness* h, bool* late) -> awaitable<void> { *late = co_await h->pending->decide("s-ask", true); };
  asio::co_spawn(h.io, probe(&h, &late), asio::detached);
  h.io.run();
  EXPECT_FALSE(late) << "the waiting entry outlived the stop";
}

// The approval wait completes on the runtime that awaits it: no thread of
// Asio's own starts for it, and a runtime destroyed while it waits takes the
// wait and its task with it, so a later decision touches nothing that is gone.
TEST(Admission, TheApprovalWaitStaysWithItsRuntime) {
  Harness h(1h);
  const std::size_t threads = test_support::thread_count();
  h.answer_approval("s-ask", true);
  h.run(incoming("s-ask", "files", nlohmann::json::array({"files"})));
  ASSERT_EQ(h.sessions.count("s-ask"), 1u);
  EXPECT_EQ(test_support::thread_count(), threads) << "threads outside the runtime started for the wait";

  {
    asio::io_context doomed;
    auto task = [](Harness* h, ServerMessage m) -> awaitable<void> {
      auto ctx = h->context();
      co_await handle_server_message(std::move(m), ctx);
    };
    asio::co_spawn(doomed, task(&h, incoming("s-late", "files", nlohmann::json::array({"files"}))), asio::detached);
    for (int i = 0; i < 1000 && h.bridge.size() < 2; ++i) doomed.run_one_for(10ms);
    ASSERT_EQ(h.bridge.back(), "TQ_APPROVAL_REQUEST s-late");
    doomed.poll();
    ASSERT_GT(h.pending.use_count(), 1);  // the waiting task holds the table
  }
  EXPECT_EQ(h.pending.use_count(), 1) << "the wait kept its task past its runtime";
  bool found = false;
  auto decide = [](Harness* h, bool* found) -> awaitable<void> { *found = co_await h->pending->decide("s-late", true); };
  h.io.restart();
  asio::co_spawn(h.io, decide(&h, &found), asio::detached);
  h.io.run();
  EXPECT_TRUE(found);
  EXPECT_EQ(h.sessions.count("s-late"), 0u);
}

TEST(Admission, ApprovalRequiredByStateOrMessage) {
  Harness h;
  h.approval.approval_required = true;
  h.answer_approval("s1", false);
  h.run(incoming("s1", "full", nlohmann::json::array({"view", "unattended"})));
  EXPECT_EQ(h.byes.size(), 1u);

  Harness h2;
  auto m = incoming("s2", "full", nlohmann::json::array({"view", "unattended"}));
  m.require_approval = true;
  h2.answer_approval("s2", false);
  h2.run(m);
  EXPECT_EQ(h2.bridge.size(), 1u);
  EXPECT_EQ(h2.byes.size(), 1u);

  Harness h3;  // nothing asks for approval
  h3.run(incoming("s3", "full", nlohmann::json::array({"view", "unattended"})));
  EXPECT_TRUE(h3.bridge.empty());
  EXPECT_EQ(h3.sessions.count("s3"), 1u);
}

TEST(Admission, FailedStartSendsNoByeAndWithdrawsTheSize) {
  Harness h;
  h.start_fails = true;
  test_support::LogCapture log;
  auto m = incoming("s1", "full", nlohmann::json::array({"view", "unattended"}));
  m.monitor = 1;
  h.run(m);
  EXPECT_TRUE(h.byes.empty());
  EXPECT_EQ(h.dropped, std::vector<uint64_t>{1});
  EXPECT_TRUE(h.sessions.empty());
  EXPECT_TRUE(log.contains("failed to start session: no peer for you"));
}

// The service's ICE server URLs reach the log clipped, however long.
TEST(Admission, AHugeIceServerUrlIsLoggedClipped) {
  Harness h(150ms, /*real_start=*/true);
  test_support::LogCapture log;
  auto m = incoming("s1", "files", nlohmann::json::array({"files", "unattended"}));
  m.ice_servers = nlohmann::json::array({{{"urls", std::string(1024 * 1024, 'x')}}});
  h.run(m);
  EXPECT_TRUE(h.sessions.empty());
  const std::string written = log.text();
  EXPECT_TRUE(log.contains("failed to start session: ICE server URL \"" + std::string(256, 'x') +
                           "\u2026 (1048576 bytes)\" has no scheme\n"))
      << written.substr(0, 2000);
  EXPECT_LT(written.size(), 4096u);
}

TEST(Admission, ReplacedSessionIsClosed) {
  Harness h;
  h.run(incoming("same", "full", nlohmann::json::array({"view", "unattended"})));
  auto first = h.sessions.at("same");
  h.run(incoming("same", "full", nlohmann::json::array({"view", "unattended"})));
  ASSERT_EQ(h.closed.size(), 1u);
  EXPECT_EQ(h.closed[0], first);
  EXPECT_NE(h.sessions.at("same"), first);
}

TEST(PeerGone, LocksOnlyWhenTheLastScreenSessionLeaves) {
  testing::ScopedEnv lock("TQ_LOCK_ON_DISCONNECT", "1");
  Harness h;
  h.run(incoming("screen-1", "full", nlohmann::json::array({"view", "unattended"})));
  h.run(incoming("screen-2", "full", nlohmann::json::array({"view", "unattended"})));
  h.run(incoming("files-1", "files", nlohmann::json::array({"files", "unattended"})));
  h.run(PeerGone{"screen-1", std::nullopt});
  EXPECT_TRUE(h.fleet->actions.empty());
  h.run(PeerGone{"screen-2", std::nullopt});
  EXPECT_EQ(h.fleet->actions, std::vector<std::string>{"lock"});
  h.run(PeerGone{"files-1", std::nullopt});
  EXPECT_EQ(h.fleet->actions.size(), 1u);
  EXPECT_EQ(h.closed.size(), 3u);
  EXPECT_EQ(h.restores, 1);

  // Unknown session: receipt still finished, restore begun, nothing closed.
  h.run(PeerGone{"nobody-here", std::nullopt});
  EXPECT_EQ(h.fleet->receipts.back(), "nobody-h");
  EXPECT_EQ(h.restores, 2);
  EXPECT_EQ(h.closed.size(), 3u);
  EXPECT_EQ(h.fleet->finished_on_runtime, 0);
}

// Ids from the service reach the log clipped: a 1 MiB id once made a 1 MiB
// log line (twice over, with standard output).
TEST(ServiceIds, AreLoggedAtABoundedLength) {
  const std::string huge(1 << 20, 'i');
  const ServerMessage messages[] = {
      PeerGone{huge, std::nullopt},
      Rpc{{.id = huge, .op = "stats", .args = nullptr}},
      Registered{.device_id = huge},
  };
  for (const auto& message : messages) {
    Harness h;
    test_support::LogCapture log;
    h.run(message);
    const std::string text = log.text();
    EXPECT_GT(text.size(), 0u);
    EXPECT_LT(text.size(), 4096u) << text.substr(0, 300);
    EXPECT_EQ(log.count("\u2026 (1048576 bytes)"), 1u) << text.substr(0, 300);
  }
}

// The MAYDAY side as admission sees it: which (capabilities, scopes, access)
// it accepts, and every stop of all sessions.
class FakeMayday final : public MaydayServices {
 public:
  bool scopes_match_access(const std::optional<nlohmann::json>& capabilities,
                           const std::optional<nlohmann::json>& scopes, MaydayAccess access) override {
    asked.push_back(access);
    return capabilities == scopes && (access == MaydayAccess::Control ? allow_control : allow_view);
  }
  void close_all_sessions(SessionTable& sessions, MaydayCloseList&) override {
    drained.push_back(sessions.size());
    sessions.clear();
  }
  bool allow_control = false, allow_view = false;
  std::vector<MaydayAccess> asked;
  std::vector<size_t> drained;
};

struct MaydayHarness : Harness {
  std::shared_ptr<FakeMayday> mayday = std::make_shared<FakeMayday>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MaydayCloseList> close_list = std::make_shared<MaydayCloseList>();
  bool with_services = true, with_close_list = true;

  void run_mayday(ServerMessage message) {
    auto task = [](MaydayHarness* h, ServerMessage m) -> awaitable<void> {
      auto ctx = h->context();
      ctx.mayday = true;
      ctx.mayday_stop = h->stop;
      if (h->with_services) ctx.mayday_services = h->mayday;
      if (h->with_close_list) ctx.mayday_close_list = h->close_list;
      co_await handle_server_message(std::move(m), ctx);
    };
    asio::co_spawn(io, task(this, std::move(message)), asio::detached);
    io.run();
    io.restart();
  }
};

Incoming mayday_incoming(std::string session, nlohmann::json scopes) {
  Incoming m = incoming(std::move(session), "full", scopes);
  m.scopes = std::move(scopes);
  return m;
}

TEST(MaydayAdmission, AuthorityDecidesBeforeAnythingStarts) {
  struct Case {
    const char* what;
    bool services, allow_control, allow_view;
    bool admitted;
    std::vector<MaydayAccess> asked;
  } cases[] = {
      {"control allowed", true, true, false, true, {MaydayAccess::Control}},
      {"view allowed after control refused", true, false, true, true, {MaydayAccess::Control, MaydayAccess::View}},
      {"neither", true, false, false, false, {MaydayAccess::Control, MaydayAccess::View}},
      {"no MAYDAY services to ask", false, true, true, false, {}},
  };
  for (const auto& c : cases) {
    MaydayHarness h;
    test_support::LogCapture log;
    h.with_services = c.services;
    h.mayday->allow_control = c.allow_control;
    h.mayday->allow_view = c.allow_view;
    // Needs approval in run mode: MAYDAY never asks for it here.
    h.approval.approval_required = true;
    h.run_mayday(mayday_incoming("m-1", nlohmann::json::array({"view", "control"})));
    EXPECT_EQ(h.mayday->asked, c.asked) << c.what;
    EXPECT_TRUE(h.bridge.empty()) << c.what;
    EXPECT_EQ(h.sessions.count("m-1"), c.admitted ? 1u : 0u) << c.what;
    if (c.admitted) {
      EXPECT_TRUE(h.byes.empty()) << c.what;
      // MAYDAY sessions take their capabilities from the scopes.
      ASSERT_EQ(h.granted.size(), 1u) << c.what;
      EXPECT_TRUE(h.granted[0].view && h.granted[0].control) << c.what;
      EXPECT_FALSE(h.granted[0].files) << c.what;
    } else {
      EXPECT_EQ(h.byes, std::vector<std::string>{"m-1"}) << c.what;
      EXPECT_TRUE(h.started.empty()) << c.what;
      EXPECT_TRUE(log.contains("session m-1: refusing MAYDAY authority outside view/control")) << c.what;
      EXPECT_TRUE(h.requested_monitors.empty()) << c.what;
    }
  }
}

TEST(MaydayAdmission, LocalStopBeforeTheSessionRefusesIt) {
  MaydayHarness h;
  h.mayday->allow_control = true;
  h.stop->store(true);
  test_support::LogCapture log;
  h.run_mayday(mayday_incoming("m-2", nlohmann::json::array({"view"})));
  EXPECT_EQ(h.byes, std::vector<std::string>{"m-2"});
  EXPECT_TRUE(h.mayday->asked.empty());
  EXPECT_TRUE(h.started.empty());
  EXPECT_TRUE(log.contains("session m-2: refusing Incoming after local MAYDAY Stop"));
}

TEST(MaydayAdmission, StopWhileBuildingEndsEverySessionThenSaysBye) {
  for (bool with_close_list : {true, false}) {
    MaydayHarness h;
    h.mayday->allow_control = true;
    h.with_close_list = with_close_list;
    h.run_mayday(mayday_incoming("m-old", nlohmann::json::array({"view"})));
    ASSERT_EQ(h.sessions.size(), 1u);
    h.during_start = [&h] { h.stop->store(true); };
    h.run_mayday(mayday_incoming("m-new", nlohmann::json::array({"view"})));
    EXPECT_EQ(h.byes, std::vector<std::string>{"m-new"}) << with_close_list;
    if (with_close_list) {
      // Both sessions were in the table when everything was stopped.
      EXPECT_EQ(h.mayday->drained, std::vector<size_t>{2});
      EXPECT_TRUE(h.sessions.empty());
      EXPECT_EQ(h.restores, 0);
    } else {
      EXPECT_TRUE(h.mayday->drained.empty());
      EXPECT_EQ(h.restores, 1);
    }
  }
}

TEST(MaydayAdmission, PeerGoneCloseGoesIntoTheCloseList) {
  MaydayHarness h;
  h.mayday->allow_control = true;
  h.run_mayday(mayday_incoming("m-3", nlohmann::json::array({"view"})));
  h.run_mayday(PeerGone{"m-3", std::nullopt});
  ASSERT_EQ(h.close_list->size(), 1u);
  EXPECT_EQ(h.closed.size(), 1u);
  // The handle settles once the close task has ended.
  EXPECT_TRUE(h.close_list->front().is_settled());
}

TEST(Admission, ReceiptBeginsWithTheSessionStart) {
  Harness h;
  h.run(incoming("s-receipt", "full", nlohmann::json::array({"view", "unattended"})));
  EXPECT_EQ(h.fleet->begun, std::vector<std::string>{"s-receipt"});
}

TEST(DisplayIdListed, ExactIdsOnly) {
  std::vector<std::string> ids{"DP-1", "eDP:1_~x"};
  EXPECT_EQ(display_id_listed(3, std::nullopt, ids), std::make_pair(true, uint64_t{3}));
  EXPECT_EQ(display_id_listed(0, "eDP:1_~x", ids), std::make_pair(true, uint64_t{1}));
  EXPECT_FALSE(display_id_listed(0, "dp-1", ids).first);
  EXPECT_FALSE(display_id_listed(0, "DP 1", ids).first);
  EXPECT_FALSE(display_id_listed(0, "", {""}).first);
  EXPECT_FALSE(display_id_listed(0, "DP-1", {}).first);
}

}  // namespace
}  // namespace kelvo::agent
