#pragma once
// Events that other threads post to the main thread's event loop.

#include <functional>
#include <variant>

namespace kelvo::app {

// The page reported that it has painted (from the message intake).
struct UiReady {};
// The start-up timer's look at whether the page is ready.
struct StartupTimeout {};
// Bring the main window back (a second start of the app asked for it).
struct ShowWindow {};

using UserEvent = std::variant<UiReady, StartupTimeout, ShowWindow>;

// Posts an event to the main thread; false once the event loop has ended.
using EventPoster = std::function<bool(UserEvent)>;

}  // namespace kelvo::app
