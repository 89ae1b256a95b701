// Data-channel throughput on loopback, one reliable ordered channel, binary
// messages of 16, 64 and 256 KiB: our engine sending to headless Chromium
// (sink.mjs), and, as the yardstick, one headless Chromium sending to another
// (pair.mjs). DC_MEGABYTES (default 64) MiB per run; the counter "MBps" is
// 10^6 bytes per second from the first send to the last byte received.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_connection.h"
#include "tests/support/process/line_child.h"
#include "tests/support/runtime/engine_runtime.h"

namespace kelvo::rtc {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDir = KELVO_SOURCE_DIR "/bench/dc_throughput";
// What the sender keeps queued at most, as the Chromium sender in pair.mjs.
constexpr uint64_t kWindow = 4u << 20;

uint64_t total_bytes() {
  const char* m = std::getenv("DC_MEGABYTES");
  const long mb = m ? std::atol(m) : 64;
  return uint64_t(mb > 0 ? mb : 64) << 20;
}

bool ready_to_run(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);  // a page that died fails a write, not the run
  if (access("/usr/bin/chromium", X_OK) != 0) {
    state.SkipWithError("chromium is not installed (scripts/install-deps)");
    return false;
  }
  if (access(KELVO_SOURCE_DIR "/tests/rtc/chromium/node_modules/playwright-core", F_OK) != 0) {
    state.SkipWithError("run npm ci in tests/rtc/chromium");
    return false;
  }
  return true;
}

// A node script talking one JSON object per line; lines are kept until taken.
class Script {
 public:
  explicit Script(std::vector<std::string> argv) : child_(argv, options()) {
    reader_ = std::thread([this] {
      std::string line;
      while (child_.read_line(line)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("t")) continue;
        {
          std::lock_guard lock(mu_);
          lines_.push_back(std::move(j));
        }
        cv_.notify_all();
      }
    });
  }
  ~Script() {
    write({{"t", "quit"}});
    child_.stop();
    if (reader_.joinable()) reader_.join();
  }

  void write(const json& j) {
    std::lock_guard lock(write_mu_);
    child_.write_line(j.dump());
  }

  // The first line of this type (removed), or nothing after `limit`.
  std::optional<json> take(const std::string& type, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    std::optional<json> got;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if ((*it)["t"] == type) {
          got = std::move(*it);
          lines_.erase(it);
          return true;
        }
      return false;
    });
    return got;
  }

 private:
  static kelvo::test::LineChildOptions options() {
    kelvo::test::LineChildOptions o;
    o.cwd = kDir;
    return o;
  }

  kelvo::test::LineChild child_;
  std::thread reader_;
  std::mutex mu_, write_mu_;
  std::condition_variable cv_;
  std::deque<json> lines_;
};

void BM_OursToChromium(benchmark::State& state) {
  if (!ready_to_run(state)) return;
  const size_t size = size_t(state.range(0));
  const uint64_t total = total_bytes();
  Script page({"node", "sink.mjs"});
  if (!page.take("ready")) return state.SkipWithError("Chromium did not start");

  kelvo::test::EngineRuntime runtime;
  Config cfg;
  cfg.local_addresses = {"127.0.0.1"};
  auto created = PeerConnection::create(cfg, runtime.executor());
  if (!created) return state.SkipWithError("cannot create the peer connection");
  std::shared_ptr<PeerConnection> pc = *created;
  pc->on_local_candidate([&page](std::optional<CandidateInit> c) -> awaitable<void> {
    if (c) page.write({{"t", "ice"}, {"candidate", {{"candidate", c->candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
    co_return;
  });
  auto ch = pc->create_data_channel("bulk", {});
  if (!ch) return state.SkipWithError("cannot create the channel");
  std::atomic<bool> open{false};
  (*ch)->on_open([&open] { open = true; });

  auto offer = runtime.run(pc->create_offer());
  if (!offer || !runtime.run(pc->set_local_description(*offer)))
    return state.SkipWithError("cannot make the offer");
  page.write({{"t", "offer"}, {"sdp", offer->sdp}});
  auto answer = page.take("answer");
  if (!answer || !runtime.run(pc->set_remote_description(Description{Description::Type::Answer, (*answer)["sdp"]})))
    return state.SkipWithError("no usable answer from the page");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      auto c = page.take("ice", 100ms);
      if (!c) continue;
      CandidateInit init{(*c)["candidate"]["candidate"], std::string("0"), uint16_t{0}};
      (void)runtime.run(pc->add_remote_candidate(init));
    }
  });

  const Clock::time_point open_by = Clock::now() + 30s;
  while (!open && Clock::now() < open_by) std::this_thread::sleep_for(5ms);
  const std::vector<uint8_t> msg(size, 0x5a);
  for (auto _ : state) {
    if (!open) {
      state.SkipWithError("the channel did not open");
      break;
    }
    page.write({{"t", "expect"}, {"bytes", total}});
    if (!page.take("expecting")) {
      state.SkipWithError("the page did not answer");
      break;
    }
    const Clock::time_point start = Clock::now();
    bool failed = false;
    for (uint64_t sent = 0; sent < total && !failed;) {
      if ((*ch)->buffered_amount() + size > kWindow) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      failed = !(*ch)->send_binary(msg);
      sent += size;
    }
    if (failed || !page.take("received", 300s)) {
      state.SkipWithError("not every byte arrived");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MBps"] = double(total) / seconds / 1e6;
  }
  stop = true;
  trickle.join();
  (void)runtime.run(pc->close());
  pc.reset();
  ch->reset();
}

void BM_ChromiumToChromium(benchmark::State& state) {
  if (!ready_to_run(state)) return;
  const uint64_t total = total_bytes();
  for (auto _ : state) {
    Script pair({"node", "pair.mjs", std::to_string(state.range(0)), std::to_string(total)});
    auto result = pair.take("result", 300s);
    if (!result) {
      state.SkipWithError("the Chromium pair did not finish");
      break;
    }
    const double seconds = (*result)["ms"].get<double>() / 1000.0;
    state.SetIterationTime(seconds);
    state.counters["MBps"] = double(total) / seconds / 1e6;
  }
}

BENCHMARK(BM_OursToChromium)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChromiumToChromium)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo::rtc
