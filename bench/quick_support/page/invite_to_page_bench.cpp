// From the mayday child writing its TQ_MAYDAY_INVITE line to the QR code
// drawn in the page of the real program (the fake agent stamps the moment it
// writes; the page notes when the invitation block appears). The page learns
// of the invitation by its status poll, once a second while Quick Support runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "common/json.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/process/line_child.h"

namespace {

using kelvo::test::AppDriver;
using kelvo::test::DesktopSession;
using kelvo::test::LineChild;
using kelvo::test::LineChildOptions;
using nlohmann::json;

struct App {
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<LineChild> child;
  std::unique_ptr<AppDriver> driver;

  json eval(const std::string& js) {
    auto reply = kelvo::parse_json_strict(driver->command(kelvo::to_wire(json{{"op", "eval"}, {"js", js}})));
    if (!reply || !reply->value("ok", false)) return nullptr;
    auto value = kelvo::parse_json_strict(reply->value("value", "null"));
    return value ? *value : json();
  }
  bool wait_js(const std::string& js) {
    return DesktopSession::wait_until([&] { return eval(js) == true; }, std::chrono::seconds(20));
  }
  std::filesystem::path log() const { return desktop->root() / "mayday.log"; }
};

std::unique_ptr<App> start(std::string& why) {
  auto app = std::make_unique<App>();
  app->desktop = DesktopSession::start(&why);
  if (!app->desktop) return nullptr;
  const auto script = app->desktop->root() / "script.txt";
  std::ofstream(script) << "@sleep 300\n@stamp\n"
                           "TQ_MAYDAY_INVITE {\"code\":\"482913\",\"expiresAt\":{EXPIRES},\"joinUrl\":"
                           "\"https://kelvo.example/connect/qr#v=1&t=abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE\","
                           "\"scopes\":[\"view\"]}\n";
  LineChildOptions o;
  o.env = app->desktop->env();
  const std::string socket = (app->desktop->root() / "driver.sock").string();
  o.env["KELVO_TEST_DRIVER"] = socket;
  o.env["KELVO_TEST_AGENT_EXE"] = std::string(KELVO_BINARY_DIR) + "/tests/support/fake_mayday/tq-agent";
  o.env["FAKE_MAYDAY_SCRIPT"] = script.string();
  o.env["FAKE_MAYDAY_LOG"] = app->log().string();
  o.env["KELVO_TEST_STARTUP_TIMEOUT_MS"] = "120000";
  o.env["KELVO_TEST_WATCHDOG_MS"] = "120000";
  o.merge_stderr = true;
  app->child = std::make_unique<LineChild>(
      std::vector<std::string>{std::string(KELVO_BINARY_DIR) + "/tests/support/app_driver/kelvo-app-test"}, o);
  app->driver = AppDriver::connect(socket, std::chrono::seconds(30));
  if (!app->driver) {
    why = "the driver socket never appeared";
    return nullptr;
  }
  if (!DesktopSession::wait_until(
          [&] { return app->desktop->read_startup_log().find(" main UI ready after first paint\n") != std::string::npos; },
          std::chrono::seconds(60))) {
    why = "the page never reported ready";
    return nullptr;
  }
  app->eval("document.getElementById('signinModal').hidden=true;document.querySelector('[data-tab=remote]').click();"
            "new MutationObserver(function(){var l=document.getElementById('maydayLive');"
            " if(!l.hidden&&window.__drawnAt===null&&document.querySelector('#maydayQr svg'))window.__drawnAt=Date.now();})"
            ".observe(document.getElementById('maydayBox'),{attributes:true,subtree:true,childList:true});true");
  return app;
}

long long last_stamp(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  long long stamp = -1;
  while (std::getline(in, line)) {
    if (line.rfind("STAMP ", 0) == 0) stamp = std::stoll(line.substr(6));
  }
  return stamp;
}

void BM_InviteLineToQrDrawn(benchmark::State& state) {
  std::string why;
  auto app = start(why);
  if (!app) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    app->eval("window.__drawnAt=null;document.getElementById('maydayStart').click();true");
    if (!app->wait_js("window.__drawnAt!==null")) {
      state.SkipWithError("the invitation was never drawn");
      return;
    }
    const long long drawn = app->eval("window.__drawnAt").get<long long>();
    state.SetIterationTime(static_cast<double>(drawn - last_stamp(app->log())) / 1000.0);
    app->eval("document.getElementById('maydayStop').click();true");
    if (!app->wait_js("!document.getElementById('maydayStart').hidden")) {
      state.SkipWithError("Quick Support never stopped");
      return;
    }
  }
}
BENCHMARK(BM_InviteLineToQrDrawn)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
