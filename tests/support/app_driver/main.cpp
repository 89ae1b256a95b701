// kelvo-app-test: kelvo-app with the seams tests need: the service base URL
// from TQ_TEST_SERVICE_URL, a page from KELVO_TEST_PAGE, shortened time
// limits, the saved session KELVO_TEST_SESSION, the page request handlers of
// KELVO_TEST_HANDLERS, the update work of KELVO_TEST_UPDATE, the tray's
// "Connect to" opening viewers as in the program with
// KELVO_TEST_TRAY_VIEWER=1, Quick Support with the agent of
// KELVO_TEST_AGENT_EXE (or, with KELVO_TEST_ACCOUNT, the program's own
// composition of all its parts) and the remote control of KELVO_TEST_DRIVER
// (which also sends the tray refresh signal: {"op":"trayRefresh"}). Never
// shipped.
#include <cstdio>
#include <cstdlib>

#include "app/program/desktop_program.h"
#include "app/services/request_handlers.h"
#include "app/shell/app_main.h"
#include "app/tray/tray_parts.h"
#include "app/update/update_worker.h"
#include "app/viewer/open_viewer.h"
#include "app/viewer/viewer_mode.h"
#include "common/env.h"
#include "common/file_io.h"
#include "tests/app/services/fake_account.h"
#include "tests/support/app_driver/driver.h"
#include "tests/support/app_driver/quick_support_seam.h"
#include "tests/support/app_driver/test_handlers.h"

namespace {

void read_ms(const char* name, std::chrono::milliseconds& into) {
  if (auto v = kelvo::env_var(name); v && !v->empty()) into = std::chrono::milliseconds(std::atol(v->c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  if (auto url = kelvo::env_var("TQ_TEST_SERVICE_URL")) {
    if (auto origin = kelvo::app::parse_service_origin(*url)) {
      options.service_base_url = *origin;
    } else {
      std::fprintf(stderr, "kelvo-app-test: TQ_TEST_SERVICE_URL ignored: not an https origin without a path\n");
    }
  }
  if (auto page = kelvo::env_var("KELVO_TEST_PAGE"); page && !page->empty()) {
    auto text = kelvo::read_file(*page, 1 << 20);
    if (!text) {
      std::fprintf(stderr, "kelvo-app-test: cannot read %s\n", page->c_str());
      return 1;
    }
    options.page = *text;
  }
  read_ms("KELVO_TEST_WATCHDOG_MS", options.timings.watchdog);
  read_ms("KELVO_TEST_STARTUP_TIMEOUT_MS", options.timings.startup_timeout);
  read_ms("KELVO_TEST_SMOKE_TIMEOUT_MS", options.timings.smoke_timeout);

  // The program's own parts, with a session held in memory when a test gives one.
  static kelvo::app::FakeAccount account;
  auto refresh = std::make_shared<kelvo::app::RefreshSignal>();
  auto service = kelvo::app::desktop_service_deps(options.service_base_url);
  service.tray_refresh = [refresh] { refresh->send(); };
  if (auto session = kelvo::env_var("KELVO_TEST_SESSION"); session && !session->empty()) {
    account.set(*session);
    service.account = &account;
  }
  auto handlers = kelvo::app::service_page_handlers(service, kelvo::app::unbuilt_page_handlers());
  if (auto test = kelvo::env_var("KELVO_TEST_HANDLERS"); test && *test == "1") {
    handlers = kelvo::test::test_page_handlers(std::move(handlers));
  }
  // KELVO_TEST_UPDATE=1: the update commands answered by the real update
  // work against the service at TQ_TEST_SERVICE_URL (signed with the test key),
  // refusing installs as on this desktop; "install": with the install path
  // of a system where the installer runs.
  if (auto update = kelvo::env_var("KELVO_TEST_UPDATE"); update && (*update == "1" || *update == "install")) {
    auto deps = kelvo::app::desktop_update_deps(options.service_base_url);
    deps.installer_runs_here = *update == "install";
    auto updates = std::make_shared<kelvo::app::UpdateService>(std::move(deps));
    // Quit during an install opens the updates view, as in the program.
    options.update_installing = [updates] { return updates->update_install_in_progress(); };
    handlers = kelvo::app::update_page_handlers(std::move(updates), std::move(handlers));
  }
  if (auto quick = kelvo::test::test_quick_support(options.service_base_url)) {
    options.stop_guard = quick->stop_guard();
    handlers = quick->page_handlers(std::move(handlers));
  }
  if (kelvo::env_flag_exactly_one("KELVO_TEST_ACCOUNT")) {
    // The program's own composition, whole.
    kelvo::app::compose_desktop_program(options);
  } else {
    auto tray = kelvo::app::desktop_tray_deps(service, refresh);
    if (kelvo::env_flag_exactly_one("KELVO_TEST_TRAY_VIEWER")) {
      auto viewer = kelvo::app::desktop_viewer_deps(options.service_base_url);
      viewer.account = service.account;
      viewer.tray_refresh = service.tray_refresh;
      tray.make_connect_to = kelvo::app::tray_viewer_connect(std::move(viewer), refresh);
    }
    options.parts = [handlers, tray] {
      return kelvo::app::with_tray(kelvo::app::create_startup_parts(handlers), tray);
    };
  }
  if (auto socket = kelvo::env_var("KELVO_TEST_DRIVER"); socket && !socket->empty()) {
    options.on_view_built = [path = *socket, refresh](kelvo::app::MainViewAccess access) {
      kelvo::test::DriverOps ops;
      ops["trayRefresh"] = [refresh](const nlohmann::json&) {
        refresh->send();
        return nlohmann::json{{"ok", true}};
      };
      kelvo::test::start_app_driver(path, access, std::move(ops));
    };
  }
  options.viewer_mode = [](const std::vector<std::string>& args, const std::string& base) {
    return kelvo::app::run_viewer_mode(args, base);
  };
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
