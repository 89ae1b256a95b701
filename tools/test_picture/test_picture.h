#pragma once
// A test picture on an X display's root window: four colour patches, a frame
// counter drawn as 16 black-or-white blocks (Gray code, so a picture caught
// while the counter changes reads as the old or the new value, never a third
// one) and a bar that moves with the counter. Positions are fractions of the
// screen so a scaled copy of the picture is read the same way.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelvo::test_picture {

struct Area {
  double x, y, w, h;  // fractions of the screen's width and height
};

struct Patch {
  Area area;
  std::uint8_t r, g, b;
};

inline constexpr std::uint8_t kBackground = 48;  // grey level around everything
inline constexpr int kCounterBits = 16;

// Red, green, blue and white, left to right across the upper half.
std::array<Patch, 4> patches();
// Block i of the counter, i = 0 the most significant bit.
Area counter_block(int i);
// The part of a block to sample: its middle, away from blurred edges.
Area inner(const Area& a);

std::uint16_t to_gray(std::uint16_t n);
std::uint16_t from_gray(std::uint16_t g);

// Paints the picture on `display` (an X display name) from a thread of its
// own, `fps` times a second, the counter going up by one each time.
class Painter {
 public:
  // Called after each picture is on the server (XSync), with the counter.
  using OnPainted = std::function<void(std::uint16_t counter)>;

  // nullptr (with the reason in *why) when the display cannot be opened.
  static std::unique_ptr<Painter> start(const std::string& display, int fps, OnPainted on_painted = {},
                                        std::string* why = nullptr);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  std::uint16_t counter() const { return counter_.load(); }

  struct Impl;

 private:
  Painter() = default;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint16_t> counter_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvo::test_picture
