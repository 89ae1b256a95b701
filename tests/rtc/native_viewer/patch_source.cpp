#include "patch_source.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kelvo::rtc::test {
namespace {

constexpr std::array<Rgb, 8> kPalette = {{
    {0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255},
}};

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 limited range, what a decoder assumes for a stream without colour
// information at this size.
void to_yuv(const Rgb& c, int& y, int& u, int& v) {
  y = ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16;
  u = ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128;
  v = ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128;
}

}  // namespace

std::array<Rgb, kPatches> patch_colours(uint32_t number) {
  std::array<Rgb, kPatches> out;
  for (int i = 0; i < kPatches; ++i) {
    out[i] = kPalette[number % 8];
    number /= 8;
  }
  return out;
}

std::optional<uint32_t> number_from_colours(const std::vector<Rgb>& patches, int tolerance) {
  if (patches.size() != kPatches) return std::nullopt;
  uint32_t number = 0, scale = 1;
  for (const Rgb& p : patches) {
    std::optional<uint32_t> digit;
    for (uint32_t d = 0; d < kPalette.size(); ++d) {
      const Rgb& c = kPalette[d];
      if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance)
        digit = d;
    }
    if (!digit) return std::nullopt;
    number += *digit * scale;
    scale *= 8;
  }
  return number;
}

PatchSource::PatchSource(int width, int height, int fps, int bitrate)
    : width_(width),
      height_(height),
      encoder_({.width = width,
                .height = height,
                .fps = fps,
                .bitrate = bitrate,
                .intra_period = 0,  // keyframes only when asked: losses must be repaired, not outrun
                .profile = PRO_HIGH,
                .level = LEVEL_5_1,
                .cabac = true}),  // CABAC: High profile proper
      i420_(static_cast<size_t>(width * height * 3 / 2)) {}

void PatchSource::force_key_frame() { encoder_.force_key_frame(); }

PatchSource::Frame PatchSource::next() {
  Frame out;
  out.number = number_++;
  if (!ok()) return out;
  const auto colours = patch_colours(out.number);
  uint8_t* y = i420_.data();
  uint8_t* u = y + width_ * height_;
  uint8_t* v = u + width_ * height_ / 4;
  // A texture that changes with every picture and averages out over a patch.
  uint32_t seed = out.number * 2654435761u + 1;
  for (int r = 0; r < height_; ++r) {
    for (int c = 0; c < width_; ++c) {
      const Rgb& colour = colours[(r * kPatchRows / height_) * kPatchColumns + c * kPatchColumns / width_];
      int yy, uu, vv;
      to_yuv(colour, yy, uu, vv);
      seed = seed * 1664525u + 1013904223u;
      const int texture = ((r / 4 + c / 4) % 2 ? 1 : -1) * static_cast<int>((seed >> 28) & 7);
      y[r * width_ + c] = clamp8(yy + texture);
      if (r % 2 == 0 && c % 2 == 0) {
        u[(r / 2) * (width_ / 2) + c / 2] = clamp8(uu);
        v[(r / 2) * (width_ / 2) + c / 2] = clamp8(vv);
      }
    }
  }
  auto encoded = encoder_.encode(y, out.number);
  out.keyframe = encoded.keyframe;
  out.access_unit = std::move(encoded.access_unit);
  return out;
}

std::optional<uint8_t> sps_profile_idc(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 7) return au[i + 4];
  }
  return std::nullopt;
}

}  // namespace kelvo::rtc::test
