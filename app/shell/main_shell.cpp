#include "app/shell/main_shell.h"

#include "app/page/embedded.h"
#include "app/shell/local_ui.h"
#include "app/shell/page_reply.h"
#include "app/shell/startup_log.h"
#include "common/file_io.h"
#include "platform/gui/gui_loop.h"
#include "platform/paths.h"

namespace kelvo::app {

EventPoster make_event_poster(std::function<void(const UserEvent&)> handler) {
  auto shared = std::make_shared<std::function<void(const UserEvent&)>>(std::move(handler));
  return [shared, proxy = platform::gui_proxy()](UserEvent event) {
    return proxy.post([shared, event] { (*shared)(event); });
  };
}

platform::WebViewSettings local_page_view_settings(const std::string& page) {
  platform::WebViewSettings s;
  s.scheme = std::string(kLocalScheme);
  auto served = std::make_shared<std::string>(page.empty() ? std::string(page::embedded_page()) : page);
  s.scheme_handler = [served](const platform::SchemeRequest& request) {
    LocalResponse r = serve_local_ui({request.method, request.uri}, *served);
    return platform::SchemeResponse{r.status, std::move(r.headers), std::move(r.body)};
  };
  s.start_uri = std::string(kLocalPageUrl);
  s.background = {9, 8, 6};
  s.allow_navigation = [](std::string_view uri) { return is_local_page_url(uri); };
  return s;
}

MainShell::MainShell(const ShellOptions& options, std::shared_ptr<StartupFlags> flags, EventPoster post)
    : options_(options), recovery_(options.recovery), flags_(std::move(flags)), post_(std::move(post)) {
  const RecoveryActions desktop = desktop_recovery_actions();
  if (!recovery_.ask) recovery_.ask = desktop.ask;
  if (!recovery_.open_url) recovery_.open_url = desktop.open_url;
}

Result<void> MainShell::build_window() {
  platform::WindowSettings settings;
  settings.title = "Kelvo";
  settings.width = 720;
  settings.height = 900;
  settings.min_size = std::pair{620, 640};
  settings.icon_rgba = page::icon_64_rgba();
  settings.icon_size = 64;
  settings.visible = true;
  settings.background = std::array<unsigned char, 3>{9, 8, 6};  // the page's, until it paints
  auto window = platform::AppWindow::create(settings);
  if (!window) return window.error();
  window_ = std::move(*window);
  window_->on_close_request([this] { on_close_requested(); });
  window_->on_focus_change([this](bool gained) {
    if (!view_) return;
    view_->evaluate(gained ? "window.__tqMainWindowForeground&&window.__tqMainWindowForeground()"
                           : "window.__tqMainWindowBackground&&window.__tqMainWindowBackground()");
  });
  return success();
}

Result<void> MainShell::build_view(PageRequestSink requests) {
  intake_ = std::make_unique<IpcIntake>(flags_, post_, std::move(requests));
  platform::WebViewSettings settings = local_page_view_settings(options_.page);
  settings.profile_dir = platform::local_app_dir(kMainProfile);
  settings.on_load = [](platform::LoadEvent event, std::string_view uri) {
    append_startup_log(std::string("main page ") + (event == platform::LoadEvent::Started ? "started" : "finished") +
                       ": " + std::string(uri));
  };
  settings.on_message = [this](std::string_view sender, std::string_view text) {
    intake_->on_ipc_message(sender, text);
  };
  if (auto made = create_private_dir(platform::local_app_dir({})); !made) return made.error();
  auto view = platform::WebView::create(*window_, std::move(settings));
  if (!view) return view.error();
  view_ = std::move(*view);
  if (options_.stop_guard) {
    stop_guard_ = options_.stop_guard({*window_, *view_, [this] { put_away(); }}, [this] { quit(); });
  }
  return success();
}

void MainShell::show_main_window() {
  window_->present();
  if (view_) view_->evaluate("window.__tqMainWindowForeground&&window.__tqMainWindowForeground()");
}

void MainShell::open_updates() {
  show_main_window();
  if (ui_ready_seen_) {
    if (view_) view_->evaluate("window.__tqOpenUpdates&&window.__tqOpenUpdates()");
  } else {
    open_updates_pending_ = true;
  }
}

void MainShell::offer_recovery() { offer_browser_portal(recovery_, options_.service_base_url); }

void MainShell::on_close_requested() {
  if (stop_guard_ && stop_guard_->on_close_request()) return;
  if (view_) {
    view_->evaluate("window.__tqMaydayCredentialRetired&&window.__tqMaydayCredentialRetired()");
    view_->evaluate("window.__tqMainWindowBackground&&window.__tqMainWindowBackground()");
  }
  put_away();
}

void MainShell::put_away() {
  if (tray_ ? tray_->host_present() : tray_present_) {
    window_->hide();
    return;
  }
  // Nothing could bring a hidden window back, and quitting would take this
  // PC offline while the page says Close leaves it online: minimise instead.
  // Starting Kelvo again shows the window.
  append_startup_log(kMinimisedLog);
  window_->minimize();
}

void MainShell::on_menu(const std::string& id) {
  if (id == kMenuOpenKelvo) {
    show_main_window();
  } else if (id == kMenuCheckForUpdates) {
    open_updates();
  } else if (id == kMenuQuitKelvo) {
    // An install under way is not cut short: the updates view shows it.
    if (options_.update_installing && options_.update_installing()) {
      open_updates();
    } else {
      request_quit();
    }
  } else if (tray_) {
    tray_->connect_entry(id);
  }
}

void MainShell::request_quit() {
  if (!stop_guard_ || stop_guard_->on_quit()) quit();
}

void MainShell::quit() {
  platform::gui_quit();
}

void MainShell::on_user_event(const UserEvent& event) {
  if (std::holds_alternative<ShowWindow>(event)) {
    show_main_window();
  } else if (std::holds_alternative<UiReady>(event)) {
    if (!ui_ready_seen_) {
      ui_ready_seen_ = true;
      append_startup_log("main UI ready after first paint");
    }
    if (open_updates_pending_) {
      open_updates_pending_ = false;
      if (view_) view_->evaluate("window.__tqOpenUpdates&&window.__tqOpenUpdates()");
    }
  } else if (const auto* reply = std::get_if<PageReply>(&event)) {
    if (view_) view_->evaluate(reply_script(reply->text));
  } else if (const auto* list = std::get_if<TrayMachines>(&event)) {
    if (tray_) tray_->show_machines(list->machines);
  } else if (const auto* menu = std::get_if<Menu>(&event)) {
    on_menu(menu->id);
  } else if (std::holds_alternative<CloseAnyway>(event)) {
    // Only while a close or quit waits for the revoke. The agent ended every
    // local session when it was told to stop, and its mayday child ends with
    // the app, so nothing can connect through it any more; unattended access
    // resumes at the next start, as after a confirmed revoke.
    if (stop_guard_ && stop_guard_->stop_pending()) quit();
  } else if (std::holds_alternative<SignInRequired>(event)) {
    show_main_window();
    if (view_) view_->evaluate("window.__tqRequireSignIn&&window.__tqRequireSignIn()");
  } else if (std::holds_alternative<StartupTimeout>(event)) {
    if (flags_->ui_ready.load()) return;
    if (!flags_->claim_recovery()) return;
    append_startup_log("main UI startup timed out; offering browser portal");
    window_->set_title("Kelvo — startup recovery");
    offer_recovery();
  }
}

}  // namespace kelvo::app
