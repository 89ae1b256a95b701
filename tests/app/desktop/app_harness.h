#pragma once
// Starting kelvo-app and kelvo-app-test in a throwaway desktop, and the
// pieces the desktop tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/process/child_process.h"
#include "tests/support/process/line_child.h"

namespace kelvo::test {

inline std::string app_binary() { return std::string(KELVO_BINARY_DIR) + "/app/shell/kelvo-app"; }
inline std::string app_test_binary() { return std::string(KELVO_BINARY_DIR) + "/tests/support/app_driver/kelvo-app-test"; }

// A page that never reports ready, with the window callbacks counted.
inline constexpr const char* kSilentPage =
    "<!doctype html><html><body style=\"background:#090806\"><p>silent</p><script>"
    "window.__fg=0;window.__bg=0;"
    "window.__tqMainWindowForeground=function(){window.__fg++;};"
    "window.__tqMainWindowBackground=function(){window.__bg++;};"
    "</script></body></html>";

inline std::string page_posting(const std::string& js_message) {
  return "<!doctype html><html><body><script>requestAnimationFrame(function(){requestAnimationFrame(function(){"
         "window.ipc.postMessage(" + js_message + ");});});</script></body></html>";
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = DesktopSession::start(&why);
    ASSERT_TRUE(desktop_) << why;
  }

  std::string driver_path() const { return (desktop_->root() / "driver.sock").string(); }

  // Writes a page file for KELVO_TEST_PAGE.
  std::string write_page(const std::string& html) {
    const auto path = desktop_->root() / ("page-" + std::to_string(pages_++) + ".html");
    std::ofstream(path) << html;
    return path.string();
  }

  // The app's own page with each text replaced (a time limit made shorter or
  // longer) as a file for KELVO_TEST_PAGE; "" when a text is not in the page.
  std::string write_own_page(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::ifstream source(std::string(KELVO_SOURCE_DIR) + "/app/page/index.html");
    std::string page((std::istreambuf_iterator<char>(source)), {});
    auto all = changes;
    all.emplace_back("@KELVO_SERVICE_URL@", "https://kelvo.example");
    for (const auto& [from, to] : all) {
      const auto at = page.find(from);
      if (at == std::string::npos) return "";
      page.replace(at, from.size(), to);
    }
    return write_page(page);
  }

  LineChildOptions options(const LineChildOptions::Env& extra = {}) const {
    LineChildOptions o;
    o.env = desktop_->env();
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.merge_stderr = true;
    return o;
  }

  // Starts kelvo-app-test in the normal mode with its driver and connects.
  std::unique_ptr<LineChild> start_app(const LineChildOptions::Env& extra = {}) {
    // Recovery stays out of the way unless a test asks for it: a loaded
    // machine may take longer than the real limits to paint.
    LineChildOptions::Env env = {{"KELVO_TEST_STARTUP_TIMEOUT_MS", "120000"}, {"KELVO_TEST_WATCHDOG_MS", "120000"}};
    for (const auto& [k, v] : extra) env[k] = v;
    env["KELVO_TEST_DRIVER"] = driver_path();
    auto child = std::make_unique<LineChild>(std::vector<std::string>{app_test_binary()}, options(env));
    EXPECT_TRUE(child->started());
    driver_ = AppDriver::connect(driver_path(), std::chrono::seconds(30));
    EXPECT_TRUE(driver_) << "the driver socket never appeared";
    return child;
  }

  nlohmann::json drive(const nlohmann::json& cmd) {
    if (!driver_) return nlohmann::json::object();
    auto reply = parse_json_strict(driver_->command(to_wire(cmd)));
    return reply ? *reply : nlohmann::json::object();
  }

  // The JSON value of a script, parsed.
  nlohmann::json eval(const std::string& js) {
    auto reply = drive({{"op", "eval"}, {"js", js}});
    if (!reply.value("ok", false)) return nlohmann::json("eval failed: " + reply.dump());
    auto value = parse_json_strict(reply.value("value", "null"));
    return value ? *value : nlohmann::json();
  }

  bool log_has(const std::string& message) const {
    return desktop_->read_startup_log().find(" " + message + "\n") != std::string::npos;
  }

  bool wait_for_log(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return DesktopSession::wait_until([&] { return log_has(message); }, limit);
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<AppDriver> driver_;
  int pages_ = 0;
};

}  // namespace kelvo::test
