#pragma once
// The app's one mayday child slot: the running `tq-agent mayday`, the write
// end of its standard input, the generation counter, the shared record and
// the reader thread of each child.
//
// Locks, always in this order: the MaydayChild lock (`lock()`), then the
// record's lock (`state->mutex`). The run child's own lock (behind the
// RunChildSeam functions) is taken only with the MaydayChild lock held and
// never with the record's lock held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quick_support/mayday_bridge.h"
#include "app/quick_support/quick_support_state.h"
#include "common/result.h"
#include "platform/process.h"

namespace kelvo::app {

struct QuickSupportConfig {
  // The service base URL (no trailing "/") and its signaling address.
  std::string service_base_url;
  std::string signaling_url;
  // The agent program and the "NAME=value" entries set for it on top of the
  // app's own environment (parent pid, app version and build).
  std::filesystem::path agent_exe;
  std::vector<std::string> agent_env;
  // Unix milliseconds.
  std::function<std::uint64_t()> now_ms;
  // Bridge reads and the line cap.
  std::size_t read_chunk = 2048;
  std::size_t line_cap = 8192;
};

// The agent's run child (unattended access), owned elsewhere.
struct RunChildSeam {
  // Stops the run child when it is alive; true when it was.
  std::function<bool()> stop_run_child;
  // Starts the run child again; its error is not ours to report.
  std::function<void()> start_run_child;
};

class MaydayChild {
 public:
  // `update_install_in_progress` may be empty (no updates in this build).
  MaydayChild(QuickSupportConfig config, RunChildSeam run_child, std::function<bool()> update_install_in_progress);
  // Kills a child still running, then waits for the reader threads.
  ~MaydayChild();
  MaydayChild(const MaydayChild&) = delete;
  MaydayChild& operator=(const MaydayChild&) = delete;

  std::mutex& lock() { return mutex_; }

  const QuickSupportConfig& config() const { return config_; }
  const RunChildSeam& run_child() const { return run_child_; }
  bool update_install_in_progress() const { return update_busy_ && update_busy_(); }
  BridgeContext bridge_context() const;

  // Guarded by lock().
  std::optional<platform::ChildProcess> process;
  platform::Fd stdinPipe;
  std::uint64_t nextGeneration = 0;

  const std::shared_ptr<SharedQuickSupportState> state = std::make_shared<SharedQuickSupportState>();

  // Keeps the reader thread of a new child (lock() held).
  void adopt_reader(std::thread reader);

 private:
  std::mutex mutex_;
  QuickSupportConfig config_;
  RunChildSeam run_child_;
  std::function<bool()> update_busy_;
  std::vector<std::thread> readers_;
};

// With the MaydayChild lock held: whether the child still runs. An ended
// child is dropped (and its input closed); a failing poll counts as running.
bool mayday_child_running(MaydayChild& child);
// Under the record's lock.
bool mayday_revoked(MaydayChild& child);
void cancel_agent_resume(MaydayChild& child);

// With the MaydayChild lock held: a copy of the record after a poll.
QuickSupportState mayday_status_snapshot(MaydayChild& child);

// The page's startMayday: takes the MaydayChild lock itself. The status
// copy, or the error text.
Result<QuickSupportState> start_mayday(MaydayChild& child, std::string_view access);

// Restarts unattended access after a confirmed revoke of `generation`;
// false when a newer child has taken over.
bool resume_agent_after_mayday(SharedQuickSupportState& shared, const std::function<void()>& start_run_child,
                               std::uint64_t generation);

// The reader of one child: bridge lines until the end of its output.
void supervise_mayday(std::shared_ptr<SharedQuickSupportState> shared, std::function<void()> start_run_child,
                      platform::Fd stdout_read, std::uint64_t generation, BridgeContext context,
                      std::size_t read_chunk, std::size_t line_cap);

}  // namespace kelvo::app
