// Capture-to-EncodedFrame latency of the encode threads at 1920x1080 and
// 30 fps on Xvfb, with one and with two monitors, and the CPU they spend.
//
// A painter thread (its own X connection) draws a new picture on every
// monitor once per frame period, at a random instant inside the period so
// that paints and grabs never lock into one phase. Each picture carries its
// number as 16 black/white 64x64 blocks (and their complement, as a check)
// in the monitor's top-left corner, and one band of coloured cells changes
// with it. A receiver thread per monitor takes every EncodedFrame off the
// monitor's broadcast channel and stamps it on arrival, nothing more; the
// frames are decoded only after the run, so decoding neither delays the
// stamps nor counts as pipeline CPU.
//
// Latency of a picture: from the instant its paint requests were sent to
// the server (the picture is on the screen one X round trip later at most;
// the average round trip is reported as sync_ms) until the first
// EncodedFrame that shows its number arrives. Pictures that no frame shows
// (painted over before a grab saw them) are counted, not timed.
//
// CPU: this process's user+system time over the measured span, less the
// painter and receiver threads, per second of video; the X server's own
// CPU (it does the XShm copies) is reported apart from /proc.
//
// One benchmark iteration is one second of video. The default run is one
// iteration per case (a smoke run); figures come from longer runs, e.g.
//   bench_capture_pipeline --benchmark_min_time=30

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/encode_loop.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/openh264.h"
#include "tests/support/xvfb/xvfb_server.h"

// Last: its macros (Status, None, ...) would break the headers above.
#include <X11/Xlib.h>

#undef Status

