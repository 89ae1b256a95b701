// OpenH264 encode time per frame of a screen-like picture at 2.5 Mbit/s.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "agent/capture/encoder.h"

namespace {

using namespace kelvo::agent;

struct Picture {
  uint64_t w, h;
  std::vector<uint8_t> y, u, v;
  Picture(uint64_t w_, uint64_t h_) : w(w_), h(h_), y(w * h), u((w / 2) * (h / 2), 128), v(u.size(), 128) {}
  // A text panel that scrolls by one line per frame, beside a gradient.
  void paint(int frame) {
    for (uint64_t r = 0; r < h; ++r)
      for (uint64_t c = 0; c < w; ++c) {
        uint8_t value = c < w / 2 ? 230 : uint8_t(16 + (r * 200) / h);
        if (c < w / 2 && ((r + uint64_t(frame)) % 16) < 3 && ((c * 7 + r) % 11) < 6) value = 30;
        y[r * w + c] = value;
      }
  }
};

void encode(benchmark::State& state, uint64_t w, uint64_t h) {
  unsetenv("TQ_WIN_HWENC");
  auto enc = choose_encoder(EncoderEnv{}, w, h, 2'500'000, 30);
  if (!enc) {
    state.SkipWithError(enc.error().message().c_str());
    return;
  }
  std::vector<Picture> pics;
  for (int i = 0; i < 16; ++i) {
    pics.emplace_back(w, h);
    pics.back().paint(i);
  }
  (void)encode_frame(*enc, pics[0].y, pics[0].u, pics[0].v);  // initialises the library encoder
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Picture& p = pics[i++ % pics.size()];
    auto au = encode_frame(*enc, p.y, p.u, p.v);
    if (au) bytes += au->size();
  }
  state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

void BM_OpenH264_720p(benchmark::State& s) { encode(s, 1280, 720); }
void BM_OpenH264_1080p(benchmark::State& s) { encode(s, 1920, 1080); }
BENCHMARK(BM_OpenH264_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenH264_1080p)->Unit(benchmark::kMillisecond);

}  // namespace
