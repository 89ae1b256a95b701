#include "app/quick_support/close_quit.h"

#include "app/quick_support/mayday_control.h"

namespace kelvo::app {
namespace {

constexpr const char* kStoppingForQuit = "window.__tqMaydayStoppingForQuit&&window.__tqMaydayStoppingForQuit()";
constexpr const char* kStopFailed = "window.__tqMaydayStopFailed&&window.__tqMaydayStopFailed()";
constexpr const char* kCredentialRetired = "window.__tqMaydayCredentialRetired&&window.__tqMaydayCredentialRetired()";
constexpr const char* kBackground = "window.__tqMainWindowBackground&&window.__tqMainWindowBackground()";

}  // namespace

QuickSupportCloseQuit::QuickSupportCloseQuit(std::shared_ptr<MaydayChild> child, StopWaitWindow window,
                                             std::function<bool(std::function<void()>)> post,
                                             std::chrono::milliseconds wake)
    : child_(std::move(child)), window_(std::move(window)), post_(std::move(post)), wake_(wake) {
  waker_ = std::thread([this] { wake_loop(); });
}

QuickSupportCloseQuit::~QuickSupportCloseQuit() {
  alive_->store(false);
  {
    std::lock_guard guard(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  waker_.join();
}

void QuickSupportCloseQuit::wake_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return pending_ || ending_; });
    if (ending_) return;
    changed_.wait_for(lock, wake_, [&] { return ending_; });
    if (ending_) return;
    if (!pending_) continue;
    lock.unlock();
    // Posted work may outlive this object; it checks first.
    const bool posted = post_([this, alive = alive_] {
      if (alive->load()) after_event();
    });
    lock.lock();
    if (!posted) return;
  }
}

void QuickSupportCloseQuit::set_flags(bool hide, bool quit) {
  hide_after_stop_ = hide;
  quit_after_stop_ = quit;
  {
    std::lock_guard guard(mutex_);
    pending_ = hide || quit;
  }
  changed_.notify_all();
}

bool QuickSupportCloseQuit::on_close_request() {
  std::unique_lock guard(child_->lock());
  if (!mayday_child_running(*child_) || mayday_revoked(*child_)) return false;
  auto stopped = stop_mayday(*child_, true);
  guard.unlock();
  window_.show_front();
  if (stopped) {
    // A quit already waiting stays a quit.
    set_flags(!quit_after_stop_, quit_after_stop_);
    window_.evaluate(kStoppingForQuit);
  } else {
    window_.evaluate(kStopFailed);
  }
  return true;
}

bool QuickSupportCloseQuit::on_quit() {
  std::lock_guard guard(child_->lock());
  if (!mayday_child_running(*child_) || mayday_revoked(*child_)) return true;
  cancel_agent_resume(*child_);
  window_.show_front();
  if (stop_mayday(*child_, false)) {
    set_flags(false, true);
    window_.evaluate(kStoppingForQuit);
  } else {
    set_flags(hide_after_stop_, false);
    window_.evaluate(kStopFailed);
  }
  return false;
}

void QuickSupportCloseQuit::after_event() {
  if (!hide_after_stop_ && !quit_after_stop_) return;
  bool running, revoked;
  {
    std::lock_guard guard(child_->lock());
    running = mayday_child_running(*child_);
    std::lock_guard state_guard(child_->state->mutex);
    revoked = child_->state->record.revoked;
    // The process may be gone before its reader has taken in its last
    // line (the revoke itself): until the reader records the end, wait.
    running = running || child_->state->record.running;
  }
  if (revoked) {
    if (quit_after_stop_) {
      set_flags(false, false);
      window_.quit();
      return;
    }
    set_flags(false, false);
    window_.evaluate(kCredentialRetired);
    window_.evaluate(kBackground);
    window_.hide();
  } else if (!running) {
    set_flags(false, false);
    window_.show_front();
    window_.evaluate(kStopFailed);
  }
}

}  // namespace kelvo::app
