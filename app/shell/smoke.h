#pragma once
// The UI smoke self-test ("--ui-smoke"): can the web view open a window, load
// the embedded page under the app's scheme and run its script until the page
// reports ready? The answer is the exit status alone.

#include "app/shell/shell_options.h"

namespace kelvo::app {

// Never returns normally: ends the process with 0 (ready), 1 (not ready in
// time, window closed, web view not built) or 101 (no event loop or window).
[[noreturn]] void run_ui_smoke(const ShellOptions& options);

}  // namespace kelvo::app
