#pragma once
// The main window, its web view and the event loop's handler of the normal
// mode. Main thread only.

#include <memory>
#include <string>

#include "app/shell/ipc_intake.h"
#include "app/shell/recovery.h"
#include "app/shell/shell_options.h"
#include "app/shell/tray_menu.h"
#include "app/shell/user_event.h"
#include "common/result.h"
#include "platform/gui/app_window.h"
#include "platform/gui/web_view.h"

namespace kelvo::app {

inline constexpr const char* kMainProfile = "WebView-main-v2";

class MainShell {
 public:
  MainShell(const ShellOptions& options, std::shared_ptr<StartupFlags> flags, EventPoster post);

  // Step 8: the main window (title "Kelvo", 720 x 900, at least 620 x 640,
  // the 64-pixel icon, shown).
  Result<void> build_window();
  // Step 11: the web view in it, with its handlers.
  Result<void> build_view(PageRequestSink requests);

  // Without a tray there is no way back to a hidden window: Close minimises it.
  void set_tray_present(bool present) { tray_present_ = present; }
  // The tray's menu; its host, once it has one, decides what Close does.
  void set_tray(TrayMenu* tray) { tray_ = tray; }

  void on_user_event(const UserEvent& event);
  // The recovery question, for a caller that has just claimed recovery.
  void offer_recovery();
  void show_main_window();
  // What Close does once nothing waits: hides the window to the tray, or
  // minimises it without a tray host.
  void put_away();
  // Quit (the tray's "Quit Kelvo"): ends the loop unless the stop guard waits first.
  void request_quit();
  // "Check for Updates…": the window, then the updates view once the page is ready.
  void open_updates();

  platform::AppWindow& window() { return *window_; }
  platform::WebView& view() { return *view_; }
  IpcIntake& intake() { return *intake_; }

 private:
  void on_close_requested();
  void on_menu(const std::string& id);
  void quit();

  const ShellOptions& options_;
  RecoveryActions recovery_;
  std::shared_ptr<StartupFlags> flags_;
  EventPoster post_;
  std::unique_ptr<platform::AppWindow> window_;
  std::unique_ptr<platform::WebView> view_;
  std::unique_ptr<IpcIntake> intake_;
  std::shared_ptr<WindowStopGuard> stop_guard_;
  bool tray_present_ = false;
  TrayMenu* tray_ = nullptr;
  bool ui_ready_seen_ = false;
  bool open_updates_pending_ = false;
};

// The event poster of a loop proxy: each event runs `handler` on the main thread.
EventPoster make_event_poster(std::function<void(const UserEvent&)> handler);

// The web view settings that the main window and smoke mode share: the local
// page under the "kelvo" scheme, the background, the navigation rule.
platform::WebViewSettings local_page_view_settings(const std::string& page);

}  // namespace kelvo::app
