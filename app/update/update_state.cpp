#include "app/update/update_state.h"

namespace kelvo::app {

Result<std::uint64_t> UpdateInstallState::open_attempt() {
  std::lock_guard lock(mutex_);
  if (installing_) return Error("an Kelvo update is already being installed");
  attempt_ = attempt_ == UINT64_MAX ? 1 : attempt_ + 1;
  installing_ = true;
  message_.clear();
  return attempt_;
}

void UpdateInstallState::finish_update_install(std::uint64_t attempt, std::string text) {
  std::lock_guard lock(mutex_);
  if (attempt != attempt_) return;  // a later attempt has started
  installing_ = false;
  message_ = std::move(text);
}

void UpdateInstallState::end_update_install_attempt(std::uint64_t attempt) {
  std::lock_guard lock(mutex_);
  if (attempt != attempt_) return;
  installing_ = false;
  if (message_.empty()) message_ = "the update worker stopped before the installer started";
}

void UpdateInstallState::note_closed_attempt(std::uint64_t attempt, std::string text) {
  std::lock_guard lock(mutex_);
  if (attempt == attempt_ && !installing_) message_ = std::move(text);
}

bool UpdateInstallState::update_install_in_progress() const {
  std::lock_guard lock(mutex_);
  return installing_;
}

InstallStatus UpdateInstallState::status() const {
  std::lock_guard lock(mutex_);
  return {installing_, message_};
}

}  // namespace kelvo::app
