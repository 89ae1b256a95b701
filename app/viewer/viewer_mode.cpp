#include "app/viewer/viewer_mode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <glib.h>

#include "app/page/embedded.h"
#include "app/services/service_api.h"
#include "app/shell/startup_log.h"
#include "app/viewer/service_origin.h"
#include "app/viewer/viewer_downloads.h"
#include "app/viewer/viewer_process.h"
#include "app/viewer/viewer_rules.h"
#include "common/ascii.h"
#include "common/env.h"
#include "platform/browser.h"
#include "platform/gui/app_window.h"
#include "platform/gui/gui_loop.h"
#include "platform/gui/viewer_web_view.h"
#include "platform/paths.h"

namespace kelvo::app {
namespace {

void error_line(const std::string& text) { std::fprintf(stderr, "kelvo-app: %s\n", text.c_str()); }

std::string read_all_stdin() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of input, or a read failure: keep what was read
  }
  if (!is_valid_utf8(text)) text.clear();
  return text;
}

// What the loop and the web view's rules share, on the main thread.
struct ViewerState {
  std::string base_url;
  ViewerCredential credential;
  std::string title;
  DownloadRules downloads;
  bool close_signal = false;
  std::unique_ptr<platform::AppWindow> window;
  std::unique_ptr<platform::ViewerWebView> view;
};

bool navigate(ViewerState& s, std::string_view url) {
  // This web view asks the navigation rule about a link's download of a
  // blob, which the service page makes in place: the download rules judge it.
  if (url.size() > 5 && ascii_iequals(url.substr(0, 5), "blob:") && is_trusted_download_url(url, s.base_url)) {
    return true;
  }
  switch (decide_viewer_navigation(url, s.base_url)) {
    case ViewerNavigation::Allow:
      return true;
    case ViewerNavigation::OpenHome:
      (void)platform::open_in_browser(s.base_url + "/");
      return false;
    case ViewerNavigation::Close:
      s.close_signal = true;
      return false;
    case ViewerNavigation::Refuse:
      return false;
  }
  return false;
}

void open_viewer_window(const ViewerState& s, std::string_view url) {
  if (!accept_viewer_window_request(url, s.credential.deviceId, s.base_url)) return;
  if (auto started = spawn_viewer_process(std::string(url), s.title, s.credential); !started) {
    append_startup_log("couldn't open a viewer-owned child window: " + started.error().message());
  }
}

gboolean poll_close(gpointer data) {
  auto* s = static_cast<ViewerState*>(data);
  if (s->close_signal) {
    platform::gui_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

ViewerArgs parse_viewer_args(const std::vector<std::string>& args) {
  ViewerArgs out{"", "Kelvo"};
  bool address_seen = false, title_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!address_seen && args[i] == "--viewer") {
      address_seen = true;
      if (i + 1 < args.size() && is_valid_utf8(args[i + 1])) out.address = args[i + 1];
    }
    if (!title_seen && args[i] == "--title") {
      title_seen = true;
      if (i + 1 < args.size() && is_valid_utf8(args[i + 1])) out.title = args[i + 1];
    }
  }
  return out;
}

std::string viewer_window_title(const std::string& title) { return "Kelvo \u2014 " + title; }

int run_viewer_mode(const std::vector<std::string>& args, const std::string& service_base_url,
                    const ViewerTimings& timings) {
  const ViewerArgs parsed = parse_viewer_args(args);
  auto credential = decode_viewer_credential(read_all_stdin());
  if (!credential) {
    error_line("couldn't read the viewer session credential: " + credential.error().message());
    return 1;
  }

  if (auto init = platform::gui_init(); !init) {
    error_line("cannot create the event loop: " + init.error().message());
    return 1;
  }
  auto state = std::make_unique<ViewerState>();
  ViewerState& s = *state;
  s.base_url = service_base_url;
  s.credential = std::move(*credential);
  s.title = parsed.title;

  platform::WindowSettings window;
  window.title = viewer_window_title(parsed.title);
  window.width = 1280;
  window.height = 800;
  window.icon_rgba = page::icon_64_rgba();
  window.icon_size = 64;
  auto made = platform::AppWindow::create(window);
  if (!made) {
    error_line("cannot create the viewer window: " + made.error().message());
    return 1;
  }
  s.window = std::move(*made);

  s.downloads.service_base_url = service_base_url;
  s.downloads.downloads = platform::user_downloads_dir();

  platform::ViewerWebViewSettings view;
  view.profile_dir = platform::local_app_dir(kViewerProfile);
  view.start_uri = parsed.address;
  view.background = {0, 0, 0};
  view.start_script = viewer_start_script(service_base_url, s.credential);
  view.allow_navigation = [&s](std::string_view url) { return navigate(s, url); };
  view.on_new_window = [&s](std::string_view url) { open_viewer_window(s, url); };
  view.allow_clipboard_read = [&s](std::string_view uri) { return is_service_origin(uri, s.base_url); };
  view.on_download_start = [&s](std::string_view url, std::string_view suggested) {
    return save_viewer_download(url, suggested, s.downloads);
  };
  view.on_download_end = [&s](std::string_view url, const std::optional<std::filesystem::path>& destination,
                              bool success) { log_viewer_download_result(url, destination, success, s.downloads); };
  if (auto ca = env_var(kTestCaFileEnv); ca && !ca->empty()) view.extra_ca_file = *ca;
  auto built = platform::ViewerWebView::create(*s.window, std::move(view));
  if (!built) {
    error_line("cannot build the viewer web view: " + built.error().message());
    return 1;
  }
  s.view = std::move(*built);

  s.window->on_close_request([] { platform::gui_quit(); });
  s.window->on_focus_change([&s](bool gained) {
    if (gained) s.view->evaluate(kResumeScript);
  });
  g_timeout_add(static_cast<guint>(timings.close_poll.count()), poll_close, &s);

  platform::gui_run();
  // The window and view go with the process; child viewers run on.
  (void)state.release();
  return 0;
}

}  // namespace kelvo::app
