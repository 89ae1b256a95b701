#pragma once
// kelvo-app-test running in a throwaway desktop with its driver connected and
// its page ready, for benchmarks that time work in the real program.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/process/line_child.h"

namespace kelvo::test {

struct RunningApp {
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<LineChild> child;
  std::unique_ptr<AppDriver> driver;

  // The script's value, parsed; null when it failed.
  nlohmann::json eval(const std::string& js) {
    auto reply = parse_json_strict(driver->command(to_wire(nlohmann::json{{"op", "eval"}, {"js", js}})));
    if (!reply || !reply->value("ok", false)) return nullptr;
    auto value = parse_json_strict(reply->value("value", "null"));
    return value ? *value : nlohmann::json();
  }

  // Starts the program (at `program`) with `extra` on top of the desktop's
  // environment; null with `why` when it never got ready.
  static std::unique_ptr<RunningApp> start(const std::string& program, const LineChildOptions::Env& extra,
                                           std::string& why) {
    auto app = std::make_unique<RunningApp>();
    app->desktop = DesktopSession::start(&why);
    if (!app->desktop) return nullptr;
    LineChildOptions o;
    o.env = app->desktop->env();
    const std::string socket = (app->desktop->root() / "driver.sock").string();
    o.env["KELVO_TEST_DRIVER"] = socket;
    o.env["KELVO_TEST_STARTUP_TIMEOUT_MS"] = "120000";
    o.env["KELVO_TEST_WATCHDOG_MS"] = "120000";
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.merge_stderr = true;
    app->child = std::make_unique<LineChild>(std::vector<std::string>{program}, o);
    app->driver = AppDriver::connect(socket, std::chrono::seconds(30));
    if (!app->driver) {
      why = "the driver socket never appeared";
      return nullptr;
    }
    const bool ready = DesktopSession::wait_until(
        [&] { return app->desktop->read_startup_log().find(" main UI ready after first paint\n") != std::string::npos; },
        std::chrono::seconds(60));
    if (!ready) {
      why = "the page never reported ready";
      return nullptr;
    }
    return app;
  }
};

}  // namespace kelvo::test
