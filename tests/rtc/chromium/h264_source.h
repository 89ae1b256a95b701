#pragma once
// Real H.264 for the media tests: OpenH264 encodes a moving test pattern
// into Annex-B access units (constrained baseline, what 42e01f announces).

#include <cstdint>
#include <vector>

#include "tests/support/openh264/encoder.h"

namespace kelvo::rtc::test {

class H264Source {
 public:
  H264Source(int width, int height, int fps);

  bool ok() const { return encoder_.ok(); }
  // The next frame's access unit; empty when the encoder skipped it.
  std::vector<uint8_t> next();
  void force_key_frame();

 private:
  int width_;
  int height_;
  kelvo::test::H264Encoder encoder_;
  int frame_ = 0;
  std::vector<uint8_t> i420_;
};

}  // namespace kelvo::rtc::test
