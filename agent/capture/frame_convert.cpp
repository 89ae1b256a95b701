#include "agent/capture/frame_convert.h"

#include "agent/capture/frame_convert_simd.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvo::agent {
namespace {

inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
// >> on a negative int is an arithmetic shift (rounds toward minus infinity).
inline int chroma_u(int r, int g, int b) { return ((112 * b - 38 * r - 74 * g + 128) >> 8) + 128; }
inline int chroma_v(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }

inline uint8_t clamp_byte(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

uint64_t scaled_even(uint64_t side, double s) {
  double scaled = std::round(static_cast<double>(side) * s);  // half away from zero
  uint64_t v = scaled >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                : static_cast<uint64_t>(std::max(scaled, 0.0));
  v &= ~uint64_t{1};
  return std::max<uint64_t>(v, 2);
}

// Y of one full row, no bounds checks (the caller proved the row is inside).
void luma_row(const uint8_t* src, uint8_t* dst, uint64_t width) {
  for (uint64_t x = simd::luma_row(src, dst, width); x < width; ++x) {
    const uint8_t* p = src + 4 * x;
    dst[x] = static_cast<uint8_t>(luma(p[2], p[1], p[0]));
  }
}

// U and V of two full rows, no bounds checks.
void chroma_rows(const uint8_t* r0, const uint8_t* r1, uint8_t* u, uint8_t* v, uint64_t half_width) {
  for (uint64_t cx = simd::chroma_rows(r0, r1, u, v, half_width); cx < half_width; ++cx) {
    const uint8_t* a = r0 + 8 * cx;
    const uint8_t* b = r1 + 8 * cx;
    int sb = (a[0] + a[4] + b[0] + b[4]) >> 2;
    int sg = (a[1] + a[5] + b[1] + b[5]) >> 2;
    int sr = (a[2] + a[6] + b[2] + b[6]) >> 2;
    u[cx] = static_cast<uint8_t>(chroma_u(sr, sg, sb));
    v[cx] = static_cast<uint8_t>(chroma_v(sr, sg, sb));
  }
}

}  // namespace

std::pair<uint64_t, uint64_t> budget_size(uint64_t a, uint64_t b, uint64_t budget) {
  if (budget == kNoPixelBudget || a * b <= budget) return {a, b};
  double s = std::sqrt(static_cast<double>(budget) / (static_cast<double>(a) * static_cast<double>(b)));
  return {scaled_even(a, s), scaled_even(b, s)};
}

size_t source_stride(const BgraFrame& frame, uint64_t sw, uint64_t sh) {
  if (frame.height > 0 && frame.size / 4 / sw >= sh && sw > 0) return frame.size / static_cast<size_t>(frame.height);
  return static_cast<size_t>(4 * sw);
}

void FrameConverter::resize(uint64_t width, uint64_t height) {
  planes_.width = width;
  planes_.height = height;
  planes_.y.assign(width * height, 0);
  planes_.u.assign((width / 2) * (height / 2), 0);
  planes_.v.assign((width / 2) * (height / 2), 0);
}

bool FrameConverter::exchange_planes(I420Planes& other) {
  if (other.width != planes_.width || other.height != planes_.height || other.y.size() != planes_.y.size() ||
      other.u.size() != planes_.u.size() || other.v.size() != planes_.v.size())
    return false;
  std::swap(planes_, other);
  return true;
}

void FrameConverter::convert(const BgraFrame& frame, uint64_t sw, uint64_t sh) {
  if (!frame.data || sw == 0 || sh == 0 || planes_.width == 0 || planes_.height == 0) return;
  size_t stride = source_stride(frame, sw, sh);
  if (planes_.width == sw && planes_.height == sh) {
    convert_same_size(frame, sw, sh, stride);
  } else {
    convert_box(frame, sw, sh, stride);
  }
}

void FrameConverter::convert_same_size(const BgraFrame& f, uint64_t sw, uint64_t sh, size_t stride) {
  const size_t len = f.size;
  const uint64_t hw = sw / 2;
  // A row is "whole" when every pixel's bytes lie inside the frame.
  auto row_whole = [&](uint64_t row) { return row * stride + 4 * sw <= len; };
  // A pixel is usable when its red byte lies inside the frame.
  auto usable = [&](uint64_t x, uint64_t row) { return row * stride + 4 * x + 2 < len; };

  for (uint64_t cy = 0; cy < sh / 2; ++cy) {
    const uint64_t r0 = 2 * cy, r1 = r0 + 1;
    uint8_t* y0 = planes_.y.data() + r0 * sw;
    uint8_t* y1 = planes_.y.data() + r1 * sw;
    uint8_t* u = planes_.u.data() + cy * hw;
    uint8_t* v = planes_.v.data() + cy * hw;
    if (row_whole(r1)) {
      const uint8_t* s0 = f.data + r0 * stride;
      const uint8_t* s1 = f.data + r1 * stride;
      const uint64_t done = simd::row_pair(s0, s1, y0, y1, u, v, sw);
      luma_row(s0 + 4 * done, y0 + done, sw - done);
      luma_row(s1 + 4 * done, y1 + done, sw - done);
      chroma_rows(s0 + 4 * done, s1 + 4 * done, u + done / 2, v + done / 2, hw - done / 2);
      continue;
    }
    // The frame ends inside this row pair: check every pixel.
    for (uint64_t cx = 0; cx < hw; ++cx) {
      int sb = 0, sg = 0, sr = 0;
      for (uint64_t dy = 0; dy < 2; ++dy) {
        for (uint64_t dx = 0; dx < 2; ++dx) {
          uint64_t x = 2 * cx + dx, row = r0 + dy;
          if (!usable(x, row)) continue;
          const uint8_t* p = f.data + row * stride + 4 * x;
          planes_.y[row * sw + x] = static_cast<uint8_t>(luma(p[2], p[1], p[0]));
          sb += p[0];
          sg += p[1];
          sr += p[2];
        }
      }
      sb /= 4;
      sg /= 4;
      sr /= 4;
      u[cx] = static_cast<uint8_t>(chroma_u(sr, sg, sb));
      v[cx] = static_cast<uint8_t>(chroma_v(sr, sg, sb));
    }
  }
}

void FrameConverter::convert_box(const BgraFrame& f, uint64_t sw, uint64_t sh, size_t stride) {
  const uint64_t dw = planes_.width, dh = planes_.height, hw = dw / 2;
  const size_t len = f.size;
  const uint64_t xr = std::max<uint64_t>(1, (sw * 65536) / dw);
  const uint64_t yr = std::max<uint64_t>(1, (sh * 65536) / dh);
  box_x0_.resize(dw);
  box_x1_.resize(dw);
  for (uint64_t X = 0; X < dw; ++X) {
    uint64_t x0 = (X * xr) >> 16;
    uint64_t x1 = std::max(x0 + 1, std::min(sw, ((X + 1) * xr) >> 16));
    box_x0_[X] = static_cast<uint32_t>(x0);
    box_x1_[X] = static_cast<uint32_t>(x1);
  }
  sums_.assign(8 * dw, 0);
  // Halving both sides is the common case (4K to 1080p): every box is 2x2.
  const bool halving = sw == 2 * dw && sh == 2 * dh;

  for (uint64_t cy = 0; cy < dh / 2; ++cy) {
    if (halving && (4 * cy + 3) * stride + 4 * sw <= len) {
      const uint8_t* s0 = f.data + 4 * cy * stride;
      uint8_t* y0 = planes_.y.data() + 2 * cy * dw;
      uint8_t* u = planes_.u.data() + cy * hw;
      uint8_t* v = planes_.v.data() + cy * hw;
      uint64_t done = simd::box2_rows(s0, s0 + stride, s0 + 2 * stride, s0 + 3 * stride, y0, y0 + dw, u, v, dw);
      if (done == dw) continue;
    }
    std::fill(sums_.begin(), sums_.end(), 0);
    for (uint64_t k = 0; k < 2; ++k) {
      const uint64_t Y = 2 * cy + k;
      uint64_t* row_sums = sums_.data() + k * 4 * dw;
      const uint64_t y0 = (Y * yr) >> 16;
      const uint64_t y1 = std::max(y0 + 1, std::min(sh, ((Y + 1) * yr) >> 16));
      for (uint64_t row = y0; row < y1; ++row) {
        const size_t base = row * stride;
        if (base >= len) break;
        for (uint64_t X = 0; X < dw; ++X) {
          size_t start = base + 4 * size_t{box_x0_[X]};
          size_t end = std::min(len, base + 4 * size_t{box_x1_[X]});
          if (end <= start || end - start < 3) continue;
          uint64_t pixels = (end - start) / 4;
          const uint8_t* p = f.data + start;
          uint64_t sb = 0, sg = 0, sr = 0;
          for (uint64_t i = 0; i < pixels; ++i, p += 4) {
            sb += p[0];
            sg += p[1];
            sr += p[2];
          }
          uint64_t* s = row_sums + 4 * X;
          s[0] += sb;
          s[1] += sg;
          s[2] += sr;
          s[3] += pixels;
        }
      }
      uint8_t* yplane = planes_.y.data() + Y * dw;
      for (uint64_t X = 0; X < dw; ++X) {
        const uint64_t* s = row_sums + 4 * X;
        if (s[3] == 0) continue;
        int64_t b = s[0] / s[3], g = s[1] / s[3], r = s[2] / s[3];
        yplane[X] = clamp_byte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      }
    }
    const uint64_t* s0 = sums_.data();
    const uint64_t* s1 = sums_.data() + 4 * dw;
    for (uint64_t cx = 0; cx < hw; ++cx) {
      uint64_t tb = 0, tg = 0, tr = 0, n = 0;
      for (const uint64_t* s : {s0 + 8 * cx, s0 + 8 * cx + 4, s1 + 8 * cx, s1 + 8 * cx + 4}) {
        tb += s[0];
        tg += s[1];
        tr += s[2];
        n += s[3];
      }
      if (n == 0) continue;
      int64_t b = tb / n, g = tg / n, r = tr / n;
      planes_.u[cy * hw + cx] = clamp_byte(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
      planes_.v[cy * hw + cx] = clamp_byte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

}  // namespace kelvo::agent
