// The mayday child itself: started through the fake tq-agent, its bridge
// lines read by the reader thread, unattended access paused and resumed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "app/quick_support/mayday_control.h"
#include "tests/app/quick_support/fake_agent_fixture.h"

namespace kelvo::app {
namespace {

using namespace kelvo::test;
using SuperviseTest = FakeAgentTest;

TEST_F(SuperviseTest, StartShowsTheInvitationAndStopResumesUnattendedAccess) {
  auto child = make_child({live_invite()});
  auto started = start_mayday(*child, "view");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->phase, "starting");
  EXPECT_EQ(started->message, "Creating a private, short-lived support invitation…");
  EXPECT_EQ(started->generation, 1u);
  EXPECT_TRUE(started->resumeUnattended);
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(run_alive_);
  ASSERT_TRUE(phase_is(*child, "ready"));
  EXPECT_NE(log().find("ARGS mayday --url wss://kelvo.test/ws --access view\n"), std::string::npos) << log();
  EXPECT_NE(log().find("ENV TQ_UI_BRIDGE=1\n"), std::string::npos) << log();

  auto again = start_mayday(*child, "view");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Quick Support is already running");

  {
    std::lock_guard guard(child->lock());
    ASSERT_TRUE(stop_mayday(*child, true));
  }
  ASSERT_TRUE(phase_is(*child, "stopped"));
  ASSERT_TRUE(wait_for(*child, [&](const QuickSupportState&) { return starts_ == 1; }));
  EXPECT_TRUE(run_alive_);
  EXPECT_NE(log().find("IN TQ_MAYDAY_REVOKE\n"), std::string::npos);
  const auto s = record(*child);
  EXPECT_TRUE(s.revoked);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.resumeUnattended);
  // Stopping once more after the confirmed revoke answers the status and
  // writes nothing, even while the child is still on its way out.
  std::lock_guard guard(child->lock());
  auto after = stop_mayday(*child, true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, "stopped");
}

TEST_F(SuperviseTest, CrashBeforeRevocationKeepsUnattendedAccessPaused) {
  auto child = make_child({live_invite(), "@sleep 100", "@crash"});
  ASSERT_TRUE(start_mayday(*child, "view"));
  ASSERT_TRUE(phase_is(*child, "error"));
  const auto s = record(*child);
  EXPECT_EQ(s.message, "Quick Support ended before safe revocation was confirmed. Unattended access remains paused.");
  EXPECT_TRUE(s.joinUrl.empty());
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.resumeUnattended);
  EXPECT_EQ(starts_, 0);
  // The output may close a moment before the process can be reaped.
  std::unique_lock guard(child->lock());
  for (int i = 0; i < 500 && mayday_child_running(*child); ++i) {
    guard.unlock();
    std::this_thread::sleep_for(10ms);
    guard.lock();
  }
  EXPECT_FALSE(mayday_child_running(*child));
  auto stop = stop_mayday(*child, true);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "Quick Support is not running");
}

TEST_F(SuperviseTest, UnusableLinesPauseAndTheReaderGoesOn) {
  struct Case {
    const char* name;
    std::string bad;
  };
  for (const Case& c : {Case{"8,193 bytes", "@long 8193"}, Case{"not UTF-8", "@badutf8"},
                        Case{"overlong with CR", "@raw " + std::string(8192, 'y') + "\r\n"}}) {
    SCOPED_TRACE(c.name);
    auto child = make_child({live_invite(), "@wait GO", c.bad, "@wait GO", live_invite(kToken2)}, "answer");
    ASSERT_TRUE(start_mayday(*child, "view"));
    ASSERT_TRUE(phase_is(*child, "ready"));
    std::lock_guard guard(child->lock());
    ASSERT_TRUE(write_mayday_line(*child, "GO"));
    ASSERT_TRUE(phase_is(*child, "error"));
    EXPECT_EQ(record(*child).message, kInvalidInvitationMessage);
    EXPECT_TRUE(record(*child).running);
    ASSERT_TRUE(write_mayday_line(*child, "GO"));
    ASSERT_TRUE(phase_is(*child, "ready"));
    EXPECT_EQ(record(*child).joinUrl, join_url(kToken2));
  }
}

TEST_F(SuperviseTest, LineOfExactlyTheCapIsRead) {
  auto child = make_child({"@long 8192", live_invite()});
  ASSERT_TRUE(start_mayday(*child, "view"));
  ASSERT_TRUE(phase_is(*child, "ready"));
}

