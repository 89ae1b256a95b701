// One XShm grab of a 1920x1080 monitor on Xvfb.

#ifdef KELVO_HAVE_XVFB

#include <benchmark/benchmark.h>

#include "platform/screen_grab.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace {

void BM_XShmGrab_1080p(benchmark::State& state) {
  std::string why;
  auto server = kelvo::test::XvfbServer::start(1920, 1080, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto& layer = kelvo::platform::screen_capture_layer();
  auto targets = layer.targets();
  if (targets.empty()) {
    state.SkipWithError("no monitor");
    return;
  }
  // A frame rate this high never sleeps between grabs.
  auto capturer = layer.build(targets[0], {1'000'000, 1});
  if (!capturer || !(*capturer)->start()) {
    state.SkipWithError("no capturer");
    return;
  }
  kelvo::platform::CapturedFrame frame;
  for (auto _ : state) {
    auto got = (*capturer)->next_frame(std::chrono::steady_clock::now() + std::chrono::seconds(1), frame);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(frame.data);
  }
  (*capturer)->stop();
}
BENCHMARK(BM_XShmGrab_1080p)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
