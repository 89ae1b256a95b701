#pragma once
// Real H.264 for the media tests: OpenH264 encodes a moving test pattern
// into Annex-B access units (constrained baseline, what 42e01f announces).

#include <wels/codec_api.h>

#include <cstdint>
#include <vector>

namespace kelvo::rtc::test {

class H264Source {
 public:
  H264Source(int width, int height, int fps);
  ~H264Source();
  H264Source(const H264Source&) = delete;
  H264Source& operator=(const H264Source&) = delete;

  bool ok() const { return ok_; }
  // The next frame's access unit; empty when the encoder skipped it.
  std::vector<uint8_t> next();
  void force_key_frame();

 private:
  ISVCEncoder* enc_ = nullptr;
  bool ok_ = false;
  int width_;
  int height_;
  int fps_;
  int frame_ = 0;
  std::vector<uint8_t> i420_;
};

}  // namespace kelvo::rtc::test
