#pragma once
// Unattended access: the agent's `run` child, at most one at a time, with a
// reader thread per child for its output. Alive and stop go through the
// child's pidfd, so a pid reused by another process is never signalled.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_child/agent_command.h"
#include "app/agent_child/output_reader.h"
#include "common/result.h"
#include "platform/process.h"

namespace kelvo::app {

struct RunChildConfig {
  AgentCommand command;
  // "TQ_UPDATE_NOW": queues the agent's install request; false when it could
  // not be routed. Empty until the update work provides it.
  std::function<bool()> on_update_now;
  // "TQ_ENROLL_REQUIRED", besides the removal flag the status reads.
  std::function<void()> on_enroll_required;
  // The reader's messages (empty: the app's standard error).
  std::function<void(const std::string&)> error_line;
  // How long stop() lets the agent end by itself after SIGTERM (it writes
  // the receipts of live sessions first) before it is killed.
  std::chrono::milliseconds stop_grace{3000};
};

class UnattendedAccess {
 public:
  explicit UnattendedAccess(RunChildConfig config);
  // Stops the child and ends the readers (only tests get here; the app
  // leaves its child to end itself once the app has gone).
  ~UnattendedAccess();
  UnattendedAccess(const UnattendedAccess&) = delete;
  UnattendedAccess& operator=(const UnattendedAccess&) = delete;

  // Starts `tq-agent run` unless one runs already (it keeps the agent.json it
  // started with). A start clears the removal flag. The error reads
  // "couldn't start tq-agent: " and the cause; the record is then unchanged.
  Result<void> start();
  // A child is recorded and has not ended (a failed poll counts as ended).
  bool alive() const;
  // Asks the child to end (SIGTERM), kills it and its process group once it
  // has ended or the stop grace has passed, reaps it and drops it; never
  // fails. Holds the lock throughout, so a start (Quick Support's included)
  // waits until the agent is gone. Whether a child was still running, judged
  // under the same lock.
  bool stop();
  // The agent reported that this computer was removed from the account.
  bool removed_from_account() const { return removed_->load(); }
  // The running child's pid (tests), or -1.
  pid_t pid() const;

 private:
  struct Reader;
  void reap_finished_readers();

  const RunChildConfig config_;
  const std::shared_ptr<std::atomic<bool>> removed_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  std::optional<platform::ChildProcess> child_;
  std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace kelvo::app
