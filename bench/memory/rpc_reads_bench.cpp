// 30 "read" requests of a 20 MB file sent at once to the real tq-agent over
// its signaling connection (the service double on loopback): the agent's
// peak RSS while they are answered and what it still holds afterwards.
// KELVO_AGENT_BINARY picks another tq-agent build to compare with.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/memory/rss.h"
#include "common/env.h"
#include "platform/process.h"
#include "tests/support/process/child_process.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kReads = 30;
constexpr std::size_t kFileBytes = 20'000'000;

void BM_ConcurrentLargeReads(benchmark::State& state) {
  test::ServiceDouble service;
  const std::string appdata = test::make_agent_appdata(test::enrolled_agent_config(service.ws_url()));
  const std::string home = test::make_temp_dir();
  {
    std::ofstream out(fs::path(home) / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (std::size_t left = kFileBytes; left > 0; left -= std::min(left, block.size()))
      out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
  }
  const std::string binary = env_var("KELVO_AGENT_BINARY").value_or(test::agent_binary());
  platform::SpawnOptions options;
  options.env_set = {"APPDATA=" + appdata, "HOME=" + home, "TQ_NO_PORTMAP=1",
                     "TQ_PARENT_PID=" + std::to_string(::getpid())};
  options.env_unset = {"DISPLAY", "USERPROFILE", "MALLOC_ARENA_MAX", "GLIBC_TUNABLES"};
  auto agent = platform::ChildProcess::spawn({binary, "run"}, options);
  if (!agent) return state.SkipWithError(agent.error().message().c_str());
  if (!service.wait_message(0, 0, 10s)) return state.SkipWithError("the agent did not connect");
  std::this_thread::sleep_for(1s);  // let start-up settle
  const Rss before = rss_of(agent->pid());

  for (auto _ : state) {
    for (int i = 0; i < kReads; ++i) {
      service.send(0, {{"t", "rpc"}, {"id", "r" + std::to_string(i)}, {"op", "read"},
                       {"args", {{"path", home + "/big.bin"}}}});
    }
    int done = 0;
    const bool answered = service.wait(
        [&](const test::Records& records) {
          done = 0;
          for (const auto& frame : records.frames) {
            // Replies end with their type: members go out sorted.
            if (frame.direction == test::Direction::FromAgent && frame.kind == test::Frame::Kind::Text &&
                frame.payload.ends_with("\"t\":\"rpc-result\"}"))
              ++done;
          }
          return done >= kReads;
        },
        900s);
    state.counters["answered"] = done;
    if (!answered) {
      const Rss now = rss_of(agent->pid());
      state.counters["rss_peak_MB"] = now.peak_mb;
      state.counters["rss_now_MB"] = now.now_mb;
      return state.SkipWithError("not every read was answered");
    }
  }
  const Rss peak = rss_of(agent->pid());
  std::this_thread::sleep_for(3s);  // what is kept once the work is over
  const Rss after = rss_of(agent->pid());
  state.counters["rss_start_MB"] = before.now_mb;
  state.counters["rss_peak_MB"] = peak.peak_mb;
  state.counters["rss_retained_MB"] = after.now_mb;
  agent->kill_and_reap();
  fs::remove_all(appdata);
  fs::remove_all(home);
}
BENCHMARK(BM_ConcurrentLargeReads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvo::bench
