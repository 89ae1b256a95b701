// The real tq-agent binary: command selection, exit statuses, what goes to
// standard output and standard error, and which commands log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process/child_process.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;

class AgentEntry : public ::testing::Test {
 protected:
  void SetUp() override { appdata_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(appdata_); }

  ChildResult run(std::vector<std::string> args, ChildOptions options = {}) {
    args.insert(args.begin(), agent_binary());
    options.env.emplace("APPDATA", appdata_);
    options.env.emplace("TQ_APP_VERSION", std::nullopt);
    options.env.emplace("TQ_APP_BUILD", std::nullopt);
    options.env.emplace("TQ_PARENT_PID", std::nullopt);
    options.env.emplace("TQ_LOG", std::nullopt);
    return run_child(args, options);
  }

  fs::path log_file() const { return fs::path(appdata_) / "Kelvo" / "agent.log"; }

  std::string appdata_;
};

TEST_F(AgentEntry, VersionLineBeforeLogging) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> version, build;
    std::string line;
  } cases[] = {
      {{"version"}, std::nullopt, std::nullopt, "tq-agent unknown (build 202609070144, commit "},
      {{"-V"}, "0.14.28", std::nullopt, "tq-agent 0.14.28 (build 202609070144, commit "},
      {{"--version", "extra", "args"}, "", "", "tq-agent unknown (build 202609070144, commit "},
      {{"version"}, "1.2", "77", "tq-agent 1.2 (build 77, commit "},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.env["TQ_APP_VERSION"] = c.version;
    options.env["TQ_APP_BUILD"] = c.build;
    auto r = run(c.args, options);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
    EXPECT_EQ(r.out.substr(r.out.size() - 2), ")\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(log_file())) << "commands before logging never open the log";
}

TEST_F(AgentEntry, SetresExitsOneSilently) {
  auto r = run({"setres", "1920", "1080"});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(AgentEntry, UnknownCommandLogsBannerThenUsage) {
  for (std::string command : {"RUN", "host-check", "--server", "update"}) {
    auto r = run({command});
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 2) << command;
    EXPECT_EQ(r.err, "unknown command '" + command +
                         "'. use: run | mayday | enroll | remote-claim-request | remote-claim-complete | "
                         "host-check | host-prepare | update\n");
    EXPECT_NE(r.out.find("=== tq-agent version unknown (build 202609070144, commit "), std::string::npos);
  }
  ASSERT_TRUE(fs::exists(log_file()));
}

TEST_F(AgentEntry, RunWithoutConfigFailsBeforeAnythingStarts) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"run"}}) {
    auto r = run(args);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 1);
    std::string expected = "Error: no agent config at " + (fs::path(appdata_) / "Kelvo" / "agent.json").string() + ": ";
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("`tq-agent enroll` creates it"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("orphan watchdog"), std::string::npos) << "no watchdog before the config loads";
  }
}

TEST_F(AgentEntry, ClosedStdoutDoesNotKillTheAgent) {
  ChildOptions options;
  options.close_stdout_early = true;
  auto r = run({"displays"}, options);
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(AgentEntry, UnusableSignalingUrlIsAConfigurationError) {
  const fs::path config = fs::path(appdata_) / "Kelvo" / "agent.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << enrolled_agent_config("ws://exa mple/ws");
  auto r = run({"run"});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: the signaling URL 'ws://exa mple/ws' in " + config.string() + " cannot be used: ", 0),
            0u)
      << r.err;
}

// Without an X display there is nothing to list; the user is told why
// instead of getting an empty answer.
TEST_F(AgentEntry, DisplaysWithoutXSaysWhy) {
  ChildOptions options;
  options.env["DISPLAY"] = std::nullopt;
  auto r = run({"displays"}, options);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "no displays: no X display (DISPLAY unset or unreachable)\n");
}

TEST_F(AgentEntry, ScreenviewDoesNothingAfterTheBanner) {
  auto r = run({"screenview"});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

}  // namespace
}  // namespace kelvo::test
