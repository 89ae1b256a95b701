// One round of the clipboard monitor: a text-only round against one that
// also reads a changed 4K image (fingerprint over every byte, PNG encode).
// The image round is what a host text waits behind when both are polled.
#include <benchmark/benchmark.h>

#include "agent/input/clipboard_hub.h"

namespace {

using kelvo::agent::ClipboardHub;
namespace platform = kelvo::platform;

// The clipboard in memory: a text, and two 4K pictures taken in turn so
// that every round sees a changed image.
class MemoryClipboard final : public platform::Clipboard {
 public:
  MemoryClipboard() {
    for (int k = 0; k < 2; ++k) {
      auto& img = images_[k];
      img.width = 3840;
      img.height = 2160;
      img.rgba.resize(size_t(img.width) * img.height * 4);
      // A screenshot-like picture: flat areas with some detail.
      for (size_t i = 0; i < img.rgba.size(); i += 4) {
        const size_t px = i / 4, x = px % img.width, y = px / img.width;
        const uint8_t v = uint8_t(((x / 64) ^ (y / 32)) * 37 + k);
        img.rgba[i] = v;
        img.rgba[i + 1] = uint8_t(v + (x % 7 == 0 ? 40 : 0));
        img.rgba[i + 2] = uint8_t(200 - v);
        img.rgba[i + 3] = 255;
      }
    }
  }
  kelvo::Result<std::string> read_text() override { return std::string("some copied text"); }
  kelvo::Result<platform::ClipboardImage> read_image() override { return images_[next_++ % 2]; }
  kelvo::Result<void> write_text(std::string_view) override { return kelvo::success(); }

 private:
  platform::ClipboardImage images_[2];
  size_t next_ = 0;
};

void BM_MonitorRoundTextOnly(benchmark::State& state) {
  MemoryClipboard clip;
  ClipboardHub hub(clip);
  auto texts = hub.subscribe_text();
  for (auto _ : state) {
    hub.monitor_round();
    (void)texts.try_recv();
  }
}
BENCHMARK(BM_MonitorRoundTextOnly)->Unit(benchmark::kMicrosecond);

void BM_MonitorRoundWith4kImage(benchmark::State& state) {
  MemoryClipboard clip;
  ClipboardHub hub(clip);
  auto texts = hub.subscribe_text();
  auto images = hub.subscribe_image();
  for (auto _ : state) {
    hub.monitor_round();
    (void)texts.try_recv();
    (void)images.try_recv();
  }
}
BENCHMARK(BM_MonitorRoundWith4kImage)->Unit(benchmark::kMillisecond);

void BM_Fingerprint4k(benchmark::State& state) {
  std::vector<uint8_t> rgba(size_t(3840) * 2160 * 4, 7);
  for (auto _ : state) benchmark::DoNotOptimize(kelvo::agent::clipboard_image_fingerprint(3840, 2160, rgba));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgba.size()));
}
BENCHMARK(BM_Fingerprint4k)->Unit(benchmark::kMillisecond);

}  // namespace
