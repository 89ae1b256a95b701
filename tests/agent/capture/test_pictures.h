#pragma once
// Generated I420 pictures for encoder tests: a screen-like picture (flat
// panels, a gradient and text-like strokes) that changes a little per frame.

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kelvo::test_support {

struct TestPicture {
  uint64_t width, height;
  std::vector<uint8_t> y, u, v;

  TestPicture(uint64_t w, uint64_t h) : width(w), height(h), y(w * h), u((w / 2) * (h / 2)), v(u.size()) {}

  void paint(int frame) {
    for (uint64_t r = 0; r < height; ++r)
      for (uint64_t c = 0; c < width; ++c) {
        uint8_t value = c < width / 3 ? 200 : uint8_t(16 + (r * 200) / height);
        // "Text": short dark strokes on the light panel, scrolling by frame.
        if (c < width / 3 && ((r + uint64_t(frame)) % 12) < 2 && (c % 9) < 6) value = 30;
        y[r * width + c] = value;
      }
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = uint8_t(100 + (i % 40));
      v[i] = uint8_t(150 - (i % 30));
    }
  }
};

// Mean absolute difference of two equally long byte planes.
inline double mean_abs_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

}  // namespace kelvo::test_support
