// The real tq-agent's display and encoder commands under Xvfb.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/xvfb/xvfb_server.h"

extern char** environ;

namespace kelvo::agent {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

struct AgentRun {
  int status = -1;
  std::string out;
};

const std::filesystem::path kAgent = std::filesystem::path(KELVO_BINARY_DIR) / "agent" / "tq-agent";

// Runs tq-agent with the arguments, its data folder in a private place,
// standard output and error captured; killed after 60 s.
AgentRun run_agent(std::vector<std::string> args) {
  AgentRun r;
  char tmpl[] = "/tmp/kelvo-agent-cmd-XXXXXX";
  if (!mkdtemp(tmpl)) return r;
  std::string appdata = std::string("APPDATA=") + tmpl;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("APPDATA=", 0) != 0) env_strings.emplace_back(*e);
  env_strings.push_back(appdata);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), kAgent.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc == 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, size_t(n));
    }
    if (waitpid(pid, &r.status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &r.status, 0);
    }
  }
  close(fds[0]);
  std::filesystem::remove_all(tmpl);
  return r;
}

struct AgentCommands : ::testing::Test {
  void SetUp() override {
    if (!std::filesystem::exists(kAgent)) GTEST_SKIP() << "tq-agent is not built";
    std::string why;
    server = test::XvfbServer::start(2560, 1024, &why);
    ASSERT_TRUE(server) << why;
    ASSERT_TRUE(server->set_monitor("left", 0, 0, 1280, 1024, true));
    ASSERT_TRUE(server->set_monitor("right", 1280, 0, 1280, 800));
  }
  std::unique_ptr<test::XvfbServer> server;
};

TEST_F(AgentCommands, DisplaysListsTheRandrMonitors) {
  AgentRun r = run_agent({"displays"});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  EXPECT_THAT(r.out, ContainsRegex("\\[[01]\\] left \\(id [0-9]+\\) current 1280x1024\n    modes: \n"));
  EXPECT_THAT(r.out, ContainsRegex("\\[[01]\\] right \\(id [0-9]+\\) current 1280x800\n    modes: \n"));
}

TEST_F(AgentCommands, SelftestPrintsFiveFrames) {
  AgentRun r = run_agent({"selftest"});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  for (int i = 0; i < 5; ++i)
    EXPECT_THAT(r.out, ContainsRegex("frame " + std::to_string(i) + ": [0-9]+ bytes  first8=\\[00, 00, 00, 01, "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("frame 5:")));
}

TEST_F(AgentCommands, MfprobeReportsNoHardwareEncoder) {
  for (std::vector<std::string> args : {std::vector<std::string>{"mfprobe"}, {"mfprobe", "1280", "720"}}) {
    AgentRun r = run_agent(args);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 2) << r.out;
    EXPECT_THAT(r.out, ContainsRegex("^mfprobe pid [0-9]+\nABSENT no hardware H.264 encoder registered\n"));
  }
}

}  // namespace
}  // namespace kelvo::agent
