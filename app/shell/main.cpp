// kelvo-app: the desktop program.
#include "app/account/desktop_account.h"
#include "app/shell/app_main.h"

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  options.parts = [base = options.service_base_url] { return kelvo::app::desktop_startup_parts(base); };
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
