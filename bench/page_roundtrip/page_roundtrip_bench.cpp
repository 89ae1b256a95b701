// A page request's round trip through the real program: the page's rpc, the
// message channel, the intake, a worker, the event loop and the reply script,
// timed inside the page. 1,000 requests one at a time and 50 in flight, for
// a cheap command and for a 1 MiB reply; median and 99th percentile in ms.

#include <benchmark/benchmark.h>

#include <chrono>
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
};

std::unique_ptr<App> start(std::string& why) {
  auto app = std::make_unique<App>();
  app->desktop = DesktopSession::start(&why);
  if (!app->desktop) return nullptr;
  LineChildOptions o;
  o.env = app->desktop->env();
  const std::string socket = (app->desktop->root() / "driver.sock").string();
  o.env["KELVO_TEST_DRIVER"] = socket;
  o.env["KELVO_TEST_HANDLERS"] = "1";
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
  const bool ready = DesktopSession::wait_until(
      [&] { return app->desktop->read_startup_log().find(" main UI ready after first paint\n") != std::string::npos; },
      std::chrono::seconds(60));
  if (!ready) {
    why = "the page never reported ready";
    return nullptr;
  }
  return app;
}

// Runs `total` requests with `in_flight` outstanding in the page; the sorted
// latencies' median and 99th percentile.
void round_trips(benchmark::State& state, const std::string& cmd, const json& extra, int in_flight) {
  std::string why;
  auto app = start(why);
  if (!app) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int total = 1000;
  const std::string script =
      "window.__bench = null; (function (cmd, extra, total, inFlight) {"
      " var lat = [], started = 0, done = 0, bad = 0;"
      " function one() { if (started >= total) return; started++; var t0 = performance.now();"
      "  rpc(cmd, extra, 120000).then(function (r) {"
      "   lat.push(performance.now() - t0); if (r.error === 'the app stopped responding') bad++;"
      "   if (++done === total) { lat.sort(function (a, b) { return a - b; });"
      "    window.__bench = {median: lat[Math.floor(total / 2)], p99: lat[Math.ceil(total * 0.99) - 1], bad: bad,"
      "     wall: performance.now() - window.__benchStart}; } else one(); }); }"
      " window.__benchStart = performance.now(); for (var i = 0; i < inFlight; i++) one();"
      "})(" + kelvo::to_wire(json(cmd)) + ", " + kelvo::to_wire(extra) + ", " + std::to_string(total) + ", " +
      std::to_string(in_flight) + "); 0";
  json result;
  for (auto _ : state) {
    app->eval(script);
    DesktopSession::wait_until(
        [&] {
          result = app->eval("window.__bench");
          return result.is_object();
        },
        std::chrono::minutes(5));
    if (!result.is_object()) {
      state.SkipWithError("the requests did not finish");
      return;
    }
    state.SetIterationTime(result.value("wall", 0.0) / 1000.0);
  }
  state.counters["median_ms"] = result.value("median", 0.0);
  state.counters["p99_ms"] = result.value("p99", 0.0);
  state.counters["timed_out"] = result.value("bad", 0);
}

const json kCheap = json::object();
const json kMiB = json{{"op", "pad"}, {"body", 1 << 20}};

void BM_Cheap_OneAtATime(benchmark::State& s) { round_trips(s, "status", kCheap, 1); }
void BM_Cheap_50InFlight(benchmark::State& s) { round_trips(s, "status", kCheap, 50); }
void BM_1MiB_OneAtATime(benchmark::State& s) { round_trips(s, "fleet", kMiB, 1); }
void BM_1MiB_50InFlight(benchmark::State& s) { round_trips(s, "fleet", kMiB, 50); }

BENCHMARK(BM_Cheap_OneAtATime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cheap_50InFlight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_1MiB_OneAtATime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_1MiB_50InFlight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
