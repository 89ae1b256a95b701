#pragma once
// OpenH264 for the media tests: one spatial and one temporal layer, single
// slice, constant parameter set ids, no frame skipping; I420 pictures in,
// Annex-B access units out.

#include <wels/codec_api.h>

#include <cstdint>
#include <vector>

namespace kelvo::test {

struct H264EncoderSettings {
  int width = 0;
  int height = 0;
  int fps = 30;
  int bitrate = 800000;
  unsigned intra_period = 0;  // pictures between keyframes; 0: only when forced
  EProfileIdc profile = PRO_BASELINE;
  ELevelIdc level = LEVEL_3_1;
  bool cabac = false;
};

class H264Encoder {
 public:
  explicit H264Encoder(const H264EncoderSettings& settings);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  bool ok() const { return ok_; }
  void force_key_frame();

  struct Output {
    bool keyframe = false;
    std::vector<uint8_t> access_unit;  // empty when the encoder skipped the picture
  };
  // Encodes picture number `index` (its time stamp follows from the frame
  // rate); `i420` holds width*height*3/2 bytes.
  Output encode(const uint8_t* i420, uint64_t index);

 private:
  ISVCEncoder* enc_ = nullptr;
  bool ok_ = false;
  H264EncoderSettings settings_;
};

}  // namespace kelvo::test
