#include "tests/support/app_driver/quick_support_seam.h"

#include <atomic>
#include <fstream>
#include <memory>

#include "app/services/request_handlers.h"
#include "common/env.h"
#include "platform/browser.h"

namespace kelvo::test {

std::optional<app::QuickSupportApp> test_quick_support(const std::string& service_base_url) {
  auto exe = env_var("KELVO_TEST_AGENT_EXE");
  if (!exe || exe->empty()) return std::nullopt;
  app::QuickSupportConfig config = app::default_quick_support_config(service_base_url);
  config.agent_exe = *exe;
  const std::string log = env_var("KELVO_TEST_RUN_CHILD_LOG").value_or("");
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto note = [log](const char* what) {
    if (!log.empty()) std::ofstream(log, std::ios::app) << what << std::endl;
  };
  app::RunChildSeam run;
  run.stop_run_child = [alive, note] {
    note("stop");
    return alive->exchange(false);
  };
  run.start_run_child = [alive, note] {
    note("start");
    alive->store(true);
  };
  return app::make_quick_support_app(config, run, nullptr, platform::open_in_browser);
}

}  // namespace kelvo::test
