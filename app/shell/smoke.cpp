#include "app/shell/smoke.h"

#include <unistd.h>

#include <cstdio>

#include "app/shell/ipc_intake.h"
#include "app/shell/local_ui.h"
#include "app/shell/main_shell.h"
#include "common/file_io.h"
#include "platform/gui/gui_loop.h"
#include "platform/paths.h"

namespace kelvo::app {
namespace {

[[noreturn]] void fail(int status, const std::string& why) {
  std::fprintf(stderr, "kelvo-app: %s\n", why.c_str());
  platform::exit_process(status);
}

void on_smoke_event(const UserEvent& event) {
  if (std::holds_alternative<UiReady>(event)) platform::exit_process(0);
  if (std::holds_alternative<StartupTimeout>(event)) platform::exit_process(1);
}

}  // namespace

void run_ui_smoke(const ShellOptions& options) {
  if (auto init = platform::gui_init(); !init) fail(101, init.error().message());
  const EventPoster post = make_event_poster(on_smoke_event);

  platform::WindowSettings ws;
  ws.title = "Kelvo WebView smoke";
  ws.width = 640;
  ws.height = 480;
  auto window = platform::AppWindow::create(ws);
  if (!window) fail(101, window.error().message());
  (*window)->on_close_request([] { platform::exit_process(1); });

  // A folder per process id in the private temporary folder, left behind:
  // a later run with the same id finds it again.
  auto temp = platform::private_temp_dir();
  if (!temp) fail(1, temp.error().message());
  const auto& base = *temp;
  platform::WebViewSettings settings = local_page_view_settings(options.page);
  settings.profile_dir = base / ("kelvo-webview-smoke-" + std::to_string(::getpid()));
  settings.on_message = [post](std::string_view sender, std::string_view text) {
    if (!is_local_page_url(sender)) return;
    if (!is_ui_ready_message(text)) return;
    (void)post(UiReady{});
  };
  auto view = platform::WebView::create(**window, std::move(settings));
  if (!view) fail(1, "cannot build the web view: " + view.error().message());

  if (options.on_view_built) options.on_view_built({**window, **view, [w = window->get()] { w->hide(); }});
  start_timeout_timer(post, options.timings.smoke_timeout);
  platform::gui_run();
  platform::exit_process(1);
}

}  // namespace kelvo::app
