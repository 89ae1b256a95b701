#include "agent/program/watchdog.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "agent/program/bridge.h"
#include "agent/log_targets.h"
#include "common/env.h"
#include "common/log.h"
#include "common/log_setup.h"

namespace kelvo::agent {
namespace {

constexpr const char* kParentPidVar = "TQ_PARENT_PID";

// Closes the pidfd when the watch thread ends (it normally never does).
struct PidFd {
  explicit PidFd(std::optional<int> fd) : fd(fd) {}
  ~PidFd() {
    if (fd) ::close(*fd);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  std::optional<int> fd;
};

std::string system_text(int error) {
  char buf[256];
  return ::strerror_r(error, buf, sizeof buf);
}

// The grace period the way the log line writes it: "5s", "250ms".
std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Without a pidfd: the parent is gone once kill(pid, 0) says no such
// process. Pid reuse can hide the end, which the pidfd avoids when it can.
void poll_parent_pid(int pid, std::chrono::milliseconds period) {
  while (!(::kill(pid, 0) != 0 && errno == ESRCH)) std::this_thread::sleep_for(period);
}

void orphan_watchdog(std::optional<int> pidfd, std::optional<int> poll_pid, SignalSender shutdown,
                     WatchdogOptions options) {
  PidFd handle(pidfd);
  if (handle.fd) {
    wait_parent_handle(*handle.fd, -1);
  } else if (poll_pid) {
    poll_parent_pid(*poll_pid, options.times.pid_poll);
  }
  LOG_WARN(kAgentLog,
           "orphan watchdog: the app that spawned us is gone \u2014 going offline so the next launch doesn't fight "
           "us for the device id");
  shutdown.send(std::monostate{});
  std::this_thread::sleep_for(options.times.grace);
  LOG_ERROR(kAgentLog, "orphan watchdog: graceful shutdown did not finish in {} \u2014 exiting hard",
            format_duration(options.times.grace));
  if (options.force_exit) {
    options.force_exit();
    return;
  }
  log::flush(std::chrono::milliseconds(500));
  std::_Exit(0);
}

}  // namespace

std::optional<std::uint32_t> parse_parent_pid(std::string_view value) {
  std::string_view digits = trim_unicode_white_space(value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool wait_parent_handle(int pidfd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int remaining = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      remaining = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd pfd{pidfd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, remaining);
    if (n == 0) return false;
    if (n > 0 && (pfd.revents & (POLLERR | POLLNVAL)) == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EBADF;
    LOG_ERROR(kAgentLog, "orphan watchdog: the wait on the parent handle failed ({} (errno {}))", system_text(error),
              error);
    return true;
  }
}

std::optional<SignalReceiver> start_orphan_watchdog(std::string_view mode) {
  return start_orphan_watchdog(mode, WatchdogOptions{});
}

std::optional<SignalReceiver> start_orphan_watchdog(std::string_view mode, WatchdogOptions options) {
  const std::optional<std::string> value = env_var(kParentPidVar);
  const auto off = [&]() -> std::optional<SignalReceiver> {
    LOG_INFO(kAgentLog, "orphan watchdog: off (mode '{}', {}={})", mode, kParentPidVar, debug_optional(value));
    return std::nullopt;
  };
  if ((mode != "run" && mode != "mayday") || !value) return off();
  const std::optional<std::uint32_t> pid = parse_parent_pid(*value);
  if (!pid || *pid == static_cast<std::uint32_t>(::getpid())) return off();

  std::optional<int> pidfd;
  std::optional<int> poll_pid;
  std::function<int(int)> open_pidfd = options.open_pidfd;
  if (!open_pidfd) open_pidfd = [](int p) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(p), 0)); };
  // Linux pids are positive ints; a larger id names no process.
  errno = 0;
  const int fd = *pid <= INT_MAX ? open_pidfd(static_cast<int>(*pid)) : -1;
  const int open_error = *pid <= INT_MAX ? errno : ESRCH;
  if (fd >= 0) {
    LOG_INFO(kAgentLog, "orphan watchdog: watching the app, pid {}", *pid);
    pidfd = fd;
  } else if (open_error == EPERM || open_error == EACCES) {
    LOG_ERROR(kAgentLog,
              "orphan watchdog: not allowed to watch pid {} ({}) \u2014 staying online unwatched rather than going "
              "offline over a rights problem",
              *pid, system_text(open_error));
    return off();
  } else if (open_error != ESRCH) {
    LOG_WARN(kAgentLog, "orphan watchdog: no handle on pid {} ({}) \u2014 checking it every {} instead", *pid,
             system_text(open_error), format_duration(options.times.pid_poll));
    poll_pid = static_cast<int>(*pid);
  } else {
    LOG_WARN(kAgentLog, "orphan watchdog: pid {} could not be opened ({}) \u2014 treating the app as already gone",
             *pid, system_text(open_error));
    LOG_WARN(kAgentLog,
             "orphan watchdog: {}={} names a process that is already gone \u2014 the app died while we were starting",
             kParentPidVar, debug_optional(value));
  }

  auto [sender, receiver] = make_oneshot<std::monostate>();
  try {
    std::thread(orphan_watchdog, pidfd, poll_pid, std::move(sender), std::move(options)).detach();
  } catch (const std::system_error& e) {
    if (pidfd) ::close(*pidfd);
    LOG_ERROR(kAgentLog, "orphan watchdog: could not start the watch thread ({}) \u2014 staying online unwatched",
              e.what());
    return std::nullopt;
  }
  return std::move(receiver);
}

}  // namespace kelvo::agent
