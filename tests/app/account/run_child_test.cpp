// The run child played by the fake agent, its output reader, the agent's
// path and environment, and the account commands around them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/account/account.h"
#include "app/account/account_handlers.h"
#include "app/agent_child/agent_command.h"
#include "app/agent_child/run_child.h"
#include "tests/app/account/account_fixture.h"

namespace kelvo::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(AgentCommand, FoundBesideTheAppElseOnPath) {
  test_support::ScratchDir dir;
  EXPECT_EQ(agent_executable_path(dir.path() / "kelvo-app"), "tq-agent");
  std::ofstream(dir.path() / "tq-agent") << "";
  EXPECT_EQ(agent_executable_path(dir.path() / "kelvo-app"), dir.path() / "tq-agent");
  EXPECT_EQ(agent_executable_path(""), "tq-agent");
}

TEST(AgentCommand, EnvironmentIsOursWithTheAppsThreeVariables) {
  ::setenv("TQ_APP_VERSION", "stale", 1);
  ::setenv("KELVO_SOME_SETTING", "kept", 1);
  const auto env = agent_child_env();
  ::unsetenv("TQ_APP_VERSION");
  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  EXPECT_EQ(count("TQ_APP_VERSION=0.14.28"), 1);
  EXPECT_EQ(count("TQ_APP_VERSION=stale"), 0);
  EXPECT_EQ(count("TQ_APP_BUILD=202609070144"), 1);
  EXPECT_EQ(count("TQ_PARENT_PID=" + std::to_string(::getpid())), 1);
  EXPECT_EQ(count("KELVO_SOME_SETTING=kept"), 1);
  ::unsetenv("KELVO_SOME_SETTING");
}

TEST(AgentOutput, OnlyWholeTagLinesCount) {
  int removed = 0, updates = 0;
  std::vector<std::string> errors;
  AgentOutputHandlers h{[&] { ++removed; },
                        [&] {
                          ++updates;
                          return updates != 2;  // the second one cannot be routed
                        },
                        [&](const std::string& e) { errors.push_back(e); }};
  AgentLineSplitter split;
  std::vector<std::string> lines = split.feed("2026 INFO tq_agent: got TQ_ENROLL_REQUIRED from x\nTQ_UPD");
  for (const auto& l : split.feed("ATE_NOW\r\nTQ_ENROLL_REQUIRED\n xTQ_UPDATE_NOW\nTQ_UPDATE_NOW")) lines.push_back(l);
  for (const auto& l : split.finish()) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"2026 INFO tq_agent: got TQ_ENROLL_REQUIRED from x", "TQ_UPDATE_NOW",
                                             "TQ_ENROLL_REQUIRED", " xTQ_UPDATE_NOW", "TQ_UPDATE_NOW"}));
  for (const auto& l : lines) EXPECT_TRUE(handle_agent_line(l, h));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Kelvo: this PC is no longer registered on the account. Reopen Kelvo and sign in again.",
                        "Kelvo: couldn't route the requested update safely"}));
  errors.clear();
  EXPECT_TRUE(handle_agent_line("TQ_UPDATE_NOW", {nullptr, nullptr, h.error_line}));
  EXPECT_EQ(errors, std::vector<std::string>{"Kelvo: couldn't route the requested update safely"});
}

TEST(AgentOutput, InvalidUtf8EndsTheReaderAndLongLinesStayBounded) {
  ::signal(SIGPIPE, SIG_IGN);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  int removed = 0;
  const std::string bytes = std::string(100000, 'x') + "\nTQ_ENROLL_REQUIRED\nbad \xff\nTQ_ENROLL_REQUIRED\n";
  std::thread writer([&] {
    // The reader stops early, so the rest of the write may meet a closed pipe.
    (void)!::write(pipefd[1], bytes.data(), bytes.size());
    ::close(pipefd[1]);
  });
  read_agent_output(pipefd[0], -1, {[&] { ++removed; }, nullptr, [](const std::string&) {}});
  ::close(pipefd[0]);
  writer.join();
  EXPECT_EQ(removed, 1) << "the line after the invalid one is never seen";
}

