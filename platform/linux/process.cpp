#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "common/file_io.h"

extern char** environ;

namespace kelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Straight system calls: the C library's wrappers are not declared for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Error os_error(int errnum) { return make_error("{} (os error {})", os_error_text(errnum), errnum); }

// Milliseconds left until `deadline`, for poll (0 once passed).
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Our environment with `set` entries replacing same-named ones and `unset`
// names removed.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::set<std::string, std::less<>> dropped(options.env_unset.begin(), options.env_unset.end());
  for (const auto& entry : options.env_set) dropped.emplace(name_of(entry));
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    if (dropped.find(name_of(entry)) == dropped.end()) env.emplace_back(entry);
  }
  for (const auto& entry : options.env_set) env.push_back(entry);
  return env;
}

// Writes to a pipe without letting SIGPIPE reach the process: the signal is
// blocked for this thread and a pending one raised by our write is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return make_error("no program to start");

  Pipe in, out, err;
  if (options.feed_stdin) {
    auto p = make_pipe();
    if (!p) return p.error();
    in = std::move(*p);
  }
  const auto piped = [](ChildOutput to) { return to == ChildOutput::Capture || to == ChildOutput::Pipe; };
  if (piped(options.stdout_to)) {
    auto p = make_pipe();
    if (!p) return p.error();
    out = std::move(*p);
  }
  if (piped(options.stderr_to)) {
    auto p = make_pipe();
    if (!p) return p.error();
    err = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in.read) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out.write) {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err.write) {
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  } else if (options.stderr_to != ChildOutput::Inherit) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, no blocked signals, and the signals we ignore or
  // handle (SIGPIPE above all) back at their defaults.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = -1;
  const bool search_path = args[0].find('/') == std::string::npos;
  int rc = search_path ? posix_spawnp(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data())
                       : posix_spawn(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const int saved = errno;
    ::kill(-pid, SIGKILL);
    int ignored;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return os_error(saved);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_.reset(pidfd);
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) kill_and_reap();
}

Result<void> ChildProcess::write_stdin(std::string_view data, std::chrono::milliseconds limit) {
  if (!stdin_) return make_error("standard input is not fed");
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    pollfd p{stdin_.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (ready == 0) return make_error("timed out writing to the child's standard input");
    // Non-blocking write of what fits, so a full pipe never blocks past the limit.
    int flags = fcntl(stdin_.get(), F_GETFL);
    fcntl(stdin_.get(), F_SETFL, flags | O_NONBLOCK);
    ssize_t n = write_no_sigpipe(stdin_.get(), data.data(), data.size());
    const int saved = errno;
    fcntl(stdin_.get(), F_SETFL, flags);
    if (n < 0) {
      if (saved == EINTR || saved == EAGAIN) continue;
      return os_error(saved);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

Result<void> ChildProcess::send_signal(int signal) {
  if (status_ || !pidfd_) return make_error("the process has ended");
  if (pidfd_send_signal(pidfd_.get(), signal) != 0) return os_error(errno);
  return success();
}

void ChildProcess::signal_group(int signal) {
  if (pid_ > 0 && !status_) ::kill(-pid_, signal);
}

bool ChildProcess::has_ended() const {
  if (status_) return true;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::optional<ExitStatus> ChildProcess::reap(bool block) {
  if (status_) return status_;
  if (!pidfd_) return std::nullopt;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Reaped elsewhere (or never ours): nothing more can be learnt.
    status_ = ExitStatus{};
    pidfd_.reset();
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = status_from(info);
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) return reap(false);
    return std::nullopt;
  }
}

ExitStatus ChildProcess::kill_and_reap() {
  if (status_) return *status_;
  signal_group(SIGKILL);
  // SIGKILL ends the child at once unless it is stuck in the kernel; a child
  // that still is not gone after this bound is left behind unreaped.
  if (auto status = wait_for(std::chrono::seconds(5))) return *status;
  status_ = ExitStatus{.code = -1, .signal = SIGKILL};
  pidfd_.reset();
  return *status_;
}

void ChildProcess::detach() && {
  if (pid_ <= 0 || status_) return;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  int fd = pidfd_.release();
  pid_ = -1;
  std::thread([fd] {
    siginfo_t info;
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }).detach();
}

Result<RunOutput> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn = options.spawn;
  spawn.feed_stdin = options.stdin_data.has_value();
  auto started = ChildProcess::spawn(argv, spawn);
  if (!started) return started.error();
  ChildProcess child = std::move(*started);
  const auto deadline = Clock::now() + options.timeout;

  RunOutput result;
  std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (child.stdin_) {
    if (to_write.empty()) {
      child.stdin_.reset();
    } else {
      fcntl(child.stdin_.get(), F_SETFL, fcntl(child.stdin_.get(), F_GETFL) | O_NONBLOCK);
    }
  }
  struct Stream {
    Fd* fd;
    std::string* text;
    bool* truncated;
  };
  Stream streams[2] = {{&child.stdout_, &result.out, &result.out_truncated},
                       {&child.stderr_, &result.err, &result.err_truncated}};
  if (spawn.stdout_to != ChildOutput::Capture) child.stdout_.reset();
  if (spawn.stderr_to != ChildOutput::Capture) child.stderr_.reset();

  char buffer[65536];
  bool ended = false;
  for (;;) {
    // Done once the child has ended and its output is at its end (a child of
    // the group that still holds the output open runs into the time limit).
    if (ended && !child.stdout_ && !child.stderr_) break;
    std::vector<pollfd> fds;
    if (!ended) fds.push_back({child.pidfd_.get(), POLLIN, 0});
    if (child.stdin_ && !ended) fds.push_back({child.stdin_.get(), POLLOUT, 0});
    for (auto& s : streams) {
      if (*s.fd) fds.push_back({s.fd->get(), POLLIN, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == child.pidfd_.get()) {
        ended = true;
        child.stdin_.reset();
      } else if (child.stdin_ && p.fd == child.stdin_.get()) {
        ssize_t n = write_no_sigpipe(p.fd, to_write.data(), to_write.size());
        if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
        // A child that closed its input simply does not get the rest.
        if (to_write.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) child.stdin_.reset();
      } else {
        for (auto& s : streams) {
          if (!*s.fd || s.fd->get() != p.fd) continue;
          ssize_t n = ::read(p.fd, buffer, sizeof buffer);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
          if (n <= 0) {
            s.fd->reset();
            break;
          }
          size_t room = options.capture_limit > s.text->size() ? options.capture_limit - s.text->size() : 0;
          size_t keep = std::min(room, static_cast<size_t>(n));
          s.text->append(buffer, keep);
          if (keep < static_cast<size_t>(n)) *s.truncated = true;
        }
      }
    }
  }
  if (result.timed_out) {
    result.status = child.kill_and_reap();
  } else {
    // Ended; others of its group that closed their output may live on.
    auto status = child.wait_for(std::chrono::milliseconds(1000));
    result.status = status ? *status : child.kill_and_reap();
  }
  return result;
}

}  // namespace kelvo::platform
