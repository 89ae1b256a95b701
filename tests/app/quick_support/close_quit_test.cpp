// Closing the window and quitting while Quick Support runs: the stop is
// asked for, and the window hides (or the loop ends) only after the revoke.
#include <deque>
#include <mutex>

#include "app/quick_support/close_quit.h"
#include "app/quick_support/mayday_control.h"
#include "tests/app/quick_support/fake_agent_fixture.h"

namespace kelvo::app {
namespace {

using namespace kelvo::test;

class CloseQuitTest : public FakeAgentTest {
 protected:
  // The main thread of these tests: posted work waits here until run().
  std::unique_ptr<QuickSupportCloseQuit> guard(std::shared_ptr<MaydayChild> child) {
    StopWaitWindow window{[this] { calls_.push_back("show"); }, [this] { calls_.push_back("hide"); },
                          [this](const std::string& script) { calls_.push_back(script); },
                          [this] { calls_.push_back("quit"); }};
    return std::make_unique<QuickSupportCloseQuit>(
        std::move(child), window,
        [this](std::function<void()> work) {
          std::lock_guard lock(posted_mutex_);
          posted_.push_back(std::move(work));
          return true;
        },
        10ms);
  }

  // Runs posted work until `done` or the limit.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(posted_mutex_);
        work.swap(posted_);
      }
      for (auto& w : work) w();
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  bool called(const std::string& what) const { return std::find(calls_.begin(), calls_.end(), what) != calls_.end(); }

  std::shared_ptr<MaydayChild> running_child(const std::string& revoke) {
    std::shared_ptr<MaydayChild> child = make_child({live_invite()}, revoke);
    EXPECT_TRUE(app::start_mayday(*child, "view"));
    EXPECT_TRUE(phase_is(*child, "ready"));
    return child;
  }

  std::vector<std::string> calls_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
};

const std::string kStopping = "window.__tqMaydayStoppingForQuit&&window.__tqMaydayStoppingForQuit()";
const std::string kFailed = "window.__tqMaydayStopFailed&&window.__tqMaydayStopFailed()";
const std::string kRetired = "window.__tqMaydayCredentialRetired&&window.__tqMaydayCredentialRetired()";
const std::string kBackground = "window.__tqMainWindowBackground&&window.__tqMainWindowBackground()";

TEST_F(CloseQuitTest, WithoutQuickSupportNothingWaits) {
  std::shared_ptr<MaydayChild> child = make_child({});
  auto g = guard(child);
  EXPECT_FALSE(g->on_close_request());
  EXPECT_TRUE(g->on_quit());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CloseQuitTest, CloseHidesOnlyAfterTheRevokeAndUnattendedAccessComesBack) {
  auto child = running_child("answer");
  auto g = guard(child);
  EXPECT_TRUE(g->on_close_request());
  EXPECT_EQ(calls_, (std::vector<std::string>{"show", kStopping}));
  EXPECT_TRUE(g->hide_after_stop());
  ASSERT_TRUE(run_until([&] { return called("hide"); }));
  EXPECT_EQ(calls_, (std::vector<std::string>{"show", kStopping, kRetired, kBackground, "hide"}));
  EXPECT_FALSE(g->hide_after_stop());
  ASSERT_TRUE(wait_for(*child, [&](const QuickSupportState&) { return starts_ == 1; }));
}

TEST_F(CloseQuitTest, QuitWaitsForTheRevokeAndDropsTheResume) {
  auto child = running_child("answer");
  auto g = guard(child);
  EXPECT_FALSE(g->on_quit());
  EXPECT_TRUE(g->quit_after_stop());
  ASSERT_TRUE(run_until([&] { return called("quit"); }));
  EXPECT_EQ(calls_, (std::vector<std::string>{"show", kStopping, "quit"}));
  EXPECT_EQ(record(*child).phase, "stopped");
  EXPECT_EQ(starts_, 0) << "quitting never restarts unattended access";
}

TEST_F(CloseQuitTest, ChildEndingWithoutRevokeShowsStopFailedAndStays) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "close");
    calls_.clear();
    auto child = running_child("die");
    auto g = guard(child);
    if (quit) {
      EXPECT_FALSE(g->on_quit());
    } else {
      EXPECT_TRUE(g->on_close_request());
    }
    ASSERT_TRUE(run_until([&] { return called(kFailed); }));
    EXPECT_EQ(calls_, (std::vector<std::string>{"show", kStopping, "show", kFailed}));
    EXPECT_FALSE(g->hide_after_stop());
    EXPECT_FALSE(g->quit_after_stop());
    EXPECT_EQ(record(*child).phase, "error");
  }
}

TEST_F(CloseQuitTest, QuitDuringAPendingCloseStaysAQuitAndWritesOnce) {
  auto child = running_child("ignore");
  auto g = guard(child);
  EXPECT_TRUE(g->on_close_request());
  EXPECT_FALSE(g->on_quit());
  EXPECT_TRUE(g->on_close_request());
  EXPECT_TRUE(g->quit_after_stop());
  EXPECT_FALSE(g->hide_after_stop());
  run_until([] { return false; }, 100ms);
  EXPECT_FALSE(called("quit"));
  EXPECT_FALSE(called("hide"));
  std::ifstream in(log_path());
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(log.find("IN TQ_MAYDAY_REVOKE\n"), log.rfind("IN TQ_MAYDAY_REVOKE\n")) << log;
}

TEST_F(CloseQuitTest, StopThatCannotBeWrittenShowsStopFailed) {
  // "ignore": the closed input must not end the child with a revoke of its
  // own before the guard tries to write one.
  std::shared_ptr<MaydayChild> child = make_child({live_invite()}, "ignore");
  ASSERT_TRUE(app::start_mayday(*child, "view"));
  ASSERT_TRUE(phase_is(*child, "ready"));
  {
    std::lock_guard lock(child->lock());
    child->stdinPipe.reset();
  }
  auto g = guard(child);
  EXPECT_FALSE(g->on_quit());
  EXPECT_EQ(calls_, (std::vector<std::string>{"show", kFailed}));
  EXPECT_FALSE(g->quit_after_stop());
  EXPECT_EQ(record(*child).message, "the Quick Support control channel is unavailable");
}

}  // namespace
}  // namespace kelvo::app
