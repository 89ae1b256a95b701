#pragma once
// Quick Support as the app's start-up puts it together: one MaydayChild,
// its page handlers and the close and quit guard of the main window.

#include <functional>
#include <memory>

#include "app/quick_support/mayday_child.h"
#include "app/quick_support/quick_support_handlers.h"
#include "app/shell/shell_options.h"

namespace kelvo::app {

struct QuickSupportApp {
  std::shared_ptr<MaydayChild> child;
  std::function<Result<void>(const std::string& url)> open_url;

  // `fallback` with the Quick Support commands answered here.
  PageHandlers page_handlers(PageHandlers fallback) const;
  // For ShellOptions::stop_guard.
  std::function<std::shared_ptr<WindowStopGuard>(MainViewAccess, std::function<void()>)> stop_guard() const;
  // The update worker's "Quick Support busy".
  std::function<bool()> busy() const;
  // Sign-out's first step: maydayStopping, or the error reply text.
  std::function<Result<bool>()> sign_out_step() const;
  // The refusal of sign-in and startAgent while a mayday child runs.
  std::function<bool()> child_running() const;
  // stopAgent's first step: no resume after Quick Support.
  std::function<void()> cancel_resume() const;
};

QuickSupportApp make_quick_support_app(QuickSupportConfig config, RunChildSeam run_child,
                                       std::function<bool()> update_install_in_progress,
                                       std::function<Result<void>(const std::string& url)> open_url);

// The agent's signaling address and the app's environment for a child
// started without the run child's own settings (parent pid, version, build).
QuickSupportConfig default_quick_support_config(const std::string& service_base_url);

}  // namespace kelvo::app