namespace kelvo::agent {
namespace {

using Clock = std::chrono::steady_clock;
using RecvStatus = BroadcastRecv<EncodedFrame>::Status;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kFps = 30;
// Picture number: one row of blocks, then its complement. 16 bits last
// 36 minutes at 30 fps, far longer than any run.
constexpr int kBits = 16, kBlock = 64;
constexpr int kBandTop = 2 * kBlock, kBands = 8, kCells = 8;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// utime + stime of another process, from /proc; 0 when unreadable.
double other_process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state (3) ... utime (14), stime (15).
  if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct PaintLog {
  std::mutex mu;
  std::vector<Clock::time_point> sent;  // index: picture number
  std::atomic<double> cpu_s{0};
  std::atomic<double> sync_total_s{0};
  std::atomic<uint64_t> count{0};
};

// Draws picture `n` on every monitor: its number, its complement, and one
// band of cells in colours that change with n.
void paint(Display* dpy, GC gc, int monitors, uint32_t n) {
  Window root = DefaultRootWindow(dpy);
  auto fill = [&](int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, root, gc, x, y, unsigned(w), unsigned(h));
  };
  const int band = int(n % kBands);
  const int band_h = (kHeight - kBandTop) / kBands, cell_w = kWidth / kCells;
  for (int m = 0; m < monitors; ++m) {
    const int x0 = m * kWidth;
    for (int b = 0; b < kBits; ++b) {
      bool one = (n >> b) & 1;
      fill(x0 + b * kBlock, 0, kBlock, kBlock, one ? 0xFFFFFF : 0);
      fill(x0 + b * kBlock, kBlock, kBlock, kBlock, one ? 0 : 0xFFFFFF);
    }
    for (int c = 0; c < kCells; ++c) {
      uint32_t h = (n * 2654435761u) ^ (uint32_t(c) * 40503u) ^ uint32_t(m);
      fill(x0 + c * cell_w, kBandTop + band * band_h, cell_w, band_h, h & 0xFFFFFF);
    }
  }
}

void run_painter(std::string display, int monitors, std::atomic<bool>& stop, PaintLog& log) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  std::mt19937 rng(7);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
  std::uniform_int_distribution<int64_t> offset(0, period.count() - 1);
  const Clock::time_point start = Clock::now();
  for (uint32_t n = 0; !stop.load(); ++n) {
    std::this_thread::sleep_until(start + n * period + std::chrono::nanoseconds(offset(rng)));
    paint(dpy, gc, monitors, n);
    const Clock::time_point sent = Clock::now();
    XFlush(dpy);
    {
      std::lock_guard lock(log.mu);
      log.sent.push_back(sent);
    }
    XSync(dpy, False);
    log.sync_total_s.store(log.sync_total_s.load() + seconds(Clock::now() - sent));
    log.count.fetch_add(1);
    log.cpu_s.store(thread_cpu_seconds());
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

struct Arrival {
  EncodedFrame frame;
  Clock::time_point at;
};

struct Reception {
  std::vector<Arrival> frames;
  uint64_t lagged = 0;
  std::atomic<double> cpu_s{0};
};

void run_receiver(BroadcastReceiver<EncodedFrame> rx, std::atomic<bool>& stop, Reception& out) {
  while (!stop.load()) {
    auto got = rx.recv_blocking(std::chrono::milliseconds(100));
    const Clock::time_point at = Clock::now();
    if (got.status == RecvStatus::Value) {
      out.frames.push_back(Arrival{std::move(*got.value), at});
    } else if (got.status == RecvStatus::Lagged) {
      out.lagged += got.lagged;
    } else if (got.status == RecvStatus::Closed) {
      break;
    }
    out.cpu_s.store(thread_cpu_seconds());
  }
}

// The picture number a decoded frame shows, when both rows agree.
std::optional<uint32_t> read_number(const DecodedPicture& pic) {
  if (pic.width < kBits * kBlock || pic.height < 2 * kBlock) return std::nullopt;
  auto bright = [&](int bx, int by) {
    unsigned sum = 0;
    for (int y = by * kBlock + 24; y < by * kBlock + 40; ++y)
      for (int x = bx * kBlock + 24; x < bx * kBlock + 40; ++x) sum += pic.y[size_t(y) * size_t(pic.width) + size_t(x)];
    return sum / 256 > 128;
  };
  uint32_t n = 0;
  for (int b = 0; b < kBits; ++b) {
    bool one = bright(b, 0);
    if (one == bright(b, 1)) return std::nullopt;  // mid-change or smeared
    if (one) n |= 1u << b;
  }
  return n;
}

struct CpuMark {
  double process = 0, helpers = 0, xserver = 0;
  Clock::time_point at;
};

void BM_CaptureToEncodedFrame1080p30(benchmark::State& state) {
  const int monitors = int(state.range(0));
  std::string why;
  auto server = test::XvfbServer::start(kWidth * monitors, kHeight, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (monitors > 1) {
    // Side by side, each 1920x1080; the first takes the screen's output.
    for (int m = 0; m < monitors; ++m) {
      if (!server->set_monitor("bench-" + std::to_string(m), m * kWidth, 0, kWidth, kHeight, m == 0)) {
        state.SkipWithError("cannot define the RandR monitors");
        return;
      }
    }
  }
  server->fill(0, 0, kWidth * monitors, kHeight, 40, 40, 40);

  DisplayInventory inv{platform::screen_capture_layer(), platform::display_config()};
  inv.init();
  if (inv.cached().size() != size_t(monitors)) {
    state.SkipWithError("the display inventory does not list the monitors");
    return;
  }
  EncodeLoopEnv env;
  env.capture.inventory = &inv;
  // Fixed 30 fps and the starting bitrate: no viewer feedback drives a
  // controller here.
  env.controller = [](MonitorVideo&, const ControllerWindowFacts&) {};
  set_encode_loop_env(env);

  std::vector<std::shared_ptr<MonitorVideo>> videos;
  std::vector<Reception> received(static_cast<size_t>(monitors));
  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (int m = 0; m < monitors; ++m) {
    auto video = std::make_shared<MonitorVideo>(kSoftwarePixelCap, false);
    video->state->tier = 1;  // 1080p
    receivers.emplace_back(run_receiver, video->frames_tx.subscribe(), std::ref(stop), std::ref(received[size_t(m)]));
    ensure_encode_thread(video, uint64_t(m));
    videos.push_back(std::move(video));
  }
  PaintLog paints;
  std::thread painter(run_painter, server->display_name(), monitors, std::ref(stop), std::ref(paints));

  auto mark = [&] {
    CpuMark c;
    c.at = Clock::now();
    c.process = process_cpu_seconds();
    c.helpers = paints.cpu_s.load();
    for (auto& r : received) c.helpers += r.cpu_s.load();
    c.xserver = other_process_cpu_seconds(server->pid());
    return c;
  };
  auto encode_figures = [&] {
    uint64_t attempts = 0, empty = 0, us = 0, conv_frames = 0, conv_us = 0;
    for (auto& v : videos) {
      attempts += v->state->encode_attempts.load();
      empty += v->state->encode_empty.load();
      us += v->state->encode_total_us.load();
      conv_frames += v->state->conversion_frames.load();
      conv_us += v->state->conversion_total_us.load();
    }
    return std::array<uint64_t, 5>{attempts, empty, us, conv_frames, conv_us};
  };

  // Warm-up: every encoder built, its first keyframe out, a second settled.
  const Clock::time_point ready_by = Clock::now() + std::chrono::seconds(15);
  auto all_flowing = [&] {
    for (auto& v : videos)
      if (v->state->encode_frames.load() == 0) return false;
    return true;
  };
  while (!all_flowing() && Clock::now() < ready_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool flowing = all_flowing();
  if (flowing) std::this_thread::sleep_for(std::chrono::seconds(1));

  const CpuMark begin = mark();
  const auto enc_begin = encode_figures();
  if (flowing) {
    for (auto _ : state) {
      const Clock::time_point t0 = Clock::now();
      std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
      state.SetIterationTime(seconds(Clock::now() - t0));
    }
  }
  const CpuMark end = mark();
  const auto enc_end = encode_figures();

  stop.store(true);
  painter.join();
  for (auto& t : receivers) t.join();
  // The inventory must outlive the encode threads: let them retire.
  for (auto& v : videos) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(v->encode_thread.mu);
        if (!v->encode_thread.running) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!flowing) {
    state.SkipWithError("no encoded frame within 15 s");
    return;
  }

  // Decode every frame in order (references need the warm-up frames too);
  // time only the pictures first seen inside the measured span.
  std::vector<double> latency_ms;
  uint64_t frames = 0, repeats = 0, unreadable = 0, decode_errors = 0, lagged = 0, decoded = 0;
  Clock::duration decoding{};
  uint32_t first_n = UINT32_MAX, last_n = 0;
  std::vector<std::vector<bool>> seen(static_cast<size_t>(monitors));
  for (int m = 0; m < monitors; ++m) {
    auto decoder = OpenH264Decoder::create();
    if (!decoder) {
      state.SkipWithError("no H.264 decoder");
      return;
    }
    lagged += received[size_t(m)].lagged;
    for (const Arrival& a : received[size_t(m)].frames) {
      const Clock::time_point d0 = Clock::now();
      auto pic = (*decoder)->decode(a.frame.bytes());
      decoding += Clock::now() - d0;
      ++decoded;
      const bool measured = a.at >= begin.at && a.at <= end.at;
      if (measured) ++frames;
      if (!pic) {
        decode_errors += measured;
        continue;
      }
      if (!*pic) continue;
      auto n = read_number(**pic);
      if (!n) {
        unreadable += measured;
        continue;
      }
      std::vector<bool>& s = seen[size_t(m)];
      if (*n >= s.size()) s.resize(*n + 1, false);
      if (s[*n]) {
        repeats += measured;
        continue;
      }
      s[*n] = true;
      if (!measured) continue;
      Clock::time_point sent;
      {
        std::lock_guard lock(paints.mu);
        if (*n >= paints.sent.size()) {
          ++unreadable;
          continue;
        }
        sent = paints.sent[*n];
      }
      latency_ms.push_back(seconds(a.at - sent) * 1000);
      first_n = std::min(first_n, *n);
      last_n = std::max(last_n, *n);
    }
  }
  // Pictures painted inside the timed range that no frame of a monitor showed.
  uint64_t unseen = 0;
  if (first_n <= last_n) {
    for (int m = 0; m < monitors; ++m)
      for (uint32_t n = first_n; n <= last_n; ++n)
        if (n >= seen[size_t(m)].size() || !seen[size_t(m)][n]) ++unseen;
  }

  const double video_s = seconds(end.at - begin.at);
  const double pipeline_cpu = (end.process - begin.process) - (end.helpers - begin.helpers);
  state.counters["median_ms"] = quantile(latency_ms, 0.5);
  state.counters["p99_ms"] = quantile(latency_ms, 0.99);
  state.counters["min_ms"] = quantile(latency_ms, 0);
  state.counters["max_ms"] = latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end());
  state.counters["samples"] = double(latency_ms.size());
  state.counters["cpu_ms_per_s"] = pipeline_cpu * 1000 / video_s;
  // The whole process, painter and receivers included.
  state.counters["proc_cpu_ms_per_s"] = (end.process - begin.process) * 1000 / video_s;
  state.counters["xvfb_cpu_ms_per_s"] = (end.xserver - begin.xserver) * 1000 / video_s;
  state.counters["fps_per_mon"] = double(frames) / video_s / monitors;
  state.counters["unseen"] = double(unseen);
  state.counters["repeats"] = double(repeats);
  state.counters["unreadable"] = double(unreadable + decode_errors);
  state.counters["lagged"] = double(lagged);
  const double attempts = double(enc_end[0] - enc_begin[0]);
  state.counters["enc_empty"] = double(enc_end[1] - enc_begin[1]);
  state.counters["enc_ms"] = attempts > 0 ? double(enc_end[2] - enc_begin[2]) / 1000 / attempts : 0;
  const double conv = double(enc_end[3] - enc_begin[3]);
  state.counters["conv_ms"] = conv > 0 ? double(enc_end[4] - enc_begin[4]) / 1000 / conv : 0;
  // What decoding one frame costs (after the run; never inside the stamps).
  state.counters["decode_ms"] = decoded ? seconds(decoding) * 1000 / double(decoded) : 0;
  const uint64_t paint_count = paints.count.load();
  state.counters["sync_ms"] = paint_count ? paints.sync_total_s.load() * 1000 / double(paint_count) : 0;
}
BENCHMARK(BM_CaptureToEncodedFrame1080p30)
    ->ArgName("monitors")
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo::agent
