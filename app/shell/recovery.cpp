#include "app/shell/recovery.h"

#include <thread>

#include "app/shell/service_url.h"
#include "app/shell/startup_log.h"
#include "platform/browser.h"
#include "platform/gui/message_box.h"

namespace kelvo::app {

RecoveryActions desktop_recovery_actions() {
  RecoveryActions actions;
  actions.ask = [] { return platform::ask_yes_no_warning(kRecoveryTitle, kRecoveryText) == platform::Answer::Yes; };
  actions.open_url = [](const std::string& url) { (void)platform::open_in_browser(url); };
  return actions;
}

void offer_browser_portal(const RecoveryActions& actions, const std::string& base_url) {
  if (actions.ask && actions.ask() && actions.open_url) actions.open_url(portal_address(base_url));
}

void start_startup_watchdog(std::shared_ptr<StartupFlags> flags, std::chrono::milliseconds delay,
                            std::function<bool(std::function<void()>)> on_main_thread, std::function<void()> offer) {
  std::thread([flags = std::move(flags), delay, on_main_thread = std::move(on_main_thread), offer = std::move(offer)] {
    std::this_thread::sleep_for(delay);
    if (flags->ui_ready.load()) return;
    if (!flags->claim_recovery()) return;
    append_startup_log("main UI startup exceeded ten seconds; offering browser portal");
    // The question is a dialog of the toolkit, which lives on the main thread.
    on_main_thread(offer);
  }).detach();
}

void start_timeout_timer(EventPoster post, std::chrono::milliseconds delay) {
  std::thread([post = std::move(post), delay] {
    std::this_thread::sleep_for(delay);
    (void)post(StartupTimeout{});
  }).detach();
}

}  // namespace kelvo::app
