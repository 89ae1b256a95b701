#pragma once
// The tray's share of the start-up: the icon with its menu and the thread
// that keeps the "Connect to" list, added to the other start-up parts.

#include <functional>
#include <memory>

#include "app/services/request_handlers.h"
#include "app/services/tray_machine_list.h"
#include "app/shell/startup_parts.h"
#include "app/tray/tray_icon.h"

namespace kelvo::app {

struct TrayDeps {
  // The list thread's service, account and this PC's id; `post` is filled in
  // at start. No thread runs without an account.
  TrayListDeps list;
  // The refresh signal that sign-in, sign-out and the service calls send to.
  std::shared_ptr<RefreshSignal> refresh;
  // The icon; its connect_to opens a viewer window for the chosen computer.
  TrayIconSettings icon;
  // When set, makes the icon's connect_to once the event loop's poster is known.
  std::function<std::function<void(const TrayMachine&)>(const EventPoster&)> make_connect_to;
};

// `inner` with the tray: build_tray makes the icon, start_tray_machine_list
// starts the list thread, tray_menu hands the menu to the event loop.
std::unique_ptr<StartupParts> with_tray(std::unique_ptr<StartupParts> inner, TrayDeps deps);

// The desktop's tray: the service and account of `service`, the icon in the
// private runtime folder, and a "Connect to" that is logged until viewer
// windows are part of the build.
TrayDeps desktop_tray_deps(const ServiceHandlerDeps& service, std::shared_ptr<RefreshSignal> refresh);

}  // namespace kelvo::app
