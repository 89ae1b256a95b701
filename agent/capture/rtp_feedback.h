#pragma once
// The RTP viewers' receiver feedback in a monitor's record: registration
// of one entry per RTP session, and the summaries the controller and the
// health report take of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/capture/monitor_video.h"
#include "agent/capture/video_timings.h"

namespace kelvo::agent {

// Holds one session's feedback entry; releasing it (destruction or
// release()) removes the entry and lowers rtp_consumers once.
class RtpSessionRegistration {
 public:
  RtpSessionRegistration() = default;
  RtpSessionRegistration(std::shared_ptr<MonitorVideoState> state, std::string session_key)
      : state_(std::move(state)), key_(std::move(session_key)) {}
  RtpSessionRegistration(RtpSessionRegistration&& other) noexcept = default;
  RtpSessionRegistration& operator=(RtpSessionRegistration&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      key_ = std::move(other.key_);
    }
    return *this;
  }
  RtpSessionRegistration(const RtpSessionRegistration&) = delete;
  RtpSessionRegistration& operator=(const RtpSessionRegistration&) = delete;
  ~RtpSessionRegistration() { release(); }

  void release();
  const std::string& session_key() const { return key_; }

 private:
  std::shared_ptr<MonitorVideoState> state_;
  std::string key_;
};

// Adds an empty entry for the key (an existing one stays as it is) and
// counts a new key in rtp_consumers.
RtpSessionRegistration register_rtp_session(std::shared_ptr<MonitorVideoState> state, std::string session_key);

// Removes the key's entry; when one was removed, lowers rtp_consumers by 1
// (never below 0).
void unregister_rtp_session(MonitorVideoState& state, const std::string& session_key);

struct FeedbackSnapshot {
  bool has_remb = false;
  uint32_t remb_bps = 0;
  uint64_t remb_seq = 0;
  bool has_loss = false;
  uint8_t loss_q8 = 0;
  uint64_t loss_seq = 0;
  bool all_fresh = false;  // every entry has a fresh REMB (false without entries)
};

// Lowest fresh REMB and highest fresh loss (ties: the higher sequence).
// Fresh: a non-zero time at most feedback_fresh_ms before now (a time
// after now has age 0).
FeedbackSnapshot feedback_snapshot(const MonitorVideoState& state, uint64_t now_ms, const VideoTimings& timings = {});

// (lowest fresh REMB, highest fresh loss), each absent when none is fresh.
std::pair<std::optional<uint32_t>, std::optional<uint8_t>> summarize_rtp_feedback(const MonitorVideoState& state,
                                                                                 uint64_t now_ms,
                                                                                 const VideoTimings& timings = {});

}  // namespace kelvo::agent
