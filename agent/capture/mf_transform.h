#pragma once
// The layer the hardware encoder is written against, shaped like a Media
// Foundation encoder transform: enumeration and activation, media types,
// samples and buffers, codec settings, the event queue of asynchronous
// transforms and output renegotiation. Status codes keep the system's
// values so messages read the same everywhere. On Linux the platform finds
// no hardware encoder; tests drive every path with a transform of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kelvo::agent {

using MfStatus = int32_t;
inline constexpr MfStatus kMfOk = 0;
inline constexpr MfStatus kMfFalse = 1;
inline constexpr MfStatus kMfFail = int32_t(0x80004005);
inline constexpr MfStatus kMfNoInterface = int32_t(0x80004002);
inline constexpr MfStatus kMfChangedMode = int32_t(0x80010106);          // RPC_E_CHANGED_MODE
inline constexpr MfStatus kMfStreamChange = int32_t(0xC00D6D61);         // MF_E_TRANSFORM_STREAM_CHANGE
inline constexpr MfStatus kMfNeedMoreInput = int32_t(0xC00D6D72);        // MF_E_TRANSFORM_NEED_MORE_INPUT
inline constexpr MfStatus kMfNoEventsAvailable = int32_t(0xC00D3E80);    // MF_E_NO_EVENTS_AVAILABLE
inline bool mf_failed(MfStatus s) { return s < 0; }
std::string mf_status_text(MfStatus s);

inline constexpr uint32_t kMfEventNeedInput = 601;
inline constexpr uint32_t kMfEventHaveOutput = 602;
// Output stream flags: the transform allocates its own output samples.
inline constexpr uint32_t kMfProvidesSamples = 0x100;
inline constexpr uint32_t kMfCanProvideSamples = 0x200;

enum class MfMessage { Flush, BeginStreaming, StartOfStream, EndOfStream, EndStreaming };

struct MfMediaType {
  std::string major = "video";
  std::string subtype;  // "H264" or "NV12"
  uint32_t avg_bitrate = 0;
  uint32_t interlace = 0;
  uint32_t width = 0, height = 0;
  uint32_t fps_num = 0, fps_den = 0;
  uint32_t par_num = 0, par_den = 0;
  uint32_t profile = 0;         // H.264 profile, 0 when not set
  uint32_t default_stride = 0;  // 0 when not set
};

class MfBuffer {
 public:
  explicit MfBuffer(size_t max_length) : bytes_(max_length) {}
  // Null when the memory cannot be locked.
  virtual uint8_t* lock() { return bytes_.data(); }
  virtual void unlock() {}
  virtual ~MfBuffer() = default;
  size_t max_length() const { return bytes_.size(); }
  size_t current_length = 0;

 protected:
  std::vector<uint8_t> bytes_;
};

struct MfSample {
  std::vector<std::shared_ptr<MfBuffer>> buffers;
  int64_t time = 0;
  int64_t duration = 0;
};

struct MfStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t alignment = 0;
};

struct MfEvent {
  uint32_t type = 0;
  MfStatus status = kMfOk;
};

class MfCodecApi {
 public:
  virtual ~MfCodecApi() = default;
  virtual MfStatus set_low_latency(bool on) = 0;
  virtual MfStatus set_rate_control_mode(uint32_t mode) = 0;
  virtual MfStatus set_mean_bitrate(uint32_t bps) = 0;
  virtual MfStatus set_b_picture_count(uint32_t count) = 0;
  virtual MfStatus set_force_keyframe(uint32_t value) = 0;
};

class MfEventGenerator {
 public:
  virtual ~MfEventGenerator() = default;
  // Never waits: kMfNoEventsAvailable when the queue is empty.
  virtual MfStatus get_event(MfEvent& out) = 0;
};

class MfTransform {
 public:
  virtual ~MfTransform() = default;
  // The transform's asynchronous attribute; none when it cannot be read.
  virtual std::optional<uint32_t> async_flag() = 0;
  virtual MfStatus set_async_unlock() = 0;
  virtual MfStatus set_output_type(const MfMediaType& type) = 0;
  virtual MfStatus set_input_type(const MfMediaType& type) = 0;
  virtual MfStatus first_available_output_type(MfMediaType& out) = 0;
  virtual MfCodecApi* codec_api() = 0;           // null when it has none
  virtual MfEventGenerator* event_generator() = 0;  // null when it has none
  virtual MfStatus input_stream_info(MfStreamInfo& out) = 0;
  virtual MfStatus output_stream_info(MfStreamInfo& out) = 0;
  virtual MfStatus process_message(MfMessage message) = 0;
  virtual MfStatus process_input(const MfSample& sample) = 0;
  // `sample` is the caller's sample (or null when the transform provides
  // its own); on success it holds the output, or null when none came.
  virtual MfStatus process_output(std::shared_ptr<MfSample>& sample) = 0;
};

class MfActivate {
 public:
  virtual ~MfActivate() = default;
  virtual std::optional<std::string> friendly_name() = 0;
  virtual Result<std::unique_ptr<MfTransform>> activate() = 0;
};

class MfPlatform {
 public:
  virtual ~MfPlatform() = default;
  // Joins the calling thread to the multithreaded apartment.
  virtual MfStatus co_initialize_mta() = 0;
  virtual MfStatus startup() = 0;
  // Hardware H.264 encoders taking NV12, best first; an entry may be null.
  virtual Result<std::vector<std::shared_ptr<MfActivate>>> enum_hardware_h264() = 0;
  // A memory buffer; the allocation takes the alignment minus one, or none.
  virtual Result<std::shared_ptr<MfBuffer>> create_buffer(size_t size, std::optional<uint32_t> align_minus_one) = 0;
};

// This machine's platform: no hardware encoder on Linux.
MfPlatform& mf_system_platform();

}  // namespace kelvo::agent
