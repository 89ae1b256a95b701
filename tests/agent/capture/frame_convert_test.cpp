#include "agent/capture/frame_convert.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/capture/frame_convert_simd.h"

namespace kelvo::agent {
namespace {

struct Bgra {
  uint8_t b, g, r;
};

// A width × height BGRA picture whose pixels come from f(x, y); rows padded
// by `pad` bytes.
template <class F>
std::vector<uint8_t> picture(int width, int height, F f, size_t pad = 0) {
  size_t stride = 4 * size_t(width) + pad;
  std::vector<uint8_t> bytes(stride * height, 0xEE);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      Bgra p = f(x, y);
      uint8_t* d = &bytes[y * stride + 4 * x];
      d[0] = p.b, d[1] = p.g, d[2] = p.r, d[3] = 255;
    }
  return bytes;
}

BgraFrame frame_of(const std::vector<uint8_t>& bytes, int width, int height) {
  return BgraFrame{bytes.data(), bytes.size(), width, height};
}

I420Planes convert(const BgraFrame& frame, uint64_t dw, uint64_t dh) {
  uint64_t sw = uint64_t(frame.width) & ~1ULL, sh = uint64_t(frame.height) & ~1ULL;
  FrameConverter conv;
  conv.resize(dw, dh);
  conv.convert(frame, sw, sh);
  return conv.planes();
}

TEST(BudgetSize, Table) {
  struct Case {
    uint64_t a, b, budget, w, h;
  };
  for (const Case& c : {
           Case{2560, 1440, kNoPixelBudget, 2560, 1440},
           Case{3840, 2160, 2073600, 1920, 1080},
           Case{1920, 1080, 2073600, 1920, 1080},  // exactly at the budget
           Case{2560, 1440, 921600, 1280, 720},
           Case{1000, 1000, 3, 2, 2},  // never below 2 x 2
           Case{1000, 10, 100, 100, 2},
           Case{1366, 768, 921600, 1280, 720},
           Case{1000, 1000, 998001, 998, 998},  // 999 rounded down to even
       }) {
    auto [w, h] = budget_size(c.a, c.b, c.budget);
    EXPECT_EQ(w, c.w) << c.a << "x" << c.b << " budget " << c.budget;
    EXPECT_EQ(h, c.h) << c.a << "x" << c.b << " budget " << c.budget;
  }
}

TEST(FrameConvert, SolidColoursSameSizeAndBoxFiltered) {
  struct Case {
    Bgra colour;
    uint8_t y, u, v;
  };
  for (const Case& c : {Case{{255, 255, 255}, 235, 128, 128}, Case{{0, 0, 0}, 16, 128, 128},
                        Case{{0, 0, 255}, 82, 90, 240}, Case{{255, 0, 0}, 41, 240, 110},
                        Case{{0, 255, 0}, 144, 54, 34}}) {
    auto bytes = picture(8, 6, [&](int, int) { return c.colour; });
    for (auto [dw, dh] : {std::pair<uint64_t, uint64_t>{8, 6}, {4, 2}}) {
      I420Planes p = convert(frame_of(bytes, 8, 6), dw, dh);
      for (uint8_t s : p.y) EXPECT_EQ(s, c.y) << dw;
      for (uint8_t s : p.u) EXPECT_EQ(s, c.u) << dw;
      for (uint8_t s : p.v) EXPECT_EQ(s, c.v) << dw;
    }
  }
}

TEST(FrameConvert, ChromaIsTheTruncatedMeanOfTheBlock) {
  // Left column of each block red 255, right column red 0 and blue 255:
  // block means R' = 127, B' = 127 (remainder dropped), G' = 0.
  auto bytes = picture(2, 2, [](int x, int) { return x == 0 ? Bgra{0, 0, 255} : Bgra{255, 0, 0}; });
  I420Planes p = convert(frame_of(bytes, 2, 2), 2, 2);
  EXPECT_EQ(p.y[0], 82);
  EXPECT_EQ(p.y[1], 41);
  EXPECT_EQ(p.u[0], ((112 * 127 - 38 * 127 + 128) >> 8) + 128);
  EXPECT_EQ(p.v[0], ((112 * 127 - 18 * 127 + 128) >> 8) + 128);
}

TEST(FrameConvert, BoxFilterAveragesFourLumaAndSixteenChromaPixels) {
  // 4x4 source to 2x2: each Y is the mean of a 2x2 box, the single chroma
  // sample the mean of all 16 pixels.
  auto bytes = picture(4, 4, [](int x, int y) {
    uint8_t g = static_cast<uint8_t>(16 * (y * 4 + x));
    return Bgra{0, g, 0};
  });
  I420Planes p = convert(frame_of(bytes, 4, 4), 2, 2);
  auto y_of_g = [](int g) { return ((129 * g + 128) >> 8) + 16; };
  EXPECT_EQ(p.y[0], y_of_g((0 + 16 + 64 + 80) / 4));
  EXPECT_EQ(p.y[1], y_of_g((32 + 48 + 96 + 112) / 4));
  EXPECT_EQ(p.y[2], y_of_g((128 + 144 + 192 + 208) / 4));
  EXPECT_EQ(p.y[3], y_of_g((160 + 176 + 224 + 240) / 4));
  int mean_g = (16 * (15 * 16 / 2)) / 16;  // 120
  EXPECT_EQ(p.u[0], ((-74 * mean_g + 128) >> 8) + 128);
  EXPECT_EQ(p.v[0], ((-94 * mean_g + 128) >> 8) + 128);
}

TEST(FrameConvert, OddSizeIgnoresLastColumnAndRow) {
  // Last column and row are white; the rest black. Converted at the even
  // size, nothing of the white edge shows.
  auto bytes = picture(5, 3, [](int x, int y) { return (x == 4 || y == 2) ? Bgra{255, 255, 255} : Bgra{0, 0, 0}; });
  I420Planes p = convert(frame_of(bytes, 5, 3), 4, 2);
  for (uint8_t s : p.y) EXPECT_EQ(s, 16);
  for (uint8_t s : p.u) EXPECT_EQ(s, 128);
}

TEST(FrameConvert, PaddedRowsUseLengthOverHeightAsStride) {
  // 12 padding bytes per row (filled with 0xEE) must never be read as pixels.
  auto bytes = picture(4, 2, [](int, int) { return Bgra{0, 0, 0}; }, 12);
  ASSERT_EQ(bytes.size(), size_t(2 * 28));
  for (auto [dw, dh] : {std::pair<uint64_t, uint64_t>{4, 2}, {2, 2}}) {
    I420Planes p = convert(frame_of(bytes, 4, 2), dw, dh);
    for (uint8_t s : p.y) EXPECT_EQ(s, 16);
    for (uint8_t s : p.v) EXPECT_EQ(s, 128);
  }
}

TEST(FrameConvert, ShortSourceLeavesMissingSamplesUnchanged) {
  auto bytes = picture(4, 4, [](int, int) { return Bgra{255, 0, 0}; });  // blue: Y 41, U 240
  // Cut inside row 2 at 43 bytes: a pixel is usable while its red byte is
  // inside, so pixels 0..2 of row 2 (red byte 42 for pixel 2) are, 3 is not.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 2 * 16 + 11);
  FrameConverter conv;
  conv.resize(4, 4);
  conv.convert(BgraFrame{cut.data(), cut.size(), 4, 4}, 4, 4);
  const I420Planes& p = conv.planes();
  for (int i = 0; i < 11; ++i) EXPECT_EQ(p.y[i], 41) << i;
  for (int i = 11; i < 16; ++i) EXPECT_EQ(p.y[i], 0) << i;  // never written
  // Lower blocks: the usable pixels are summed and divided by 4 anyway.
  EXPECT_EQ(p.u[2], ((112 * (510 / 4) + 128) >> 8) + 128);  // 2 usable
  EXPECT_EQ(p.u[3], ((112 * (255 / 4) + 128) >> 8) + 128);  // 1 usable
  // Box filter on a source that ends after row 1: the lower output row has
  // no pixels and stays as it was; chroma comes from the rows that exist.
  conv.resize(2, 2);
  std::vector<uint8_t> two_rows(bytes.begin(), bytes.begin() + 2 * 16);
  conv.convert(BgraFrame{two_rows.data(), two_rows.size(), 4, 4}, 4, 4);
  EXPECT_EQ(conv.planes().y[0], 41);
  EXPECT_EQ(conv.planes().y[2], 0);
  EXPECT_EQ(conv.planes().u[0], 240);
}

}  // namespace
}  // namespace kelvo::agent

