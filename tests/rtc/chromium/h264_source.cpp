#include "h264_source.h"

#include <cstring>

namespace kelvo::rtc::test {

H264Source::H264Source(int width, int height, int fps)
    : width_(width),
      height_(height),
      encoder_({.width = width,
                .height = height,
                .fps = fps,
                .bitrate = 800000,
                .intra_period = static_cast<unsigned>(fps),  // a key frame every second
                .profile = PRO_BASELINE,
                .level = LEVEL_3_1,
                .cabac = false}),
      i420_(static_cast<size_t>(width * height * 3 / 2)) {}

void H264Source::force_key_frame() { encoder_.force_key_frame(); }

std::vector<uint8_t> H264Source::next() {
  if (!ok()) return {};
  // A diagonal gradient that slides by a few pixels per frame.
  uint8_t* y = i420_.data();
  for (int r = 0; r < height_; ++r)
    for (int c = 0; c < width_; ++c) y[r * width_ + c] = static_cast<uint8_t>(r + c + 4 * frame_);
  std::memset(y + width_ * height_, 128, static_cast<size_t>(width_ * height_ / 2));
  return encoder_.encode(y, static_cast<uint64_t>(frame_++)).access_unit;
}

}  // namespace kelvo::rtc::test
