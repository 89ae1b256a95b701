#pragma once
// Events that other threads post to the main thread's event loop.

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kelvo::app {

// The page reported that it has painted (from the message intake).
struct UiReady {};
// The start-up timer's look at whether the page is ready.
struct StartupTimeout {};
// Bring the main window back (a second start of the app asked for it).
struct ShowWindow {};

// One reply of a page request, as its complete JSON text (from a worker).
struct PageReply {
  std::string text;
};

// One of the account's other computers, as the tray lists it.
struct TrayMachine {
  std::string device_id;
  std::string name;
  bool online = false;
  bool operator==(const TrayMachine&) const = default;
};

// The tray's "Connect to" list (from the tray machine-list thread).
struct TrayMachines {
  std::vector<TrayMachine> machines;
};

// The saved session was refused while no page request was waiting (the
// tray's "Connect to"): show the window on the sign-in screen.
struct SignInRequired {};

// The page's "Close anyway": quit without waiting any longer for the
// service to confirm a Quick Support revoke.
struct CloseAnyway {};

// A tray menu item was chosen: its id.
struct Menu {
  std::string id;
};

using UserEvent =
    std::variant<UiReady, StartupTimeout, ShowWindow, PageReply, TrayMachines, Menu, SignInRequired, CloseAnyway>;

// Posts an event to the main thread; false once the event loop has ended.
using EventPoster = std::function<bool(UserEvent)>;

}  // namespace kelvo::app
