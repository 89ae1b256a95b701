// kelvo-app: the desktop program.
#include "app/quick_support/quick_support_app.h"
#include "app/services/request_handlers.h"
#include "app/shell/app_main.h"

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  // Quick Support: this build has no run child to pause and no update install to wait for.
  auto quick = kelvo::app::make_quick_support_app(kelvo::app::default_quick_support_config(options.service_base_url),
                                                  {}, nullptr, kelvo::app::xdg_open);
  options.stop_guard = quick.stop_guard();
  options.parts = [base = options.service_base_url, quick] {
    return kelvo::app::create_startup_parts(quick.page_handlers(
        kelvo::app::service_page_handlers(kelvo::app::desktop_service_deps(base), kelvo::app::unbuilt_page_handlers())));
  };
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
