#pragma once
// VideoEncoder: the H.264 encoder of one monitor's pipeline. OpenH264 by
// default; the hardware transform when TQ_WIN_HWENC is set and the
// once-per-process probe found a working one.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "agent/capture/mediafoundation.h"
#include "agent/capture/openh264.h"
#include "common/result.h"

namespace kelvo::agent {

class VideoEncoder {
 public:
  static VideoEncoder software(std::unique_ptr<OpenH264Encoder> enc, uint64_t width, uint64_t height);
  static VideoEncoder hardware(std::unique_ptr<MfEncoder> enc, uint64_t width, uint64_t height);

  bool is_hardware() const { return mf_ != nullptr; }
  uint64_t width() const { return width_; }
  uint64_t height() const { return height_; }
  // Asks for a keyframe on the next frame; false when the encoder refused.
  bool force_keyframe();
  // New bitrate and frame rate for the running encoder, without a rebuild
  // and without a keyframe; false when the encoder refused them.
  bool retune(uint32_t bitrate, uint32_t fps);
  MfEncoder* mf() { return mf_.get(); }
  OpenH264Encoder* openh264() { return openh264_.get(); }

 private:
  std::unique_ptr<OpenH264Encoder> openh264_;
  std::unique_ptr<MfEncoder> mf_;
  uint64_t width_ = 0, height_ = 0;
};

// What choose_encoder consults: the hardware runtime and its probe.
struct EncoderEnv {
  MfRuntime* runtime = nullptr;
  std::function<bool()> probe;
};

Result<VideoEncoder> choose_encoder(uint64_t width, uint64_t height, uint32_t bitrate, uint32_t fps);
Result<VideoEncoder> choose_encoder(const EncoderEnv& env, uint64_t width, uint64_t height, uint32_t bitrate,
                                    uint32_t fps);

// One I420 picture of the encoder's size to one Annex-B access unit;
// empty when the encoder dropped the frame or had nothing ready yet.
Result<std::vector<uint8_t>> encode_frame(VideoEncoder& encoder, std::span<const uint8_t> y,
                                          std::span<const uint8_t> u, std::span<const uint8_t> v);

}  // namespace kelvo::agent
