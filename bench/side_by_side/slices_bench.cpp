// The software encoder's slice layouts on the same recorded pictures: raw
// I420 frames of ENCODE_WIDTH x ENCODE_HEIGHT (default 1920x1080) read from
// the file ENCODE_FRAMES (bench/side_by_side/run records them from the scene
// with ffmpeg), encoded at ENCODE_KBPS (default 2500) and 30 fps as the
// pipeline does. Per layout: encode time per frame (median, p95, and that of
// a keyframe forced halfway, as a joining viewer asks for one), CPU time per
// frame (the library's threads included), bitrate, frames skipped by rate
// control, slices per keyframe and the luma PSNR of what a viewer shows (the
// last decoded picture) against each source frame. One benchmark per layout,
// so the run script can interleave them.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/capture/nal.h"
#include "agent/capture/openh264.h"

namespace {

using namespace kelvo::agent;
using Clock = std::chrono::steady_clock;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::strtoull(s, nullptr, 10) : fallback;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Frames {
  uint64_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> raw;  // one I420 picture each
};

const Frames& recorded() {
  static const Frames frames = [] {
    Frames f;
    f.width = env_number("ENCODE_WIDTH", 1920);
    f.height = env_number("ENCODE_HEIGHT", 1080);
    const char* path = std::getenv("ENCODE_FRAMES");
    if (!path) return f;
    std::ifstream in(path, std::ios::binary);
    const size_t size = f.width * f.height + 2 * (f.width / 2) * (f.height / 2);
    for (;;) {
      std::vector<uint8_t> picture(size);
      if (!in.read(reinterpret_cast<char*>(picture.data()), std::streamsize(size))) break;
      f.raw.push_back(std::move(picture));
    }
    return f;
  }();
  return frames;
}

size_t count_slices(const std::vector<uint8_t>& au) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const uint8_t type = au[i + 3] & 0x1f;
      if (type == 1 || type == kNalIdr) ++n;
    }
  }
  return n;
}

double luma_psnr(const std::vector<uint8_t>& shown, const uint8_t* source, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(shown[i]) - double(source[i]);
    sse += d * d;
  }
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / sse);
}

void encode_all(benchmark::State& state, SliceLayout layout) {
  const Frames& f = recorded();
  if (f.raw.empty()) {
    state.SkipWithError("no frames: set ENCODE_FRAMES to a raw I420 file");
    return;
  }
  const uint32_t bitrate = uint32_t(env_number("ENCODE_KBPS", 2500) * 1000);
  const size_t luma = f.width * f.height, chroma = (f.width / 2) * (f.height / 2);
  for (auto _ : state) {
    auto enc = OpenH264Encoder::create(OpenH264Config{bitrate, 30, layout});
    auto dec = OpenH264Decoder::create();
    if (!enc || !dec) {
      state.SkipWithError("OpenH264 could not be created");
      return;
    }
    std::vector<double> encode_ms;
    std::optional<std::vector<uint8_t>> shown;
    double cpu = 0, psnr_sum = 0, keyframe_ms = 0;
    uint64_t bytes = 0, skipped = 0, idr_slices = 0;
    size_t psnr_frames = 0;
    const size_t halfway = f.raw.size() / 2;
    for (size_t i = 0; i < f.raw.size(); ++i) {
      const std::vector<uint8_t>& raw = f.raw[i];
      if (i == halfway) (*enc)->force_intra_frame();
      std::span<const uint8_t> y(raw.data(), luma), u(raw.data() + luma, chroma), v(raw.data() + luma + chroma, chroma);
      const double c0 = process_cpu_seconds();
      const Clock::time_point t0 = Clock::now();
      auto au = (*enc)->encode(y, u, v, f.width, f.height);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      cpu += process_cpu_seconds() - c0;
      if (!au) {
        state.SkipWithError(au.error().message().c_str());
        return;
      }
      if (i == halfway) keyframe_ms = ms;
      encode_ms.push_back(ms);
      if (au->empty()) {
        ++skipped;
      } else {
        bytes += au->size();
        if (has_nal_type(*au, kNalIdr) && idr_slices == 0) idr_slices = count_slices(*au);
        auto out = (*dec)->decode(*au);
        if (out && *out) shown = std::move((*out)->y);
      }
      if (shown && shown->size() == luma) {
        psnr_sum += luma_psnr(*shown, raw.data(), luma);
        ++psnr_frames;
      }
    }
    std::sort(encode_ms.begin(), encode_ms.end());
    auto pct = [&](double p) { return encode_ms[std::min(encode_ms.size() - 1, size_t(p * double(encode_ms.size())))]; };
    const double n = double(f.raw.size());
    state.counters["frames"] = n;
    state.counters["encode_median_ms"] = pct(0.5);
    state.counters["encode_p95_ms"] = pct(0.95);
    state.counters["keyframe_ms"] = keyframe_ms;
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / n;
    state.counters["kbps"] = double(bytes) * 8 * 30 / n / 1000;
    state.counters["skipped"] = double(skipped);
    state.counters["idr_slices"] = double(idr_slices);
    state.counters["psnr_y"] = psnr_frames ? psnr_sum / double(psnr_frames) : 0.0;
  }
}

void BM_Slices_single(benchmark::State& s) { encode_all(s, SliceLayout::Single); }
void BM_Slices_auto(benchmark::State& s) { encode_all(s, SliceLayout::Automatic); }
void BM_Slices_per_thread(benchmark::State& s) { encode_all(s, SliceLayout::PerThread); }
BENCHMARK(BM_Slices_single)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Slices_auto)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Slices_per_thread)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
