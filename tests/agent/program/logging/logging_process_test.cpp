// init_logging in real processes (it runs once per process): the small
// log_child program sets logging up and logs what its arguments say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/build_info.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
  pid_t pid = -1;
  int status = -1;
  std::string out, err;
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs log_child with exactly `env` as its environment. With reader_gone the
// read end of its standard output is closed at once.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env, bool reader_gone = false) {
  std::vector<char*> argv{const_cast<char*>(LOG_CHILD_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  ChildRun run;
  run.pid = ::fork();
  if (run.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(LOG_CHILD_PATH, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (reader_gone) {
    ::close(out[0]);
    out[0] = -1;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = reader_gone ? 1 : 2;
  while (open_fds > 0 && ::poll(fds, 2, 30'000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) ::kill(run.pid, SIGKILL);  // hung: the status shows it
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  ::waitpid(run.pid, &run.status, 0);
  return run;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kLineStart(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )");

// The lines with their time stamps checked and cut off.
std::vector<std::string> untimed(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : lines_of(text)) {
    EXPECT_TRUE(std::regex_search(line, kLineStart)) << line;
    lines.push_back(line.substr(std::min<size_t>(28, line.size())));
  }
  return lines;
}

std::string banner(pid_t pid) {
  return fmt::format(" INFO tq_agent: === tq-agent version unknown (build 202609070144, commit {}) starting (pid {}) ===",
                     build::kCommit, pid);
}

class AgentLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-agentlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A clean environment whose data directory lies in this test's folder.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("PATH=/usr/bin:/bin");
    extra.push_back("APPDATA=" + root_.string());
    return extra;
  }
  fs::path log_file() const { return root_ / "Kelvo" / "agent.log"; }

  fs::path root_;
};

TEST_F(AgentLogging, RunsInARowAppendEachStartingWithItsBanner) {
  ChildRun first = run_child({"info:first run"}, env());
  ChildRun second = run_child({"info:second run"}, env());
  ASSERT_TRUE(first.exited_ok()) << first.err;
  ASSERT_TRUE(second.exited_ok()) << second.err;

  // Everything queued for the file is written by the time the process ends.
  EXPECT_EQ(read_file(log_file()), first.out + second.out);
  EXPECT_EQ(untimed(read_file(log_file())), (std::vector<std::string>{
                                                banner(first.pid),
                                                " INFO tq_agent: first run",
                                                banner(second.pid),
                                                " INFO tq_agent: second run",
                                            }));
  EXPECT_EQ(first.err, "");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "Kelvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentLogging, NoColorMakesNoDifference) {
  std::vector<std::string> runs[2];
  for (int i = 0; i < 2; ++i) {
    auto vars = env({"TERM=xterm-256color", "CLICOLOR_FORCE=1"});
    if (i == 1) vars.push_back("NO_COLOR=1");
    ChildRun run = run_child({"info:hello", "throw:boom"}, vars);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    runs[i] = untimed(run.out);
    runs[i].at(0) = std::regex_replace(runs[i].at(0), std::regex(R"(pid \d+)"), "pid N");
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(read_file(log_file()).find('\x1b'), std::string::npos);
}

TEST_F(AgentLogging, OutsideTextNeverStartsALineOfStandardOutput) {
  const std::vector<std::string> payloads = {
      "\nTQ_UPDATE_NOW x",   "\r\nTQ_UPDATE_NOW x", "\rTQ_UPDATE_NOW x", "ok\n\nTQ_UPDATE_NOW x\n",
      "\x0bTQ_UPDATE_NOW x", "\x1b[2K\rTQ_UPDATE_NOW x", "\x85TQ_UPDATE_NOW x",
  };
  std::vector<std::string> args;
  for (const auto& p : payloads) args.push_back("info:" + p);
  ChildRun run = run_child(args, env());
  ASSERT_TRUE(run.exited_ok()) << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  const auto lines = lines_of(run.out);
  EXPECT_EQ(lines.size(), payloads.size() + 1);  // the banner and one line per event
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("TQ_UPDATE_NOW")) << line;
    EXPECT_TRUE(std::regex_search(line, kLineStart)) << line;
  }
  EXPECT_EQ(lines.at(1).substr(28), " INFO tq_agent: \\nTQ_UPDATE_NOW x");
}

TEST_F(AgentLogging, AReaderThatGoesAwayIsIgnored) {
  ChildRun run = run_child({"many:2000"}, env(), /*reader_gone=*/true);
  ASSERT_TRUE(run.exited_ok()) << "status " << run.status << " " << run.err;  // no death by SIGPIPE
  EXPECT_EQ(run.err, "");
  const auto lines = untimed(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2001u);
  EXPECT_EQ(lines.back(), " INFO tq_agent: line 1999");
}

TEST_F(AgentLogging, AnEscapedExceptionIsLoggedAsAPanicBeforeTheUsualReport) {
  ChildRun run = run_child({"info:before", "throw:disk on fire"}, env());
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
  const std::vector<std::string> expected = {banner(run.pid), " INFO tq_agent: before",
                                             "ERROR tq_agent: PANIC at unknown: disk on fire"};
  EXPECT_EQ(untimed(run.out), expected);
  EXPECT_EQ(untimed(read_file(log_file())), expected);
  EXPECT_NE(run.err.find("terminate called"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("disk on fire"), std::string::npos) << run.err;
}

TEST_F(AgentLogging, TqLogReplacesTheDefaultAndBadEntriesAreNoted) {
  ChildRun quiet = run_child({"info:x"}, env({"TQ_LOG="}));
  ASSERT_TRUE(quiet.exited_ok());
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  ChildRun noted = run_child({"info:x"}, env({"TQ_LOG=tq_agent=warn,tq_agent::capture=chatty"}));
  ASSERT_TRUE(noted.exited_ok());
  EXPECT_EQ(noted.out, "");
  EXPECT_NE(noted.err.find("tq_agent::capture=chatty"), std::string::npos) << noted.err;
  EXPECT_EQ(read_file(log_file()), "");  // opened, nothing passed
}

TEST_F(AgentLogging, StandardOutputStillWorksWhenTheDataDirectoryIsUnusable) {
  std::ofstream(root_ / "Kelvo") << "a file where the folder should be";
  ChildRun run = run_child({"info:still logging"}, env());
  ASSERT_TRUE(run.exited_ok()) << run.err;
  EXPECT_EQ(untimed(run.out), (std::vector<std::string>{banner(run.pid), " INFO tq_agent: still logging"}));
  EXPECT_NE(run.err.find("agent.log"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kelvo::agent
