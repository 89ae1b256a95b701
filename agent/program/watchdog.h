#pragma once
// The parent watchdog: when the app that started the agent (its process id
// in TQ_PARENT_PID) ends, for whatever reason, the agent goes offline too, so
// that a left-behind agent never holds the device's registration against the
// next one. The watch thread signals a graceful shutdown and ends the process
// itself (status 0) when that has not finished within the grace period.
//
// On Linux the parent is watched through a pidfd, which becomes readable when
// the process ends and cannot be confused with a later process that reuses
// the id.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/debug_text.h"
#include "common/oneshot.h"

namespace kelvo::agent {

struct WatchdogTimes {
  std::chrono::milliseconds grace{5'000};
  // How often the parent's pid is probed when no pidfd could be had.
  std::chrono::milliseconds pid_poll{500};
};

struct WatchdogOptions {
  WatchdogTimes times;
  // How the process ends after the grace period: by default the log is
  // flushed briefly and the process exits with status 0 at once, without
  // any clean-up. Tests replace it; when it returns, the thread ends.
  std::function<void()> force_exit;
  // Opens the parent's pidfd: the descriptor, or -1 with errno set. Tests
  // replace it to inject an error; by default pidfd_open(2).
  std::function<int(int pid)> open_pidfd;
};

// For the modes "run" and "mayday" with a usable TQ_PARENT_PID: starts the
// detached watch thread and returns the receiving end of the shutdown signal
// (completes when the thread signals or its sender goes away). Otherwise, or
// when the parent may not be watched, logs why and returns none. Never fails.
// Only ESRCH from pidfd_open means the parent is gone; any other failure
// (ENOSYS, EMFILE, ENOMEM, ...) falls back to probing the pid periodically.
std::optional<SignalReceiver> start_orphan_watchdog(std::string_view mode);
std::optional<SignalReceiver> start_orphan_watchdog(std::string_view mode, WatchdogOptions options);

// Waits until the process behind `pidfd` ends, at most `timeout_ms`
// (negative: no limit). True when it ended or the wait failed (a failed wait
// counts as the parent being gone), false when the time ran out.
bool wait_parent_handle(int pidfd, int timeout_ms);

// TQ_PARENT_PID's value as a pid: trimmed, digits with an optional leading
// "+", an unsigned 32-bit number other than 0. None otherwise.
std::optional<std::uint32_t> parse_parent_pid(std::string_view value);

}  // namespace kelvo::agent
