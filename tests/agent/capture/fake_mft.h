#pragma once
// A software stand-in for a hardware H.264 encoder transform, built over
// OpenH264, with switches for every way a real one misbehaves.

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/capture/mf_transform.h"
#include "agent/capture/openh264.h"

namespace kelvo::test_support {

struct FakeMftOptions {
  bool async = false;
  bool codec_api = true;
  // Settings the codec interface refuses: "low-latency", "rate-control",
  // "mean-bitrate", "b-pictures", "keyframe".
  std::set<std::string> refuse;
  int stream_changes_per_frame = 0;
  bool no_output = false;        // swallows every frame
  bool never_ask_input = false;  // async: no need-input event ever
  bool strip_sps = false;        // IDR pictures without SPS/PPS
  bool provides_samples = false;
  uint64_t max_pixels = UINT64_MAX;  // larger input types are refused
};

// What the transform saw, for the test to check.
struct FakeMftRecord {
  agent::MfMediaType output_type, input_type;
  std::vector<uint32_t> mean_bitrates;
  std::vector<int64_t> sample_times, sample_durations;
  std::vector<agent::MfMessage> messages;
  int keyframes_forced = 0;
  int output_types_set = 0;
};

class FakeMft : public agent::MfTransform, agent::MfCodecApi, agent::MfEventGenerator {
 public:
  FakeMft(FakeMftOptions options, std::shared_ptr<FakeMftRecord> record)
      : opt_(std::move(options)), rec_(std::move(record)) {}

  std::optional<uint32_t> async_flag() override { return opt_.async ? 1u : 0u; }
  agent::MfStatus set_async_unlock() override { return agent::kMfOk; }
  agent::MfStatus set_output_type(const agent::MfMediaType& t) override;
  agent::MfStatus set_input_type(const agent::MfMediaType& t) override;
  agent::MfStatus first_available_output_type(agent::MfMediaType& out) override {
    out = rec_->output_type;
    return agent::kMfOk;
  }
  agent::MfCodecApi* codec_api() override { return opt_.codec_api ? this : nullptr; }
  agent::MfEventGenerator* event_generator() override { return opt_.async ? this : nullptr; }
  agent::MfStatus input_stream_info(agent::MfStreamInfo& out) override {
    out = {0, 0, 16};
    return agent::kMfOk;
  }
  agent::MfStatus output_stream_info(agent::MfStreamInfo& out) override {
    out = {opt_.provides_samples ? agent::kMfProvidesSamples : 0u, rec_->input_type.width * rec_->input_type.height * 2,
           0};
    return agent::kMfOk;
  }
  agent::MfStatus process_message(agent::MfMessage m) override;
  agent::MfStatus process_input(const agent::MfSample& sample) override;
  agent::MfStatus process_output(std::shared_ptr<agent::MfSample>& sample) override;

  // Codec settings.
  agent::MfStatus set_low_latency(bool) override { return verdict("low-latency"); }
  agent::MfStatus set_rate_control_mode(uint32_t) override { return verdict("rate-control"); }
  agent::MfStatus set_mean_bitrate(uint32_t bps) override {
    if (opt_.refuse.count("mean-bitrate")) return agent::kMfFail;
    rec_->mean_bitrates.push_back(bps);
    return agent::kMfOk;
  }
  agent::MfStatus set_b_picture_count(uint32_t) override { return verdict("b-pictures"); }
  agent::MfStatus set_force_keyframe(uint32_t) override {
    if (opt_.refuse.count("keyframe")) return agent::kMfFail;
    force_next_ = true;
    ++rec_->keyframes_forced;
    return agent::kMfOk;
  }
  // Events.
  agent::MfStatus get_event(agent::MfEvent& out) override {
    if (events_.empty()) return agent::kMfNoEventsAvailable;
    out = {events_.front(), agent::kMfOk};
    events_.pop_front();
    return agent::kMfOk;
  }

  FakeMftOptions& options() { return opt_; }

 private:
  agent::MfStatus verdict(const char* name) { return opt_.refuse.count(name) ? agent::kMfFail : agent::kMfOk; }

  FakeMftOptions opt_;
  std::shared_ptr<FakeMftRecord> rec_;
  std::unique_ptr<agent::OpenH264Encoder> enc_;
  std::deque<std::vector<uint8_t>> ready_;
  std::deque<uint32_t> events_;
  int changes_left_ = 0;
  bool force_next_ = false;
};

class FakeActivate : public agent::MfActivate {
 public:
  std::optional<std::string> name = "Fake H.264 Encoder MFT";
  FakeMftOptions options;
  std::shared_ptr<FakeMftRecord> record = std::make_shared<FakeMftRecord>();
  FakeMft* last = nullptr;

  std::optional<std::string> friendly_name() override { return name; }
  Result<std::unique_ptr<agent::MfTransform>> activate() override {
    auto t = std::make_unique<FakeMft>(options, record);
    last = t.get();
    return std::unique_ptr<agent::MfTransform>(std::move(t));
  }
};

class FakeMfPlatform : public agent::MfPlatform {
 public:
  agent::MfStatus co_status = agent::kMfOk;
  agent::MfStatus startup_status = agent::kMfOk;
  int startup_calls = 0;
  std::vector<std::shared_ptr<agent::MfActivate>> encoders;
  std::optional<size_t> buffer_cap;  // buffers never larger than this

  agent::MfStatus co_initialize_mta() override { return co_status; }
  agent::MfStatus startup() override {
    ++startup_calls;
    return startup_status;
  }
  Result<std::vector<std::shared_ptr<agent::MfActivate>>> enum_hardware_h264() override { return encoders; }
  Result<std::shared_ptr<agent::MfBuffer>> create_buffer(size_t size, std::optional<uint32_t>) override {
    return std::make_shared<agent::MfBuffer>(buffer_cap ? std::min(size, *buffer_cap) : size);
  }
};

}  // namespace kelvo::test_support
