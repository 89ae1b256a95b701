// kelvo-app: the desktop program.
#include "app/services/request_handlers.h"
#include "app/shell/app_main.h"
#include "app/update/update_worker.h"

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  options.parts = [base = options.service_base_url] {
    auto update = std::make_shared<kelvo::app::UpdateService>(kelvo::app::desktop_update_deps(base));
    return kelvo::app::create_startup_parts(kelvo::app::update_page_handlers(
        update,
        kelvo::app::service_page_handlers(kelvo::app::desktop_service_deps(base), kelvo::app::unbuilt_page_handlers())));
  };
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
