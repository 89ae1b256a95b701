#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace kelvo::platform {
namespace {

using namespace std::chrono_literals;

RunOutput run_ok(const std::vector<std::string>& argv, RunOptions options = {}) {
  auto out = run_process(argv, options);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  return out.ok() ? *out : RunOutput{};
}

// Gone, or a zombie waiting for whoever inherited it.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, CapturesOutputAndExitStatusWithStdinFromDevNull) {
  // cat on /dev/null ends at once with nothing; stderr is discarded unless asked for.
  auto out = run_ok({"sh", "-c", "cat; echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(out.status.exited());
  EXPECT_EQ(out.status.code, 3);
  EXPECT_FALSE(out.timed_out);

  RunOptions both;
  both.spawn.stderr_to = ChildOutput::Capture;
  out = run_ok({"sh", "-c", "echo err >&2"}, both);
  EXPECT_EQ(out.err, "err\n");
}

TEST(RunProcess, InheritedStandardErrorIsOurs) {
  RunOptions inherit;
  inherit.spawn.stderr_to = ChildOutput::Inherit;
  inherit.spawn.stdout_to = ChildOutput::Inherit;  // standard output never is
  ::testing::internal::CaptureStderr();
  auto out = run_ok({"sh", "-c", "echo to-err >&2; echo to-out"}, inherit);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "to-err\n");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
}

TEST(RunProcess, FeedsStandardInputWhileDrainingOutput) {
  // Larger than a pipe buffer both ways, so a writer that blocks would hang.
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>('a' + i % 26);
  RunOptions options;
  options.stdin_data = data;
  auto out = run_ok({"cat"}, options);
  EXPECT_EQ(out.out, data);
  EXPECT_TRUE(out.status.success());
}

TEST(RunProcess, InputThatIsNotReadNeverRaisesSigpipe) {
  RunOptions options;
  options.stdin_data = std::string(1 << 20, 'y');
  auto out = run_ok({"true"}, options);
  EXPECT_TRUE(out.status.success());
}

TEST(RunProcess, CapturedOutputIsCappedButDrained) {
  RunOptions options;
  options.capture_limit = 1000;
  auto out = run_ok({"head", "-c", "300000", "/dev/zero"}, options);
  EXPECT_EQ(out.out.size(), 1000u);
  EXPECT_TRUE(out.out_truncated);
  EXPECT_TRUE(out.status.success());
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  RunOptions options;
  options.timeout = 300ms;
  // The background sleep keeps the output open after printing its pid.
  auto out = run_ok({"sh", "-c", "sleep 30 & echo $!; wait"}, options);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  pid_t grandchild = static_cast<pid_t>(std::stol(out.out));
  EXPECT_TRUE(process_gone(grandchild));

  // A child that ended while a member of its group holds the output open.
  out = run_ok({"sh", "-c", "sleep 30 & echo $!"}, options);
  EXPECT_TRUE(out.timed_out);
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(out.out))));
}

TEST(RunProcess, EnvironmentChangesAndWorkingFolder) {
  RunOptions options;
  options.spawn.env_set = {"KELVO_PROCESS_TEST=set"};
  options.spawn.env_unset = {"HOME"};
  options.spawn.cwd = "/";
  auto out = run_ok({"sh", "-c", "echo \"$KELVO_PROCESS_TEST:${HOME-none}:$(pwd)\""}, options);
  EXPECT_EQ(out.out, "set:none:/\n");
}

TEST(RunProcess, MissingProgramIsAnErrorWithTheSystemText) {
  auto out = run_process({"kelvo-no-such-program-here"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
  out = run_process({});
  EXPECT_FALSE(out.ok());
}

TEST(ChildProcess, OwnGroupNoInheritedDescriptorsAndBoundedWait) {
  // A descriptor opened without close-on-exec must not reach the child.
  int leaked = ::dup2(STDERR_FILENO, 57);
  ASSERT_EQ(leaked, 57);
  auto out = run_ok({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  EXPECT_EQ(out.out.find("57"), std::string::npos) << out.out;

  auto child = ChildProcess::spawn({"sleep", "30"});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_FALSE(child->wait_for(50ms).has_value());
  EXPECT_FALSE(child->has_ended());
  ASSERT_TRUE(child->send_signal(SIGTERM).ok());
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(child->send_signal(SIGTERM).ok());
}

TEST(ChildProcess, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn({"sleep", "30"});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(ChildProcess, FedStandardInputAndPipedOutputForLineReaders) {
  SpawnOptions options;
  options.feed_stdin = true;
  options.stdout_to = ChildOutput::Pipe;
  auto child = ChildProcess::spawn({"head", "-n", "1"}, options);
  ASSERT_TRUE(child.ok());
  Fd out = child->take_stdout();
  ASSERT_TRUE(out);
  ASSERT_TRUE(child->write_stdin("line one\nline two\n").ok());
  child->close_stdin();
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(text, "line one\n");
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace kelvo::platform
