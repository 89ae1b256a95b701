#pragma once
// The install state: whether an install runs and how the latest attempt
// ended, behind one lock, with attempt ids so that a late report from an
// older attempt never ends a newer one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace kelvo::app {

struct InstallStatus {
  bool installing = false;
  std::string message;  // empty when there is nothing to report
};

class UpdateInstallState {
 public:
  // Opens a new attempt unless one is installing: its id (never 0), or the
  // error "an Kelvo update is already being installed".
  Result<std::uint64_t> open_attempt();
  // Closes `attempt` with `text` when it is still the current one.
  void finish_update_install(std::uint64_t attempt, std::string text);
  // Closes `attempt` when nothing else did, with the guard's message.
  void end_update_install_attempt(std::uint64_t attempt);
  // Stores `text` as the message of `attempt` when it is current and closed.
  void note_closed_attempt(std::uint64_t attempt, std::string text);
  bool update_install_in_progress() const;
  InstallStatus status() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t attempt_ = 0;
  bool installing_ = false;
  std::string message_;
};

// Carried by the install thread: when it is dropped without a report, the
// attempt is closed with "the update worker stopped before the installer
// started".
class InstallAttemptGuard {
 public:
  InstallAttemptGuard(std::shared_ptr<UpdateInstallState> state, std::uint64_t attempt)
      : state_(std::move(state)), attempt_(attempt) {}
  InstallAttemptGuard(InstallAttemptGuard&& other) noexcept
      : state_(std::move(other.state_)), attempt_(other.attempt_) {}
  InstallAttemptGuard& operator=(InstallAttemptGuard&&) = delete;
  InstallAttemptGuard(const InstallAttemptGuard&) = delete;
  ~InstallAttemptGuard() {
    if (state_) state_->end_update_install_attempt(attempt_);
  }

  std::uint64_t attempt() const { return attempt_; }
  // Reports the attempt's end; the guard then has nothing left to close.
  void finish(std::string text) {
    if (auto s = std::move(state_)) s->finish_update_install(attempt_, std::move(text));
  }

 private:
  std::shared_ptr<UpdateInstallState> state_;
  std::uint64_t attempt_;
};

}  // namespace kelvo::app
