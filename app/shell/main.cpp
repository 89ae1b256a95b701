// kelvo-app: the desktop program.
#include <unistd.h>

#include <cstdio>

#include "app/remote_setup/helper_mode.h"
#include "app/remote_setup/request_handlers.h"
#include "app/services/request_handlers.h"
#include "app/shell/app_main.h"
#include "app/tray/tray_parts.h"
#include "app/update/update_worker.h"
#include "app/viewer/open_viewer.h"
#include "app/viewer/viewer_mode.h"

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  options.parts = [base = options.service_base_url] {
    auto refresh = std::make_shared<kelvo::app::RefreshSignal>();
    auto service = kelvo::app::desktop_service_deps(base);
    service.tray_refresh = [refresh] { refresh->send(); };
    auto tray = kelvo::app::desktop_tray_deps(service, refresh);
    auto update = std::make_shared<kelvo::app::UpdateService>(kelvo::app::desktop_update_deps(base));
    auto handlers = kelvo::app::update_page_handlers(
        update, kelvo::app::remote_setup_page_handlers(
                    kelvo::app::desktop_remote_setup_deps(base),
                    kelvo::app::service_page_handlers(
                        service, kelvo::app::viewer_page_handlers(kelvo::app::desktop_viewer_deps(base),
                                                                  kelvo::app::unbuilt_page_handlers()))));
    return kelvo::app::with_tray(kelvo::app::create_startup_parts(std::move(handlers)), std::move(tray));
  };
  options.remote_setup_helper = [base = options.service_base_url] {
    return kelvo::app::run_remote_setup_helper(STDIN_FILENO, stdout, kelvo::app::desktop_remote_setup_deps(base));
  };
  options.viewer_mode = [](const std::vector<std::string>& args, const std::string& base) {
    return kelvo::app::run_viewer_mode(args, base);
  };
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
