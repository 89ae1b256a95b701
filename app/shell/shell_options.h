#pragma once
// What app_main is given besides the command line: the service, the page,
// the time limits and, in test programs only, a hook on the built window.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/recovery.h"
#include "app/shell/service_url.h"
#include "app/shell/startup_parts.h"
#include "app/shell/window_stop_guard.h"

namespace kelvo::platform {
class AppWindow;
class WebView;
}  // namespace kelvo::platform

namespace kelvo::app {

struct MainViewAccess {
  platform::AppWindow& window;
  platform::WebView& view;
  // Takes the window out of the way as Close does: hidden to the tray, or
  // minimised when no tray host could bring a hidden window back.
  std::function<void()> put_away;
};

struct ShellOptions {
  std::string service_base_url{kBuiltInServiceUrl};
  // The document served at the page address; empty for the embedded page.
  std::string page;
  ShellTimings timings;
  // Empty members fall back to the desktop's dialog and browser.
  RecoveryActions recovery;
  // Empty: create_startup_parts().
  std::function<std::unique_ptr<StartupParts>()> parts;
  // Called on the main thread once the main web view (or the smoke mode's
  // view) is built; both live until the process ends.
  std::function<void(MainViewAccess)> on_view_built;
  // The --remote-setup-helper mode; its exit status. Empty: not in this build.
  std::function<int()> remote_setup_helper;
  // The viewer mode ("--viewer"): its exit status. Empty: not in this build.
  std::function<int(const std::vector<std::string>& args, const std::string& service_base_url)> viewer_mode;
  // Made once the main web view is built: what closing and quitting wait
  // for, given the shell's own quit. Empty: nothing to wait for.
  std::function<std::shared_ptr<WindowStopGuard>(MainViewAccess, std::function<void()> quit)> stop_guard;
  // True while an update installs; the tray's Quit then shows the updates view
  // instead. Empty: never.
  std::function<bool()> update_installing;
};

}  // namespace kelvo::app
