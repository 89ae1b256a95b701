#pragma once
// The desktop event loop: GTK on the thread that calls gui_init (the main
// thread), and a proxy through which any thread hands it work.

#include <functional>
#include <memory>

#include "common/result.h"

namespace kelvo::platform {

// Opens the display and sets up the toolkit on the calling thread, which
// becomes the only thread allowed to touch windows and web views.
Result<void> gui_init();

// Posts closures to the main thread. Copies share one queue. Closures run in
// posting order, each once, inside the loop; once the loop has ended a post
// fails and the closure is dropped unrun.
class GuiProxy {
 public:
  bool post(std::function<void()> work) const;

  struct State;

 private:
  friend GuiProxy gui_proxy();
  explicit GuiProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The process's proxy (one queue for the process).
GuiProxy gui_proxy();

// Runs the loop on the main thread until gui_quit.
void gui_run();

// Ends the loop: later posts fail; queued closures are dropped.
void gui_quit();

// Ends the process now with `status`: standard streams are flushed, nothing
// else is torn down (other threads simply end with the process).
[[noreturn]] void exit_process(int status);

}  // namespace kelvo::platform
