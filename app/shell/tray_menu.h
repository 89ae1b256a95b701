#pragma once
// What the event loop needs of the tray: whether a tray host shows it, the
// "Connect to" entries, and the ids of the fixed menu items. Main thread only.

#include <string>
#include <vector>

#include "app/shell/user_event.h"

namespace kelvo::app {

inline constexpr const char* kMenuOpenKelvo = "open-kelvo";
inline constexpr const char* kMenuCheckForUpdates = "check-for-updates";
inline constexpr const char* kMenuQuitKelvo = "quit-kelvo";

// The start-up log's word on a desktop without a tray host.
inline constexpr const char* kNoTrayHostLog = "no tray host; closing the window minimises it and Kelvo keeps running";
// The start-up log's word each time Close minimises the window for want of a tray host.
inline constexpr const char* kMinimisedLog = "main window minimised; no tray host";

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  // True while a tray host shows the icon; without one nothing could bring a
  // hidden window back.
  virtual bool host_present() const = 0;
  // Replaces every "Connect to" entry; the submenu is enabled only with entries.
  virtual void show_machines(const std::vector<TrayMachine>& machines) = 0;
  // Runs the "Connect to" entry with this menu id; false when there is none.
  virtual bool connect_entry(const std::string& id) = 0;
};

}  // namespace kelvo::app
