#pragma once
// Closing the main window and quitting while Quick Support runs: the
// invitation is revoked first, and the window hides (or the app ends) only
// once the agent has confirmed it. Main thread only, except the waker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/quick_support/mayday_child.h"
#include "app/shell/window_stop_guard.h"

namespace kelvo::app {

// The window operations the waiting needs.
struct StopWaitWindow {
  std::function<void()> show_front;  // show the window and bring it to the front
  std::function<void()> hide;
  std::function<void(const std::string& script)> evaluate;
  std::function<void()> quit;  // ends the event loop
};

class QuickSupportCloseQuit final : public WindowStopGuard {
 public:
  // `post` runs work on the main thread (false once the loop has ended);
  // while a stop is pending, the state is looked at every `wake`.
  QuickSupportCloseQuit(std::shared_ptr<MaydayChild> child, StopWaitWindow window,
                        std::function<bool(std::function<void()>)> post,
                        std::chrono::milliseconds wake = std::chrono::milliseconds(100));
  ~QuickSupportCloseQuit() override;

  bool on_close_request() override;
  bool on_quit() override;
  bool stop_pending() const override { return hide_after_stop_ || quit_after_stop_; }
  // After each wake: the revoke confirmed, the child gone without it, or still waiting.
  void after_event();

  bool hide_after_stop() const { return hide_after_stop_; }
  bool quit_after_stop() const { return quit_after_stop_; }

 private:
  void set_flags(bool hide, bool quit);
  void wake_loop();

  std::shared_ptr<MaydayChild> child_;
  StopWaitWindow window_;
  std::function<bool(std::function<void()>)> post_;
  std::chrono::milliseconds wake_;
  bool hide_after_stop_ = false;
  bool quit_after_stop_ = false;

  // The waker thread: posts after_event while a flag is set.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool ending_ = false;
  std::thread waker_;
};

}  // namespace kelvo::app
