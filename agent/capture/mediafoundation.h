#pragma once
// The hardware backend of VideoEncoder: an H.264 encoder transform fed with
// NV12 samples built from the pipeline's I420 pictures, driven synchronously
// or through its event queue, tuned through its codec settings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/capture/mf_transform.h"
#include "common/result.h"

namespace kelvo::agent {

struct MfTimings {
  std::chrono::milliseconds frame_deadline{60};
  std::chrono::microseconds empty_poll{250};
};

// Process-wide Media Foundation state: the start-up result and the probe
// answer, each computed once, and which threads joined the apartment.
class MfRuntime {
 public:
  explicit MfRuntime(MfPlatform& platform, MfTimings timings = {});
  MfPlatform& platform() { return platform_; }
  const MfTimings& timings() const { return timings_; }

  Result<void> ensure_mta();
  bool probe_once();

 private:
  MfPlatform& platform_;
  MfTimings timings_;
  uint64_t id_;  // which runtime a thread joined (addresses can be reused)
  std::once_flag startup_once_, probe_once_;
  std::optional<std::string> startup_error_;
  bool probe_answer_ = false;
};

MfRuntime& mf_runtime();  // this machine's

struct MfEncoder {
  MfEncoder(MfRuntime& rt) : runtime(rt) {}
  ~MfEncoder();
  MfEncoder(const MfEncoder&) = delete;
  MfEncoder& operator=(const MfEncoder&) = delete;

  MfRuntime& runtime;
  std::string name;
  std::vector<uint8_t> nv12;
  std::unique_ptr<MfTransform> transform;
  MfEventGenerator* events = nullptr;
  uint64_t next_sample_time = 0;
  uint64_t frames_fed = 0;
  uint64_t outputs = 0;
  uint64_t empty_streak = 0;
  uint32_t width = 0, height = 0;
  uint32_t fps = 1;
  uint32_t input_buffer_size = 0;
  uint32_t input_alignment = 0;
  uint32_t input_requests = 0;
  bool streaming = false;
};

struct HardwareEncoderEntry {
  std::unique_ptr<MfTransform> transform;
  std::string name;
};

Result<HardwareEncoderEntry> mf_hardware_encoders(MfRuntime& rt);
Result<std::unique_ptr<MfEncoder>> mf_create_encoder(MfRuntime& rt, uint64_t width, uint64_t height, uint32_t bitrate,
                                                     uint32_t fps);
Result<std::vector<uint8_t>> mf_encode_frame(MfEncoder& enc, std::span<const uint8_t> y, std::span<const uint8_t> u,
                                             std::span<const uint8_t> v);
bool mf_force_keyframe(MfEncoder& enc);
bool mf_retune(MfEncoder& enc, uint32_t bitrate, uint32_t fps);

// Whether a hardware H.264 encoder can be created here (computed once).
bool mf_probe_once();

}  // namespace kelvo::agent
