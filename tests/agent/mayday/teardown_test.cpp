// The session drain and the terminal teardown against fake sessions and
// pipelines that acknowledge late.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/capture/monitor_video.h"
#include "agent/mayday/drain.h"
#include "tests/agent/mayday/fake_io.h"

namespace kelvo::agent::test {
namespace {

using kelvo::test::process_runtime;
using kelvo::test::run;
using std::chrono::milliseconds;

MaydayTimes short_times() {
  MaydayTimes t;
  t.teardown_close_wait = milliseconds(300);
  t.cancelled_close_wait = milliseconds(200);
  t.restore_wait = milliseconds(200);
  t.teardown_retry_pause = milliseconds(50);
  t.poll = milliseconds(5);
  return t;
}

// One monitor pipeline whose acknowledgements the test controls.
struct FakePipeline {
  std::shared_ptr<MonitorVideoState> state = std::make_shared<MonitorVideoState>(0, false);
  std::atomic<uint64_t> requested{0};
  std::atomic<int> requests{0};
  std::vector<RestoreTicket> begin() {
    ++requests;
    return {RestoreTicket{state, ++requested}};
  }
  void ack() { state->restore_acked_epoch.store(requested.load()); }
};

struct Harness {
  std::atomic<int> broadcasts{0};
  std::vector<std::string> receipts;
  FakePipeline pipeline;
  bool with_pipeline = true;
  std::function<awaitable<void>(std::shared_ptr<PeerSession>)> close = [](std::shared_ptr<PeerSession>) -> awaitable<void> {
    co_return;
  };
  DrainServices services() {
    DrainServices s;
    s.end_sessions = [this] { ++broadcasts; };
    s.begin_restore = [this] { return with_pipeline ? pipeline.begin() : std::vector<RestoreTicket>{}; };
    s.close_session = [this](std::shared_ptr<PeerSession> session) { return close(std::move(session)); };
    s.receipt_finish = [this](std::string_view key) { receipts.emplace_back(key); };
    return s;
  }
};

TEST(MaydayTeardown, EmptyReachesTheBarrierAtOnce) {
  Harness h;
  h.with_pipeline = false;
  MaydayCloser closer(process_runtime().get_executor(), h.services(), MaydayAccess::Control);
  LineLog log;
  SessionTable sessions;
  run(mayday_teardown(sessions, closer, log.writer(), short_times()));
  EXPECT_EQ(log.lines, std::vector<std::string>{"TQ_MAYDAY_REVOKED"});
}

TEST(MaydayTeardown, DrainsSessionsWithReceiptsAndCloseTasks) {
  Harness h;
  h.with_pipeline = false;
  std::atomic<int> closed{0};
  h.close = [&closed](std::shared_ptr<PeerSession>) -> awaitable<void> {
    ++closed;
    co_return;
  };
  MaydayCloser closer(process_runtime().get_executor(), h.services(), MaydayAccess::Control);
  SessionTable sessions{{"7c9e6679-7425", nullptr}, {"abc", nullptr}};
  closer.close_all_sessions(sessions);
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(h.broadcasts, 1);
  EXPECT_EQ(h.receipts, (std::vector<std::string>{"7c9e6679", "abc"}));
  EXPECT_TRUE(run(closer.await_close_tasks(milliseconds(2000), milliseconds(5))));
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(closer.close_list()->empty());
}

TEST(MaydayTeardown, PipelineThatAcknowledgesLateGetsAnotherAttempt) {
  Harness h;
  MaydayCloser closer(process_runtime().get_executor(), h.services(), MaydayAccess::Control);
  LineLog log;
  SessionTable sessions{{"s", nullptr}};
  // The first request is acknowledged only after its wait ran out; every later one at once.
  std::atomic<bool> done{false};
  std::thread acker([&] {
    std::this_thread::sleep_for(milliseconds(350));
    while (!done) {
      h.pipeline.ack();
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  run(mayday_teardown(sessions, closer, log.writer(), short_times()));
  done = true;
  acker.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  EXPECT_GE(h.pipeline.requests.load(), 2) << "a new epoch is asked for on the next attempt";
  EXPECT_EQ(log.lines, std::vector<std::string>{"TQ_MAYDAY_REVOKED"});
}

TEST(MaydayTeardown, CloseThatNeverEndsIsCancelled) {
  Harness h;
  h.with_pipeline = false;
  h.close = [](std::shared_ptr<PeerSession>) -> awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);  // throws when cancelled
  };
  MaydayCloser closer(process_runtime().get_executor(), h.services(), MaydayAccess::Control);
  LineLog log;
  SessionTable sessions{{"s", nullptr}};
  const auto start = std::chrono::steady_clock::now();
  run(mayday_teardown(sessions, closer, log.writer(), short_times()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, short_times().teardown_close_wait);
  EXPECT_EQ(log.lines, std::vector<std::string>{"TQ_MAYDAY_REVOKED"});
  EXPECT_TRUE(closer.close_list()->empty());
}

TEST(MaydayTeardown, BridgeOffWritesNothing) {
  Harness h;
  h.with_pipeline = false;
  MaydayCloser closer(process_runtime().get_executor(), h.services(), MaydayAccess::Control);
  LineLog log;
  log.enabled = false;
  SessionTable sessions;
  run(mayday_teardown(sessions, closer, log.writer(), short_times()));
  EXPECT_TRUE(log.lines.empty());
}

TEST(MaydayTeardown, LocalStopAndParentExit) {
  Harness h;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  mayday_local_stop(*stop, h.services());
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(h.broadcasts, 1);
  EXPECT_EQ(h.pipeline.requests, 1);

  auto [shutdown_sender, shutdown] = make_oneshot<std::monostate>();
  auto [commands, queue] = make_async_queue<MaydayControl>();
  auto other = std::make_shared<std::atomic<bool>>(false);
  shutdown_sender.send(std::monostate{});
  run(run_parent_exit_task(std::move(shutdown), std::move(commands), other));
  EXPECT_TRUE(other->load());
  EXPECT_EQ(queue.try_recv(), MaydayControl::Revoke);
  EXPECT_TRUE(queue.is_closed());
}

}  // namespace
}  // namespace kelvo::agent::test