TEST_F(SuperviseTest, LastLineWithoutLineEndIsHandledBeforeTheEnd) {
  auto child = make_child({live_invite(), "@raw TQ_MAYDAY_REVOKED", "@exit 0"});
  ASSERT_TRUE(start_mayday(*child, "view"));
  ASSERT_TRUE(phase_is(*child, "stopped"));
  ASSERT_TRUE(wait_for(*child, [&](const QuickSupportState&) { return starts_ == 1; }));
  EXPECT_FALSE(record(*child).running);
  EXPECT_EQ(record(*child).phase, "stopped") << "the end after a confirmed revoke is no error";
}

TEST_F(SuperviseTest, StartRefusals) {
  auto child = make_child({});
  auto bad = start_mayday(*child, "View");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "choose View only or Allow control before creating an invite");
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(run_alive_);

  installing_ = true;
  auto updating = start_mayday(*child, "view");
  ASSERT_FALSE(updating);
  EXPECT_EQ(updating.error().message(), "finish the Kelvo update before starting Quick Support");
  EXPECT_EQ(stops_, 0);
  installing_ = false;

  auto missing = make_child({}, "answer", (dir_->path() / "no-such-agent").string());
  auto failed = start_mayday(*missing, "control");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("couldn't start tq-agent for Quick Support: ", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(starts_, 1) << "the paused run child comes back";
  EXPECT_TRUE(run_alive_);
  EXPECT_EQ(record(*missing).phase, "") << "the record stays as it was";
  EXPECT_EQ(missing->nextGeneration, 1u);
}

// The write end stays with the app alone: another child never holds it, so
// the agent sees the end of its input when the app goes.
TEST_F(SuperviseTest, InputPipeReachesNoOtherChild) {
  auto child = make_child({live_invite()});
  ASSERT_TRUE(start_mayday(*child, "view"));
  struct stat pipe_stat {};
  {
    std::lock_guard guard(child->lock());
    ASSERT_EQ(::fstat(child->stdinPipe.get(), &pipe_stat), 0);
  }
  const std::string name = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
  auto other = platform::ChildProcess::spawn({"sleep", "30"});
  ASSERT_TRUE(other);
  const std::string fds = "/proc/" + std::to_string(other->pid()) + "/fd";
  // Give exec a moment: descriptors close at exec, not at fork.
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    bool held = false;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      held = held || std::filesystem::read_symlink(entry.path(), ec).string() == name;
    }
    if (!held) break;
    std::this_thread::sleep_for(10ms);
    ASSERT_LT(i, 99) << "another child holds the Quick Support input";
  }
  // Closing our end is the end of the agent's input: it revokes.
  {
    std::lock_guard guard(child->lock());
    child->stdinPipe.reset();
  }
  ASSERT_TRUE(phase_is(*child, "stopped"));
  EXPECT_NE(log().find("EOF\n"), std::string::npos);
}

TEST_F(SuperviseTest, StartRightAfterTheOldChildEndedDropsItAndRuns) {
  auto child = make_child({"@exit 0"});
  ASSERT_TRUE(start_mayday(*child, "view"));
  for (int i = 0; i < 500; ++i) {
    std::lock_guard guard(child->lock());
    if (child->process->has_ended()) break;
    std::this_thread::sleep_for(10ms);
  }
  auto again = start_mayday(*child, "control");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->generation, 2u);
  EXPECT_EQ(again->access, "control");
  EXPECT_TRUE(again->resumeUnattended) << "the first start's pause is still remembered";
  EXPECT_EQ(stops_, 2);
}

TEST_F(SuperviseTest, GenerationWrapsToOne) {
  auto child = make_child({});
  child->nextGeneration = std::numeric_limits<std::uint64_t>::max();
  auto started = start_mayday(*child, "view");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->generation, 1u);
}

TEST_F(SuperviseTest, ReaderOfAnOlderChildChangesNothing) {
  auto child = make_child({});
  {
    std::lock_guard guard(child->state->mutex);
    child->state->record.generation = 2;
    child->state->record.access = "view";
    child->state->record.phase = "starting";
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread reader(supervise_mayday, child->state, [this] { ++starts_; }, platform::Fd(fds[0]), 1,
                     child->bridge_context(), 2048, 8192);
  const std::string line = "TQ_MAYDAY_REVOKED\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(record(*child).phase, "starting");
  EXPECT_EQ(starts_, 0);
}

}  // namespace
}  // namespace kelvo::app
