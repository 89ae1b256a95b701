// From the mayday child writing its TQ_MAYDAY_INVITE line to the QR code
// drawn in the page of the real program (the fake agent stamps the moment it
// writes; the page notes when the invitation block appears). The page learns
// of the invitation by its status poll, once a second while Quick Support runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/support/desktop/running_app.h"

namespace {

using kelvo::test::DesktopSession;
using kelvo::test::RunningApp;

bool wait_js(RunningApp& app, const std::string& js) {
  return DesktopSession::wait_until([&] { return app.eval(js) == true; }, std::chrono::seconds(20));
}

std::unique_ptr<RunningApp> start(std::string& why, std::filesystem::path& log) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelvo-bench-mayday-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "script.txt";
  log = dir / "mayday.log";
  std::ofstream(script) << "@sleep 300\n@stamp\n"
                           "TQ_MAYDAY_INVITE {\"code\":\"482913\",\"expiresAt\":{EXPIRES},\"joinUrl\":"
                           "\"https://kelvo.example/connect/qr#v=1&t=abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE\","
                           "\"scopes\":[\"view\"]}\n";
  auto app = RunningApp::start(
      std::string(KELVO_BINARY_DIR) + "/tests/support/app_driver/kelvo-app-test",
      {{"KELVO_TEST_AGENT_EXE", std::string(KELVO_BINARY_DIR) + "/tests/support/fake_mayday/tq-agent"},
       {"FAKE_MAYDAY_SCRIPT", script.string()},
       {"FAKE_MAYDAY_LOG", log.string()}},
      why);
  if (!app) return nullptr;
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
  std::filesystem::path log;
  auto app = start(why, log);
  if (!app) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    app->eval("window.__drawnAt=null;document.getElementById('maydayStart').click();true");
    if (!wait_js(*app, "window.__drawnAt!==null")) {
      state.SkipWithError("the invitation was never drawn");
      return;
    }
    const long long drawn = app->eval("window.__drawnAt").get<long long>();
    state.SetIterationTime(static_cast<double>(drawn - last_stamp(log)) / 1000.0);
    app->eval("document.getElementById('maydayStop').click();true");
    if (!wait_js(*app, "!document.getElementById('maydayStart').hidden")) {
      state.SkipWithError("Quick Support never stopped");
      return;
    }
  }
  app.reset();
  std::filesystem::remove_all(log.parent_path());
}
BENCHMARK(BM_InviteLineToQrDrawn)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