class RunChild : public ::testing::Test {
 protected:
  RunChild() {
    config.command = {fake_agent_binary(), agent_child_env()};
    config.command.env.push_back("KELVO_FAKE_AGENT=" + (agent.dir() / "plan.json").string());
    config.command.env.push_back("KELVO_FAKE_AGENT_LOG=" + (agent.dir() / "starts.log").string());
    config.on_update_now = [this] {
      ++updates;
      return true;
    };
    config.error_line = [this](const std::string& e) {
      std::lock_guard lock(mu);
      errors.push_back(e);
    };
  }
  FakeAgent agent;
  RunChildConfig config;
  std::atomic<int> updates{0};
  std::mutex mu;
  std::vector<std::string> errors;
};

TEST_F(RunChild, OneChildThatStopReallyEnds) {
  agent.plan({{"run", {{"stdout", "2026 INFO tq_agent: online\n"}}}});
  UnattendedAccess ua(config);
  EXPECT_FALSE(ua.alive());
  ASSERT_TRUE(ua.start());
  ASSERT_TRUE(ua.start());
  ASSERT_TRUE(ua.start());
  EXPECT_TRUE(ua.alive());
  ASSERT_TRUE(eventually([&] { return agent.starts().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  const auto starts = agent.starts();
  ASSERT_EQ(starts.size(), 1u) << "startAgent again does not start a second child";
  EXPECT_EQ(starts[0]["argv"], (json{fake_agent_binary(), "run"}));
  EXPECT_EQ(starts[0]["env"]["TQ_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(starts[0]["env"]["TQ_APP_VERSION"], "0.14.28");
  EXPECT_EQ(starts[0]["env"]["TQ_APP_BUILD"], "202609070144");
  EXPECT_EQ(starts[0]["stdin"], "");

  const pid_t pid = ua.pid();
  EXPECT_TRUE(ua.stop()) << "a running child was stopped";
  EXPECT_FALSE(ua.alive());
  EXPECT_EQ(ua.pid(), -1);
  EXPECT_TRUE(process_gone(pid)) << "stopped and reaped";
  EXPECT_FALSE(ua.stop()) << "nothing recorded: nothing stopped, and no failure";
}

// Stop asks the agent to end first (it writes its live sessions' receipts
// then), and kills it only when it does not end within the grace.
TEST_F(RunChild, StopTerminatesFirstAndKillsWhatStays) {
  const auto marker = agent.dir() / "terminated";
  struct Case {
    const char* what;
    json run;
    bool ends_by_itself;
  };
  const Case cases[] = {
      {"ends on SIGTERM", {{"stdout", "online\n"}, {"term_marker", marker.string()}}, true},
      {"ignores SIGTERM", {{"stdout", "online\n"}, {"term", "ignore"}}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    agent.plan({{"run", c.run}});
    // Long enough that only a kill can end an agent that ignores SIGTERM
    // sooner; short enough for the test.
    config.stop_grace = c.ends_by_itself ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(300);
    UnattendedAccess ua(config);
    const auto before = agent.starts().size();
    ASSERT_TRUE(ua.start()) << c.what;
    // The fake sets its SIGTERM handling before it logs its start.
    ASSERT_TRUE(eventually([&] { return agent.starts().size() > before; })) << c.what;
    const pid_t pid = ua.pid();
    EXPECT_TRUE(ua.stop()) << c.what;
    EXPECT_TRUE(process_gone(pid)) << c.what;
    EXPECT_FALSE(ua.alive()) << c.what;
    EXPECT_EQ(std::filesystem::exists(marker), c.ends_by_itself) << c.what;
  }
}

TEST_F(RunChild, ExitedChildIsReportedAndReplaced) {
  agent.plan({{"run", {{"stdout", "TQ_UPDATE_NOW\n"}, {"exit", 3}}}});
  UnattendedAccess ua(config);
  ASSERT_TRUE(ua.start());
  ASSERT_TRUE(eventually([&] { return !ua.alive(); }));
  EXPECT_TRUE(eventually([&] { return updates == 1; })) << "its last line is still read";
  EXPECT_FALSE(ua.stop()) << "a child that ended by itself was not running to be stopped";
  agent.plan({{"run", json::object()}});
  ASSERT_TRUE(ua.start());
  EXPECT_TRUE(ua.alive());
  ASSERT_TRUE(eventually([&] { return agent.starts().size() == 2; }));
  ua.stop();
}

TEST_F(RunChild, RemovalFlagHoldsUntilANewChildStarts) {
  agent.plan({{"run", {{"stdout", "TQ_ENROLL_REQUIRED\n"}}}});
  UnattendedAccess ua(config);
  ASSERT_TRUE(ua.start());
  ASSERT_TRUE(eventually([&] { return ua.removed_from_account(); }));
  EXPECT_TRUE(ua.alive()) << "the child goes on running";
  ASSERT_TRUE(ua.start());
  EXPECT_TRUE(ua.removed_from_account()) << "a start that finds the child running changes nothing";
  ua.stop();
  agent.plan({{"run", json::object()}});
  ASSERT_TRUE(ua.start());
  EXPECT_FALSE(ua.removed_from_account());
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Kelvo: this PC is no longer registered on the account. Reopen Kelvo and sign in again."});
}

TEST_F(RunChild, StartFailureKeepsTheRecord) {
  config.command.exe = agent.dir() / "no-such-agent";
  UnattendedAccess ua(config);
  auto started = ua.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("couldn't start tq-agent: No such file or directory", 0), 0u)
      << started.error().message();
  EXPECT_FALSE(ua.alive());
}

// The account commands around the run child.
class AccountCommands : public ::testing::Test {
 protected:
  AccountCommands() : account(dir.path() / "app.json", keyring) {
    deps.account = &account;
    deps.start_run_child = [this] {
      calls.push_back("start");
      return start_result;
    };
    deps.stop_run_child = [this] { calls.push_back("stop"); };
    deps.tray_refresh = [this] { calls.push_back("tray"); };
  }
  test_support::ScratchDir dir;
  MemoryCredentials keyring;
  Account account;
  AccountDeps deps;
  Result<void> start_result = success();
  std::vector<std::string> calls;
};

TEST_F(AccountCommands, SignOutStopsTheChildAndForgetsTheSession) {
  ASSERT_TRUE(account.sign_in("a@b.c", "Desk", "s-1"));
  std::ofstream(dir.path() / "agent.json") << R"({"device_id":"d-1","name":"Desk"})";
  EXPECT_EQ(handle_account_request(req::SignOut{}, deps), (json{{"ok", true}, {"maydayStopping", false}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "tray"}));
  EXPECT_EQ(account.snapshot(), AppState{});
  EXPECT_EQ(keyring.value, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "agent.json")) << "this PC stays enrolled";

  ASSERT_TRUE(account.sign_in("a@b.c", "Desk", "s-2"));
  calls.clear();
  deps.quick_support_sign_out = [] { return Result<bool>(true); };
  EXPECT_EQ(handle_account_request(req::SignOut{}, deps), (json{{"ok", true}, {"maydayStopping", true}}));
  ASSERT_TRUE(account.sign_in("a@b.c", "Desk", "s-3"));
  calls.clear();
  deps.quick_support_sign_out = [] { return Result<bool>(Error("the agent did not answer")); };
  EXPECT_EQ(handle_account_request(req::SignOut{}, deps),
            (json{{"ok", false},
                  {"error", "couldn't safely stop Quick Support, so you were not signed out: the agent did not answer"}}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(account.token(), "s-3");
}

TEST_F(AccountCommands, StartAndStopAgent) {
  EXPECT_EQ(handle_account_request(req::StartAgent{}, deps), (json{{"ok", true}}));
  start_result = Error("couldn't start tq-agent: Permission denied (os error 13)");
  EXPECT_EQ(handle_account_request(req::StartAgent{}, deps),
            (json{{"ok", false}, {"error", "couldn't start tq-agent: Permission denied (os error 13)"}}));
  bool resume_cancelled = false;
  deps.cancel_agent_resume = [&] { resume_cancelled = true; };
  EXPECT_EQ(handle_account_request(req::StopAgent{}, deps), (json{{"ok", true}}));
  EXPECT_TRUE(resume_cancelled);
  deps.quick_support_running = [] { return true; };
  EXPECT_EQ(handle_account_request(req::StartAgent{}, deps),
            (json{{"ok", false}, {"error", "stop Quick Support before starting unattended access"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "start", "stop"}));
  EXPECT_EQ(handle_account_request(req::Status{}, deps), std::nullopt);
}

}  // namespace
}  // namespace kelvo::app
