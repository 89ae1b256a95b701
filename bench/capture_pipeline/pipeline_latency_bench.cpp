// Paint-to-frame latency of one monitor's pipeline at 1920x1080, 30 fps:
// the time from a colour change on the X screen until the encoded frame
// that shows it arrives on the monitor's broadcast channel (capture,
// conversion, encoding and pacing included; decoding to check the colour is
// not counted, though a frame that arrives while an earlier one is being
// decoded is stamped late). Reports the per-frame median and p99.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "agent/capture/encode_loop.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/openh264.h"
#include "tests/support/xvfb/xvfb_server.h"

#undef Status

namespace kelvo::agent {
namespace {

using Clock = std::chrono::steady_clock;
using RecvStatus = BroadcastRecv<EncodedFrame>::Status;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

void BM_PaintToEncodedFrame1080p(benchmark::State& state) {
  std::string why;
  auto server = test::XvfbServer::start(1920, 1080, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  server->fill(0, 0, 1920, 1080, 0, 0, 0);
  DisplayInventory inv{platform::screen_capture_layer(), platform::display_config()};
  inv.init();
  EncodeLoopEnv env;
  env.capture.inventory = &inv;
  env.controller = [](MonitorVideo&, const ControllerWindowFacts&) {};  // fixed 30 fps
  set_encode_loop_env(env);
  auto video = std::make_shared<MonitorVideo>(kSoftwarePixelCap, false);
  video->state->tier = 1;  // 1080p
  auto rx = video->frames_tx.subscribe();
  ensure_encode_thread(video, 0);
  auto decoder = std::move(*OpenH264Decoder::create());

  bool white = false;
  std::vector<double> per_frame_ms;
  for (auto _ : state) {
    // Catch up first (decoding every frame keeps the decoder's references),
    // so a backlog does not count towards this paint.
    for (auto got = rx.try_recv(); got.status != RecvStatus::Empty && got.status != RecvStatus::Closed;
         got = rx.try_recv()) {
      if (got.status == RecvStatus::Value) (void)decoder->decode(got.value->bytes());
    }
    white = !white;
    uint8_t c = white ? 255 : 0;
    server->fill(0, 0, 1920, 1080, c, c, c);
    const Clock::time_point painted = Clock::now();
    double seconds = -1;
    while (seconds < 0) {
      auto got = rx.recv_blocking(std::chrono::milliseconds(5000));
      if (got.status == RecvStatus::Closed || got.status == RecvStatus::Timeout) {
        state.SkipWithError("no frame");
        break;
      }
      if (got.status != RecvStatus::Value) continue;
      const double arrived = std::chrono::duration<double>(Clock::now() - painted).count();
      auto pic = decoder->decode(got.value->bytes());
      if (!pic || !*pic) continue;
      uint8_t y = (*pic)->y[(*pic)->y.size() / 2];
      if (white ? y > 200 : y < 40) seconds = arrived;
    }
    if (seconds < 0) break;
    state.SetIterationTime(seconds);
    per_frame_ms.push_back(seconds * 1000);
  }
  state.counters["median_ms"] = quantile(per_frame_ms, 0.5);
  state.counters["p99_ms"] = quantile(per_frame_ms, 0.99);
  rx = BroadcastReceiver<EncodedFrame>();
  for (int i = 0; i < 500; ++i) {  // the inventory must outlive the thread
    {
      std::lock_guard lock(video->encode_thread.mu);
      if (!video->encode_thread.running) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
BENCHMARK(BM_PaintToEncodedFrame1080p)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace
}  // namespace kelvo::agent
