#pragma once
// Child processes, started one way for the whole program: an argument vector
// (never a shell string), close-on-exec everywhere, standard input /dev/null
// unless the caller feeds it, output captured or sent to /dev/null (never to
// our own standard output), the child leading a process group of its own,
// and every wait bounded. Waiting and signalling go through a pidfd, so a
// reused pid can never be hit.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kelvo::platform {

// One owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where a child's output stream goes.
enum class ChildOutput {
  Discard,  // /dev/null
  Capture,  // collected by run_process (up to a limit)
  Pipe,     // a pipe whose read end the caller takes (ChildProcess::take_stdout)
  Inherit,  // standard error only: our own standard error (standard output: /dev/null)
};

struct SpawnOptions {
  ChildOutput stdout_to = ChildOutput::Discard;
  ChildOutput stderr_to = ChildOutput::Discard;
  // A pipe the caller writes (write_stdin) instead of /dev/null.
  bool feed_stdin = false;
  // "NAME=value" entries set on top of our environment, and names removed.
  std::vector<std::string> env_set;
  std::vector<std::string> env_unset;
  std::optional<std::filesystem::path> cwd;
};

struct ExitStatus {
  int code = -1;   // the exit code when the child exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
};

struct RunOptions;
struct RunOutput;

// A started child. Destroying one that has not been waited for kills its
// whole process group and reaps it; detach() lets it run on instead.
class ChildProcess {
 public:
  // A program name without "/" is looked up on PATH. The error reads
  // "{system text} (os error {n})".
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable (poll) once the child has ended.
  int pidfd() const { return pidfd_.get(); }

  // Fed standard input: writes all of `data` (waiting at most `limit`);
  // a child that closed its input gives an error, never SIGPIPE.
  Result<void> write_stdin(std::string_view data, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close_stdin() { stdin_.reset(); }

  // The write end of a fed standard input, for a caller that keeps it
  // apart from the child (empty otherwise or once taken).
  Fd take_stdin() { return std::move(stdin_); }
  // The read ends of ChildOutput::Pipe streams (empty otherwise or once taken).
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Signals the child itself, through its pidfd.
  Result<void> send_signal(int signal);
  // Signals the child's whole process group (while the child is unreaped the
  // group id cannot have been reused).
  void signal_group(int signal);

  // Waits at most `limit` for the child to end and reaps it; nullopt when it
  // is still running. A child already reaped answers its status again.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Whether the child has ended, without reaping it.
  bool has_ended() const;
  // Kills the whole process group with SIGKILL and reaps the child.
  ExitStatus kill_and_reap();

  // Lets the child run on by itself: a background thread reaps it when it
  // ends. For programs that are started and never waited for.
  void detach() &&;

 private:
  friend Result<RunOutput> run_process(const std::vector<std::string>& argv, const RunOptions& options);

  ChildProcess() = default;
  std::optional<ExitStatus> reap(bool block_briefly);

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
  std::optional<ExitStatus> status_;
};

struct RunOptions {
  SpawnOptions spawn = [] {
    SpawnOptions options;
    options.stdout_to = ChildOutput::Capture;
    return options;
  }();
  // Written to standard input (then closed) when set.
  std::optional<std::string> stdin_data;
  // At this limit the whole process group is killed with SIGKILL.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bytes kept of each captured stream; the rest is read and dropped.
  std::size_t capture_limit = 4 * 1024 * 1024;
};

struct RunOutput {
  ExitStatus status;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;  // the group was killed at the time limit
};

// Starts a child, feeds and drains it, and waits for it within the time
// limit (the wait also ends when the child's group still holds the output
// open at the limit). An error only when the child could not be started.
Result<RunOutput> run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace kelvo::platform
