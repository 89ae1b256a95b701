#pragma once
// Start-up watchdogs: whoever first finds the page not ready offers, once
// per process, to open the service's web portal in the browser instead.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/user_event.h"

namespace kelvo::app {

// Time limits of the start-up and of smoke mode. Tests shorten them.
struct ShellTimings {
  std::chrono::milliseconds watchdog{10'000};         // from just before the web view is built
  std::chrono::milliseconds startup_timeout{5'000};   // from the end of the build
  std::chrono::milliseconds smoke_timeout{10'000};    // smoke mode, from the end of the build
};

struct StartupFlags {
  std::atomic<bool> ui_ready{false};
  std::atomic<bool> recovery_offered{false};

  // The one compare-and-set that decides who offers recovery.
  bool claim_recovery() {
    bool expected = false;
    return recovery_offered.compare_exchange_strong(expected, true);
  }
};

inline constexpr const char* kRecoveryTitle = "Kelvo startup recovery";
inline constexpr const char* kRecoveryText =
    "Kelvo could not start its built-in window. Open the secure Kelvo portal in your browser instead?";

// How the question is asked and the browser opened; main thread for `ask`.
struct RecoveryActions {
  std::function<bool()> ask;                            // true for Yes
  std::function<void(const std::string& url)> open_url;  // errors ignored
};

// The desktop's dialog and xdg-open.
RecoveryActions desktop_recovery_actions();

// Shows the question (main thread) and, on Yes, opens base + "/portal.html".
void offer_browser_portal(const RecoveryActions& actions, const std::string& base_url);

// Starts the watchdog thread: after `delay`, if the page is not ready and
// nobody has offered yet, logs its line and has `on_main_thread` run the
// offer on the main thread. Detached.
void start_startup_watchdog(std::shared_ptr<StartupFlags> flags, std::chrono::milliseconds delay,
                            std::function<bool(std::function<void()>)> on_main_thread, std::function<void()> offer);

// Starts the timer thread that posts StartupTimeout after `delay` (a failed
// post is ignored). Detached.
void start_timeout_timer(EventPoster post, std::chrono::milliseconds delay);

}  // namespace kelvo::app
