#include "agent/program/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log_setup.h"
#include "tests/agent/base/signaling/runtime.h"

extern char** environ;

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// The agent's log lines of one test: logging goes to a file (set up once per
// process), read from where the test began.
class LogTail {
 public:
  LogTail() : path_(file()), start_(std::filesystem::exists(path_) ? std::filesystem::file_size(path_) : 0) {}
  std::string text() const {
    log::flush(2s);
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  static std::filesystem::path file() {
    static const std::filesystem::path path = [] {
      static const auto dir =
          std::filesystem::temp_directory_path() / ("kelvo-watchdog-test-" + std::to_string(::getpid()));
      // Registered before logging's own flush at exit, so it runs after it.
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      });
      log::Config config;
      config.filter = log::Filter::parse("tq_agent=debug");
      config.file = dir / "agent.log";
      EXPECT_TRUE(log::configure(std::move(config)).ok());
      return dir / "agent.log";
    }();
    return path;
  }
  std::filesystem::path path_;
  std::uintmax_t start_;
};

// A real process to watch; killed and reaped when the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  ~Child() { kill(); }
  pid_t pid() const { return pid_; }
  // Reaps it once it has ended by itself.
  void wait() {
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The id of a process that has just ended (and been reaped).
pid_t ended_pid() {
  Child c({"true"});
  const pid_t pid = c.pid();
  c.wait();
  return pid;
}

TEST(Watchdog, ParentPidValues) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"42", 42},          {" \t42\r\n", 42}, {"+7", 7},          {"4294967295", 4294967295u},
      {"0", {}},           {"-5", {}},        {"4294967296", {}}, {"++7", {}},
      {"+", {}},           {"", {}},          {"4 2", {}},        {"0x10", {}},
      {"\xC2\xA0" "9", 9},  // U+00A0 is white space
  };
  for (const auto& c : cases) EXPECT_EQ(parse_parent_pid(c.value), c.pid) << c.value;
}

TEST(Watchdog, StaysOffWithoutAUsableParent) {
  const std::string own = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string mode;
    std::optional<std::string> value;
    std::string shown;
  } cases[] = {
      {"run", std::nullopt, "None"},
      {"run", "0", R"(Some("0"))"},
      {"mayday", "-5", R"(Some("-5"))"},
      {"run", "4294967296", R"(Some("4294967296"))"},
      {"run", own, "Some(\"" + own + "\")"},
      {"run", "12\"ab\\", R"(Some("12\"ab\\"))"},
      {"fleet", parent, "Some(\"" + parent + "\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.value.value_or("<unset>"));
    LogTail log;
    ScopedEnv env("TQ_PARENT_PID", c.value);
    EXPECT_FALSE(start_orphan_watchdog(c.mode).has_value());
    const std::string text = log.text();
    EXPECT_NE(text.find("orphan watchdog: off (mode '" + c.mode + "', TQ_PARENT_PID=" + c.shown + ")"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("watching"), std::string::npos);
  }
}

TEST(Watchdog, ShutsDownWhenTheWatchedProcessEndsThenForcesTheEnd) {
  LogTail log;
  Child parent({"sleep", "60"});
  const std::string pid = std::to_string(parent.pid());
  ScopedEnv env("TQ_PARENT_PID", " " + pid + "\n");
  auto forced = std::make_shared<std::promise<void>>();
  WatchdogOptions options{{100ms}, [forced] { forced->set_value(); }, {}};

  std::optional<SignalReceiver> shutdown = start_orphan_watchdog("run", options);
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_FALSE(shutdown->wait_blocking(300ms).has_value());
  EXPECT_FALSE(shutdown->is_settled()) << "no shutdown while the app lives";

  parent.kill();
  EXPECT_TRUE(shutdown->wait_blocking(5s).has_value());
  ASSERT_EQ(forced->get_future().wait_for(5s), std::future_status::ready);

  const std::string text = log.text();
  for (const std::string& line :
       {"orphan watchdog: watching the app, pid " + pid,
        std::string("orphan watchdog: the app that spawned us is gone \u2014 going offline so the next launch "
                    "doesn't fight us for the device id"),
        std::string("orphan watchdog: graceful shutdown did not finish in 100ms \u2014 exiting hard")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(Watchdog, AParentAlreadyGoneMeansShutdownAtOnce) {
  LogTail log;
  const std::string pid = std::to_string(ended_pid());
  ScopedEnv env("TQ_PARENT_PID", pid);
  auto forced = std::make_shared<std::promise<void>>();
  std::optional<SignalReceiver> shutdown = start_orphan_watchdog("mayday", {{50ms}, [forced] { forced->set_value(); }, {}});
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_TRUE(shutdown->wait_blocking(5s).has_value());
  ASSERT_EQ(forced->get_future().wait_for(5s), std::future_status::ready);
  const std::string text = log.text();
  EXPECT_NE(text.find("orphan watchdog: pid " + pid + " could not be opened ("), std::string::npos) << text;
  EXPECT_NE(text.find("orphan watchdog: TQ_PARENT_PID=Some(\"" + pid +
                      "\") names a process that is already gone \u2014 the app died while we were starting"),
            std::string::npos)
      << text;
}

// Only ESRCH means the app is gone; any other failure to open its handle
// falls back to probing the pid, so the agent neither shuts down at start
// nor goes unwatched.
TEST(Watchdog, AHandleErrorOtherThanNoSuchProcessFallsBackToProbingThePid) {
  for (int error : {ENOSYS, EMFILE, ENOMEM}) {
    SCOPED_TRACE(error);
    LogTail log;
    Child parent({"sleep", "60"});
    ScopedEnv env("TQ_PARENT_PID", std::to_string(parent.pid()));
    auto forced = std::make_shared<std::promise<void>>();
    WatchdogOptions options{{100ms, 20ms}, [forced] { forced->set_value(); }, [error](int) {
                              errno = error;
                              return -1;
                            }};
    std::optional<SignalReceiver> shutdown = start_orphan_watchdog("run", options);
    ASSERT_TRUE(shutdown.has_value());
    EXPECT_FALSE(shutdown->wait_blocking(300ms).has_value()) << "shut down while the app lives";
    EXPECT_TRUE(log.has("checking it every 20ms instead")) << log.text();

    parent.kill();
    EXPECT_TRUE(shutdown->wait_blocking(5s).has_value());
    ASSERT_EQ(forced->get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST(Watchdog, WaitOnAHandleTimesOutWhileTheProcessLives) {
  Child parent({"sleep", "60"});
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent.pid(), 0));
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(wait_parent_handle(fd, 50));
  parent.kill();
  EXPECT_TRUE(wait_parent_handle(fd, 5000));
  ::close(fd);
}

TEST(WatchdogDeathTest, TheForcedEndExitsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pid = std::to_string(ended_pid());
  EXPECT_EXIT(
      {
        ::setenv("TQ_PARENT_PID", pid.c_str(), 1);
        WatchdogOptions options;
        options.times.grace = 100ms;
        auto shutdown = start_orphan_watchdog("run", options);
        // A shutdown that never finishes: only the watchdog can end this.
        std::this_thread::sleep_for(30s);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::agent
