// The agent's video pipeline (capture, conversion, encoding) on the display
// named by $DISPLAY for PIPELINE_SECONDS (default 20) seconds, as a viewer
// would receive it: frames per second held, process CPU seconds per second of
// video, encode time per frame (median and p95), the bitrate reached and the
// controller's target bitrate, carry belief and tier at the end.
// bench/side_by_side/run sets the scene and runs ffmpeg next to it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/capture/encode_thread.h"
#include "agent/capture/pipeline_registry.h"

namespace {

using namespace kelvo;
using namespace kelvo::agent;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Pipeline(benchmark::State& state) {
  const char* s = std::getenv("PIPELINE_SECONDS");
  const int seconds = s ? std::max(1, std::atoi(s)) : 20;
  unsetenv("TQ_WIN_HWENC");
  std::shared_ptr<MonitorVideo> video = monitor_video_state(0);
  for (auto _ : state) {
    BroadcastReceiver<EncodedFrame> rx = video->frames_tx.subscribe();
    ensure_encode_thread(video, 0);
    // Warm-up: the first keyframe and the encoder's start.
    const Clock::time_point warm_end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < warm_end) (void)rx.recv_blocking(std::chrono::milliseconds(100));

    std::vector<double> encode_ms;
    uint64_t frames = 0, bytes = 0;
    const uint64_t attempts0 = video->state->encode_attempts.load(), empty0 = video->state->encode_empty.load();
    const double cpu0 = cpu_seconds();
    const Clock::time_point t0 = Clock::now(), end = t0 + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      auto got = rx.recv_blocking(std::chrono::milliseconds(100));
      if (got.status != BroadcastRecv<EncodedFrame>::Status::Value || !got.value) continue;
      ++frames;
      bytes += got.value->size();
      encode_ms.push_back(double(video->state->encode_last_us.load()) / 1000.0);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    rx = BroadcastReceiver<EncodedFrame>();
    std::sort(encode_ms.begin(), encode_ms.end());
    auto pct = [&](double p) {
      return encode_ms.empty() ? 0.0 : encode_ms[std::min(encode_ms.size() - 1, size_t(p * double(encode_ms.size())))];
    };
    state.counters["fps"] = double(frames) / wall;
    state.counters["cpu_s_per_s"] = cpu / wall;
    state.counters["encode_median_ms"] = pct(0.5);
    state.counters["encode_p95_ms"] = pct(0.95);
    state.counters["encodes_per_s"] = double(video->state->encode_attempts.load() - attempts0) / wall;
    state.counters["skipped_per_s"] = double(video->state->encode_empty.load() - empty0) / wall;
    state.counters["kbps"] = double(bytes) * 8 / wall / 1000;
    // Where the controller left the encoder: with nothing sent there is no
    // carry belief, so a low target comes from the encode-overload cuts.
    state.counters["target_kbps"] = double(video->state->encoder_bitrate_bps.load()) / 1000;
    state.counters["carry_kbps"] = double(video->state->target_bitrate.load()) / 1000;
    state.counters["tier"] = double(video->state->tier.load());
    state.counters["width"] = double(video->state->encoded_width.load());
    state.counters["height"] = double(video->state->encoded_height.load());
  }
}
BENCHMARK(BM_Pipeline)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
