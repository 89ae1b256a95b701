// BGRA → I420 conversion, ours next to libyuv's on the same frames.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "agent/capture/frame_convert.h"

#ifdef KELVO_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

using kelvo::agent::BgraFrame;
using kelvo::agent::FrameConverter;

// A screen-like BGRA frame: panels, a gradient and text-like strokes.
std::vector<uint8_t> screen_frame(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      bool text = x < w / 2 && (y % 14) < 10 && (rng() % 5) == 0;
      uint8_t base = x < w / 2 ? 240 : uint8_t(40 + (y * 150) / h);
      p[0] = text ? 20 : base;
      p[1] = text ? 20 : uint8_t(base - 10);
      p[2] = text ? 20 : uint8_t(base / 2 + 60);
      p[3] = 255;
    }
  return px;
}

void ours(benchmark::State& state, int sw, int sh, int dw, int dh) {
  auto px = screen_frame(sw, sh);
  FrameConverter conv;
  conv.resize(uint64_t(dw), uint64_t(dh));
  BgraFrame f{px.data(), px.size(), sw, sh};
  for (auto _ : state) {
    conv.convert(f, uint64_t(sw), uint64_t(sh));
    benchmark::DoNotOptimize(conv.planes().y.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_1080p(benchmark::State& s) { ours(s, 1920, 1080, 1920, 1080); }
void BM_Ours_1440p(benchmark::State& s) { ours(s, 2560, 1440, 2560, 1440); }
void BM_Ours_4K_to_1080p_box(benchmark::State& s) { ours(s, 3840, 2160, 1920, 1080); }
BENCHMARK(BM_Ours_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_1440p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_4K_to_1080p_box)->Unit(benchmark::kMillisecond);

#ifdef KELVO_HAVE_LIBYUV
void libyuv_same(benchmark::State& state, int w, int h) {
  auto px = screen_frame(w, h);
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// libyuv's way to the same result: box-filtered ARGB scale, then convert.
void libyuv_box(benchmark::State& state, int sw, int sh, int dw, int dh) {
  auto px = screen_frame(sw, sh);
  std::vector<uint8_t> scaled(size_t(dw) * dh * 4);
  std::vector<uint8_t> y(size_t(dw) * dh), u(size_t(dw / 2) * (dh / 2)), v(u.size());
  for (auto _ : state) {
    libyuv::ARGBScale(px.data(), sw * 4, sw, sh, scaled.data(), dw * 4, dw, dh, libyuv::kFilterBox);
    libyuv::ARGBToI420(scaled.data(), dw * 4, y.data(), dw, u.data(), dw / 2, v.data(), dw / 2, dw, dh);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Libyuv_ARGBToI420_1080p(benchmark::State& s) { libyuv_same(s, 1920, 1080); }
void BM_Libyuv_ARGBToI420_1440p(benchmark::State& s) { libyuv_same(s, 2560, 1440); }
void BM_Libyuv_ARGBScaleBox_ARGBToI420_4K_to_1080p(benchmark::State& s) { libyuv_box(s, 3840, 2160, 1920, 1080); }
BENCHMARK(BM_Libyuv_ARGBToI420_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libyuv_ARGBToI420_1440p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libyuv_ARGBScaleBox_ARGBToI420_4K_to_1080p)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
