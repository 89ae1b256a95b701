#pragma once
// What must end safely before the main window may hide or the app may quit
// (Quick Support's invitation). The shell asks; the guard answers and, when
// it has to wait, finishes the hide or the quit itself once it may.

namespace kelvo::app {

class WindowStopGuard {
 public:
  virtual ~WindowStopGuard() = default;
  // The window's close request: true when the guard has taken it over (the
  // window stays shown until the guard hides it); false to hide it now.
  virtual bool on_close_request() = 0;
  // Quit: true when the app may end now; false when the guard ends it later
  // (or the quit was abandoned and the page says why).
  virtual bool on_quit() = 0;
  // True while a close or quit waits for the guard.
  virtual bool stop_pending() const = 0;
};

}  // namespace kelvo::app
