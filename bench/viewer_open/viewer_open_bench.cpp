// Opening a viewer: the tray's connect action (ticket request on its own
// thread, viewer process start) to the viewer page's first load, and a viewer
// process start to its window being mapped. Runs kelvo-app-test in a
// throwaway desktop against the TLS service double.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/services/account_session.h"
#include "app/viewer/open_viewer.h"
#include "app/viewer/viewer_mode.h"
#include "app/viewer/viewer_process.h"
#include "platform/process.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/service_double/service_double.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::test::DesktopSession;

constexpr const char* kCredential =
    R"({"ticket":"T1","deviceId":"dev-1","refreshId":"R1","refreshToken":"S1","refreshExpiresAt":5.0})";

// Reports its load, then goes back to the portal, which closes the window.
constexpr const char* kPage =
    "<!doctype html><html><body><script>fetch('/bench/loaded',{method:'POST',body:location.href}).then(function(){"
    "location.href='/portal.html';});</script></body></html>";

std::string app_test_binary() { return std::string(KELVO_BINARY_DIR) + "/tests/support/app_driver/kelvo-app-test"; }

class Account : public kelvo::app::AccountSession {
 public:
  std::string token() const override { return "bench-session"; }
  std::string machine_name() const override { return "Bench"; }
  bool retire_if_current(const std::string&) override { return false; }
};

struct Setup {
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<kelvo::test::ServiceDouble> service;
  std::string base;

  bool start(std::string& why) {
    desktop = DesktopSession::start(&why);
    if (!desktop) return false;
    service = std::make_unique<kelvo::test::ServiceDouble>(kelvo::test::Options{.tls = true});
    base = service->http_url();
    service->route("POST", "/api/viewer-ticket", kelvo::test::HttpReply{.status = 200, .body = kCredential});
    service->route("GET", "/viewer.html?*", kelvo::test::HttpReply{.status = 200, .body = kPage, .content_type = "text/html"});
    service->route("POST", "/bench/loaded", kelvo::test::HttpReply{.status = 200, .body = "{}"});
    // The viewers inherit this process's environment.
    for (const auto& [name, value] : desktop->env()) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::setenv("TQ_TEST_SERVICE_URL", base.c_str(), 1);
    ::setenv("TQ_TEST_CA_FILE", service->ca_file().c_str(), 1);
    return true;
  }

  std::size_t loads() const {
    std::size_t n = 0;
    for (const auto& r : service->records().requests) n += r.target == "/bench/loaded" ? 1 : 0;
    return n;
  }
};

void BM_ConnectToFirstLoad(benchmark::State& state) {
  Setup s;
  std::string why;
  if (!s.start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  Account account;
  kelvo::app::TrayConnectDeps deps;
  deps.viewer.endpoint = kelvo::app::service_endpoint(s.base);
  deps.viewer.account = &account;
  deps.viewer.spawn = [](const std::string& address, const std::string& title, const kelvo::app::ViewerCredential& c) {
    return kelvo::app::spawn_viewer_process_with(app_test_binary(), address, title, c);
  };
  auto connect = kelvo::app::tray_connect_action(deps);
  for (auto _ : state) {
    const std::size_t before = s.loads();
    const auto t0 = Clock::now();
    connect("dev-1");
    if (!DesktopSession::wait_until([&] { return s.loads() > before; }, std::chrono::seconds(60))) {
      state.SkipWithError("the viewer page never loaded");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_ConnectToFirstLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ViewerStartToWindowMapped(benchmark::State& state) {
  Setup s;
  std::string why;
  if (!s.start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string title = kelvo::app::viewer_window_title("Bench");
  for (auto _ : state) {
    kelvo::platform::SpawnOptions options;
    options.feed_stdin = true;
    const auto t0 = Clock::now();
    auto child = kelvo::platform::ChildProcess::spawn(
        {app_test_binary(), "--viewer", s.base + "/viewer.html?target=dev-1", "--title", "Bench"}, options);
    if (!child || !child->write_stdin(kCredential)) {
      state.SkipWithError("the viewer did not start");
      return;
    }
    child->close_stdin();
    const bool mapped = DesktopSession::wait_until(
        [&] {
          return !s.desktop->run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).empty();
        },
        std::chrono::seconds(60));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    child->kill_and_reap();
    if (!mapped) {
      state.SkipWithError("the window was never mapped");
      return;
    }
  }
}
BENCHMARK(BM_ViewerStartToWindowMapped)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
