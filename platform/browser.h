#pragma once
// Opening an address in the user's default browser.

#include <string>

#include "common/result.h"

namespace kelvo::platform {

// Starts the desktop's opener (xdg-open) with `url` as its one argument and
// does not wait for it (outside GNOME and KDE it may run the browser itself
// until the browser ends); the child is reaped in the background. An error,
// one line with its cause, only when it cannot be started.
Result<void> open_in_browser(const std::string& url);

}  // namespace kelvo::platform
