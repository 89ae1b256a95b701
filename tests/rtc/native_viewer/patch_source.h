#pragma once
// Test pictures whose content says which picture they are: a 4×2 grid of
// flat colour patches, each one of eight colours (the corners of the RGB
// cube), spelling the picture number in base 8, least significant digit in
// the top-left patch. A light per-picture luma texture keeps every picture
// several RTP packets long. OpenH264 encodes them as High profile (CABAC),
// what "profile-level-id=640033" announces.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/openh264/encoder.h"

namespace kelvo::rtc::test {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline constexpr int kPatchColumns = 4;
inline constexpr int kPatchRows = 2;
inline constexpr int kPatches = kPatchColumns * kPatchRows;

// The patch colours of picture `number`, row by row.
std::array<Rgb, kPatches> patch_colours(uint32_t number);

// The picture number that decoded patch colours show, when every patch is
// within `tolerance` (per channel) of a palette colour; nothing otherwise.
std::optional<uint32_t> number_from_colours(const std::vector<Rgb>& patches, int tolerance);

class PatchSource {
 public:
  PatchSource(int width, int height, int fps, int bitrate);

  bool ok() const { return encoder_.ok(); }

  struct Frame {
    uint32_t number = 0;
    bool keyframe = false;
    std::vector<uint8_t> access_unit;  // Annex-B
  };
  // Encodes the next picture (numbers count from 0).
  Frame next();
  void force_key_frame();

 private:
  int width_, height_;
  kelvo::test::H264Encoder encoder_;
  uint32_t number_ = 0;
  std::vector<uint8_t> i420_;
};

// profile_idc of the first SPS in an Annex-B access unit.
std::optional<uint8_t> sps_profile_idc(const std::vector<uint8_t>& access_unit);

}  // namespace kelvo::rtc::test
