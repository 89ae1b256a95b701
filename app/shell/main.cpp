// kelvo-app: the desktop program.
#include "app/services/request_handlers.h"
#include "app/shell/app_main.h"
#include "app/tray/tray_parts.h"

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  options.parts = [base = options.service_base_url] {
    auto refresh = std::make_shared<kelvo::app::RefreshSignal>();
    auto service = kelvo::app::desktop_service_deps(base);
    service.tray_refresh = [refresh] { refresh->send(); };
    auto tray = kelvo::app::desktop_tray_deps(service, refresh);
    return kelvo::app::with_tray(
        kelvo::app::create_startup_parts(kelvo::app::service_page_handlers(service, kelvo::app::unbuilt_page_handlers())),
        std::move(tray));
  };
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
