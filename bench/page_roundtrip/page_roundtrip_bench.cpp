// A page request's round trip through the real program: the page's rpc, the
// message channel, the intake, a worker, the event loop and the reply script,
// timed inside the page. 1,000 requests one at a time and 50 in flight, for
// a cheap command and for a 1 MiB reply; median and 99th percentile in ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/json.h"
#include "tests/support/desktop/running_app.h"

namespace {

using kelvo::test::DesktopSession;
using nlohmann::json;

std::unique_ptr<kelvo::test::RunningApp> start(std::string& why) {
  return kelvo::test::RunningApp::start(std::string(KELVO_BINARY_DIR) + "/tests/support/app_driver/kelvo-app-test",
                                        {{"KELVO_TEST_HANDLERS", "1"}}, why);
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
