// kelvo-app: the desktop program.
#include "app/account/desktop_account.h"
#include "app/services/request_handlers.h"
#include "app/shell/app_main.h"

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  options.parts = [base = options.service_base_url] {
    auto account = kelvo::app::DesktopAccount::create(base);
    auto service = kelvo::app::desktop_service_deps(base);
    account->attach(service);
    auto handlers = kelvo::app::account_page_handlers(
        account, kelvo::app::service_page_handlers(service, kelvo::app::unbuilt_page_handlers()));
    return kelvo::app::with_account(account, kelvo::app::create_startup_parts(handlers));
  };
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
