#include "tools/test_picture/test_picture.h"

#include <X11/Xlib.h>

namespace kelvo::test_picture {

std::array<Patch, 4> patches() {
  return {{
      {{0.05, 0.08, 0.18, 0.32}, 230, 30, 30},
      {{0.29, 0.08, 0.18, 0.32}, 30, 200, 40},
      {{0.53, 0.08, 0.18, 0.32}, 30, 50, 220},
      {{0.77, 0.08, 0.18, 0.32}, 240, 240, 240},
  }};
}

Area counter_block(int i) { return {0.1 + 0.05 * i, 0.55, 0.05, 0.15}; }

Area inner(const Area& a) { return {a.x + a.w * 0.3, a.y + a.h * 0.3, a.w * 0.4, a.h * 0.4}; }

std::uint16_t to_gray(std::uint16_t n) { return static_cast<std::uint16_t>(n ^ (n >> 1)); }

std::uint16_t from_gray(std::uint16_t g) {
  std::uint16_t n = g;
  for (std::uint16_t shift = g >> 1; shift != 0; shift >>= 1) n ^= shift;
  return n;
}

struct Painter::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  GC gc = nullptr;
  int width = 0;
  int height = 0;

  ~Impl() {
    if (gc) XFreeGC(dpy, gc);
    if (dpy) XCloseDisplay(dpy);
  }

  void fill(const Area& a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    XSetForeground(dpy, gc, static_cast<unsigned long>(r) << 16 | static_cast<unsigned long>(g) << 8 | b);
    const int x = static_cast<int>(a.x * width);
    const int y = static_cast<int>(a.y * height);
    XFillRectangle(dpy, root, gc, x, y, static_cast<unsigned>(a.w * width), static_cast<unsigned>(a.h * height));
  }

  void paint_static() {
    fill({0, 0, 1, 1}, kBackground, kBackground, kBackground);
    for (const Patch& p : patches()) fill(p.area, p.r, p.g, p.b);
  }

  void paint_counter(std::uint16_t counter) {
    const std::uint16_t code = to_gray(counter);
    for (int i = 0; i < kCounterBits; ++i) {
      const bool one = (code >> (kCounterBits - 1 - i)) & 1;
      const std::uint8_t v = one ? 255 : 0;
      fill(counter_block(i), v, v, v);
    }
    // A bar sweeping along the bottom, so the motion shows at a glance.
    const Area strip{0.0, 0.8, 1.0, 0.12};
    fill(strip, kBackground, kBackground, kBackground);
    const double pos = (counter % 120) / 120.0;
    fill({pos * 0.95, strip.y, 0.05, strip.h}, 240, 200, 0);
  }
};

std::unique_ptr<Painter> Painter::start(const std::string& display, int fps, OnPainted on_painted, std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.c_str());
  if (!impl->dpy) {
    if (why) *why = "cannot open display " + display;
    return nullptr;
  }
  impl->root = DefaultRootWindow(impl->dpy);
  impl->width = DisplayWidth(impl->dpy, DefaultScreen(impl->dpy));
  impl->height = DisplayHeight(impl->dpy, DefaultScreen(impl->dpy));
  impl->gc = XCreateGC(impl->dpy, impl->root, 0, nullptr);
  XSetSubwindowMode(impl->dpy, impl->gc, IncludeInferiors);
  impl->paint_static();
  XSync(impl->dpy, False);

  std::unique_ptr<Painter> painter(new Painter());
  painter->impl_ = std::move(impl);
  Painter* p = painter.get();
  const auto period = std::chrono::microseconds(1'000'000 / (fps > 0 ? fps : 30));
  painter->thread_ = std::thread([p, period, on_painted = std::move(on_painted)] {
    auto next = std::chrono::steady_clock::now();
    std::uint16_t counter = 0;
    while (!p->stop_.load()) {
      ++counter;
      p->impl_->paint_counter(counter);
      XSync(p->impl_->dpy, False);
      p->counter_.store(counter);
      if (on_painted) on_painted(counter);
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  return painter;
}

Painter::~Painter() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelvo::test_picture
