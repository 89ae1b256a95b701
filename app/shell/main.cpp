// kelvo-app: the desktop program.
#include <unistd.h>

#include <cstdio>

#include "app/quick_support/quick_support_app.h"
#include "app/remote_setup/helper_mode.h"
#include "app/remote_setup/request_handlers.h"
#include "app/services/request_handlers.h"
#include "app/shell/app_main.h"
#include "app/tray/tray_parts.h"
#include "app/update/update_worker.h"
#include "app/viewer/open_viewer.h"
#include "app/viewer/viewer_mode.h"

int main(int argc, char** argv) {
  using namespace kelvo::app;
  ShellOptions options;
  const std::string base = options.service_base_url;

  // Updates wait while Quick Support runs, and Quick Support does not start
  // during an install: each asks the other through a function.
  auto quick_busy = std::make_shared<std::function<bool()>>();
  UpdateDeps update_deps = desktop_update_deps(base);
  update_deps.quick_support_busy = [quick_busy] { return *quick_busy && (*quick_busy)(); };
  auto update = std::make_shared<UpdateService>(std::move(update_deps));
  // This build has no run child to pause yet.
  auto quick = make_quick_support_app(default_quick_support_config(base), {},
                                      [update] { return update->update_install_in_progress(); }, xdg_open);
  *quick_busy = quick.busy();
  options.stop_guard = quick.stop_guard();
  options.update_installing = [update] { return update->update_install_in_progress(); };

  options.parts = [base, quick, update] {
    auto refresh = std::make_shared<RefreshSignal>();
    auto service = desktop_service_deps(base);
    service.tray_refresh = [refresh] { refresh->send(); };
    auto tray = desktop_tray_deps(service, refresh);
    auto handlers = update_page_handlers(
        update, quick.page_handlers(remote_setup_page_handlers(
                    desktop_remote_setup_deps(base),
                    service_page_handlers(service, viewer_page_handlers(desktop_viewer_deps(base),
                                                                        unbuilt_page_handlers())))));
    return with_tray(create_startup_parts(std::move(handlers)), std::move(tray));
  };
  options.remote_setup_helper = [base] {
    return run_remote_setup_helper(STDIN_FILENO, stdout, desktop_remote_setup_deps(base));
  };
  options.viewer_mode = [](const std::vector<std::string>& args, const std::string& service_base_url) {
    return run_viewer_mode(args, service_base_url);
  };
  return app_main(std::vector<std::string>(argv, argv + argc), options);
}
