#include "agent/capture/encoder.h"

#include "common/env.h"
#include "common/log.h"

namespace kelvo::agent {

VideoEncoder VideoEncoder::software(std::unique_ptr<OpenH264Encoder> enc, uint64_t width, uint64_t height) {
  VideoEncoder v;
  v.openh264_ = std::move(enc);
  v.width_ = width, v.height_ = height;
  return v;
}

VideoEncoder VideoEncoder::hardware(std::unique_ptr<MfEncoder> enc, uint64_t width, uint64_t height) {
  VideoEncoder v;
  v.mf_ = std::move(enc);
  v.width_ = width, v.height_ = height;
  return v;
}

bool VideoEncoder::force_keyframe() { return mf_ ? mf_force_keyframe(*mf_) : openh264_->force_intra_frame(); }

bool VideoEncoder::retune(uint32_t bitrate, uint32_t fps) {
  if (mf_) return mf_retune(*mf_, bitrate, fps);
  auto r = openh264_->retune(bitrate, float(fps));
  if (!r) LOG_WARN("tq_agent::encoder", "{}", r.error().message());
  return bool(r);
}

Result<VideoEncoder> choose_encoder(const EncoderEnv& env, uint64_t width, uint64_t height, uint32_t bitrate,
                                    uint32_t fps) {
  // Any valid value switches the hardware path on, an empty one included.
  if (env_is_set("TQ_WIN_HWENC") && env.probe && env.probe()) {
    auto mf = mf_create_encoder(*env.runtime, width, height, bitrate, fps);
    if (mf) return VideoEncoder::hardware(std::move(*mf), width, height);
    LOG_WARN("tq_agent::encoder", "Media Foundation session failed ({}); falling back to OpenH264", mf.error().message());
  }
  auto sw = OpenH264Encoder::create(OpenH264Config{bitrate, float(fps)});
  if (!sw) return sw.error();
  return VideoEncoder::software(std::move(*sw), width, height);
}

Result<VideoEncoder> choose_encoder(uint64_t width, uint64_t height, uint32_t bitrate, uint32_t fps) {
  EncoderEnv env{&mf_runtime(), [] { return mf_probe_once(); }};
  return choose_encoder(env, width, height, bitrate, fps);
}

Result<std::vector<uint8_t>> encode_frame(VideoEncoder& encoder, std::span<const uint8_t> y,
                                          std::span<const uint8_t> u, std::span<const uint8_t> v) {
  if (MfEncoder* mf = encoder.mf()) return mf_encode_frame(*mf, y, u, v);
  return encoder.openh264()->encode(y, u, v, encoder.width(), encoder.height());
}

}  // namespace kelvo::agent
