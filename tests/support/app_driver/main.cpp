// kelvo-app-test: kelvo-app with the seams tests need: the service base URL
// from TQ_TEST_SERVICE_URL, a page from KELVO_TEST_PAGE, shortened time
// limits, the page request handlers of KELVO_TEST_HANDLERS (or, with
// KELVO_TEST_ACCOUNT, the program's own service and account parts) and the
// remote control of KELVO_TEST_DRIVER. Never shipped.
#include <cstdio>
#include <cstdlib>

#include "app/account/desktop_account.h"
#include "app/shell/app_main.h"
#include "common/env.h"
#include "common/file_io.h"
#include "tests/support/app_driver/driver.h"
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
  if (auto handlers = kelvo::env_var("KELVO_TEST_HANDLERS"); handlers && *handlers == "1") {
    options.parts = [] { return kelvo::app::create_startup_parts(kelvo::test::test_page_handlers()); };
  } else if (kelvo::env_flag_exactly_one("KELVO_TEST_ACCOUNT")) {
    options.parts = [base = options.service_base_url] { return kelvo::app::desktop_startup_parts(base); };
  }
  if (auto socket = kelvo::env_var("KELVO_TEST_DRIVER"); socket && !socket->empty()) {
    options.on_view_built = [path = *socket](kelvo::app::MainViewAccess access) {
      kelvo::test::start_app_driver(path, access);
    };
  }
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
