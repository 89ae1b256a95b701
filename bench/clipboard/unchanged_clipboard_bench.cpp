// What a 4K picture left on the clipboard costs while a clipboard-capable
// viewer is connected: the monitor runs one round a second, so the process
// CPU time of one round is its CPU milliseconds per second. Another program
// (xclip) holds the picture on an Xvfb display.

#ifdef KELVO_HAVE_XVFB

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/input/clipboard_hub.h"
#include "tests/support/process/child_process.h"
#include "tests/support/process/line_child.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace {

namespace platform = kelvo::platform;

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A screenshot-like 4K picture: flat areas with some detail.
std::vector<uint8_t> picture_4k_png() {
  const uint32_t w = 3840, h = 2160;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const size_t px = i / 4, x = px % w, y = px / w;
    const uint8_t v = uint8_t(((x / 64) ^ (y / 32)) * 37);
    rgba[i] = v;
    rgba[i + 1] = uint8_t(v + (x % 7 == 0 ? 40 : 0));
    rgba[i + 2] = uint8_t(200 - v);
    rgba[i + 3] = 255;
  }
  auto png = platform::encode_png_rgba(rgba.data(), w, h);
  return png ? std::move(*png) : std::vector<uint8_t>{};
}

void BM_UnchangedClipboard4kImage(benchmark::State& state) {
  std::string why;
  auto server = kelvo::test::XvfbServer::start(640, 480, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string dir = kelvo::test::make_temp_dir("kelvo-clip-bench-");
  const std::string path = dir + "/picture.png";
  const std::vector<uint8_t> png = picture_4k_png();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  Display* d = server->connection();
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  kelvo::test::LineChild owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path});
  for (int i = 0; i < 500 && XGetSelectionOwner(d, clipboard) == None; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  kelvo::agent::ClipboardHub hub(platform::system_clipboard());
  auto images = hub.subscribe_image();
  // The picture's first round: fetched, decoded and sent once.
  hub.monitor_round();
  if (!images.try_recv().ok()) state.SkipWithError("the picture did not reach the listener");

  const double before = process_cpu_ms();
  for (auto _ : state) {
    hub.monitor_round();
    benchmark::DoNotOptimize(images.try_recv());
  }
  const double spent = process_cpu_ms() - before;
  state.counters["cpu_ms_per_s"] = spent / double(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UnchangedClipboard4kImage)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

#endif