namespace kelvo::agent {
namespace {

// The formulas written out sample by sample, as an independent check of the
// vectorised paths on frames wide enough to use them (with scalar tails).
I420Planes reference(const std::vector<uint8_t>& px, uint64_t sw, uint64_t sh, uint64_t dw, uint64_t dh) {
  I420Planes out;
  out.y.assign(dw * dh, 0);
  out.u.assign((dw / 2) * (dh / 2), 0);
  out.v.assign(out.u.size(), 0);
  const uint64_t fx = sw / dw, fy = sh / dh;  // whole-number ratios only
  auto at = [&](uint64_t x, uint64_t y, int c) { return int64_t(px[(y * sw + x) * 4 + c]); };
  for (uint64_t Y = 0; Y < dh; ++Y)
    for (uint64_t X = 0; X < dw; ++X) {
      int64_t b = 0, g = 0, r = 0;
      for (uint64_t y = Y * fy; y < (Y + 1) * fy; ++y)
        for (uint64_t x = X * fx; x < (X + 1) * fx; ++x) b += at(x, y, 0), g += at(x, y, 1), r += at(x, y, 2);
      int64_t n = int64_t(fx * fy);
      out.y[Y * dw + X] = uint8_t(((66 * (r / n) + 129 * (g / n) + 25 * (b / n) + 128) >> 8) + 16);
    }
  for (uint64_t cy = 0; cy < dh / 2; ++cy)
    for (uint64_t cx = 0; cx < dw / 2; ++cx) {
      int64_t b = 0, g = 0, r = 0;
      for (uint64_t y = 2 * cy * fy; y < (2 * cy + 2) * fy; ++y)
        for (uint64_t x = 2 * cx * fx; x < (2 * cx + 2) * fx; ++x) b += at(x, y, 0), g += at(x, y, 1), r += at(x, y, 2);
      int64_t n = int64_t(4 * fx * fy);
      b /= n, g /= n, r /= n;
      out.u[cy * (dw / 2) + cx] = uint8_t(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
      out.v[cy * (dw / 2) + cx] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  return out;
}

// Each SIMD level the CPU runs, forced in turn; a level it lacks is skipped.
class WideRandomFrames : public ::testing::TestWithParam<simd::Level> {
 protected:
  void SetUp() override {
    if (GetParam() > simd::supported_level()) GTEST_SKIP() << "this CPU lacks the level";
    simd::cap_level(GetParam());
  }
  void TearDown() override { simd::cap_level(simd::Level::kAvx512); }
};

TEST_P(WideRandomFrames, MatchTheFormulas) {
  struct Case {
    uint64_t sw, sh, dw, dh;
  };
  std::mt19937 rng(42);
  // Noise, and 4x4 tiles of the RGB cube's corners between noisy tiles: whole
  // blocks at the extremes of every sum the kernels form.
  auto noise = [&](uint64_t, uint64_t) { return Bgra{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())}; };
  auto corners = [&](uint64_t x, uint64_t y) {
    uint32_t tile = uint32_t((x / 4) * 7919 + (y / 4) * 104729) % 11;
    if (tile >= 8) return noise(x, y);
    return Bgra{uint8_t(tile & 1 ? 255 : 0), uint8_t(tile & 2 ? 255 : 0), uint8_t(tile & 4 ? 255 : 0)};
  };
  // Same-size widths cover whole 64-, 32- and 16-pixel steps and scalar tails
  // (250 = 3 * 64 + 32 + 16 + 10); box widths whole 64- and 8-sample steps and
  // a remainder that sends the row pair to the general path.
  for (const Case& c : {Case{70, 6, 70, 6}, Case{64, 4, 64, 4}, Case{120, 4, 120, 4}, Case{128, 2, 128, 2},
                        Case{250, 6, 250, 6}, Case{76, 8, 38, 4}, Case{128, 8, 64, 4}, Case{96, 12, 32, 4},
                        Case{256, 8, 128, 4}, Case{144, 4, 72, 2}, Case{148, 8, 74, 4}}) {
    for (int pattern = 0; pattern < 2; ++pattern) {
      std::vector<uint8_t> px(c.sw * c.sh * 4);
      for (uint64_t i = 0; i < c.sw * c.sh; ++i) {
        Bgra p = pattern ? corners(i % c.sw, i / c.sw) : noise(0, 0);
        px[4 * i] = p.b, px[4 * i + 1] = p.g, px[4 * i + 2] = p.r, px[4 * i + 3] = uint8_t(rng());
      }
      FrameConverter conv;
      conv.resize(c.dw, c.dh);
      conv.convert(BgraFrame{px.data(), px.size(), int32_t(c.sw), int32_t(c.sh)}, c.sw, c.sh);
      I420Planes want = reference(px, c.sw, c.sh, c.dw, c.dh);
      std::string what = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                         std::to_string(c.dh) + (pattern ? " corners" : " noise");
      EXPECT_EQ(conv.planes().y, want.y) << what;
      EXPECT_EQ(conv.planes().u, want.u) << what;
      EXPECT_EQ(conv.planes().v, want.v) << what;
    }
  }
}

std::string level_name(const ::testing::TestParamInfo<simd::Level>& info) {
  switch (info.param) {
    case simd::Level::kSse2:
      return "Sse2";
    case simd::Level::kSsse3:
      return "Ssse3";
    case simd::Level::kAvx2:
      return "Avx2";
    case simd::Level::kAvx512:
      return "Avx512";
    default:
      return "None";
  }
}

INSTANTIATE_TEST_SUITE_P(EachLevel, WideRandomFrames,
                         ::testing::Values(simd::Level::kSse2, simd::Level::kSsse3, simd::Level::kAvx2,
                                           simd::Level::kAvx512),
                         level_name);

}  // namespace
}  // namespace kelvo::agent
