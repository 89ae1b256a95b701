#pragma once
// How the `run` command ends: at the parent watchdog's shutdown or at
// SIGTERM (the app stopping unattended access, the system shutting down),
// whichever comes first; and what it finishes before the process exits, so
// that the user's account of a live session is never lost with it.

#include <chrono>
#include <memory>
#include <optional>

#include "common/asio.h"
#include "common/oneshot.h"

namespace kelvo::agent {

struct RunStop {
  // Completes at the first of the two.
  SignalReceiver stopped;
  // SIGTERM is handled (instead of ending the process at once) while this lives.
  std::shared_ptr<asio::signal_set> sigterm;
};

RunStop make_run_stop(asio::any_io_executor executor, std::optional<SignalReceiver> watchdog);

// The bound on the wait for checkpoint commits at exit: well inside the
// app's 3 s before it kills the agent and the watchdog's 5 s grace.
inline constexpr std::chrono::milliseconds kExitCommitWait{1500};

// Writes the receipt of every session still live, then lets checkpoint
// commits under way end (waiting at most `commit_wait`).
void finish_live_work(std::chrono::milliseconds commit_wait = kExitCommitWait);

}  // namespace kelvo::agent
