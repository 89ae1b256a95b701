#pragma once
// One admitted remote session as the connection's session table holds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/capture/session_stats.h"
#include "common/async_mutex.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_sender.h"
#include "rtc/types.h"

namespace kelvo::agent {

// Which path the session's video takes. Moved only by compare-and-swap so a
// forwarder's later decision is never overwritten by an earlier one.
struct RtpSelection {
  static constexpr uint8_t kAwaitingAnswer = 0;
  static constexpr uint8_t kProbingRtp = 1;
  static constexpr uint8_t kRtp = 2;
  static constexpr uint8_t kSctp = 3;

  explicit RtpSelection(uint8_t initial = kAwaitingAnswer) : state(initial) {}

  std::atomic<uint64_t> word{0};  // owned by the RTP forwarder
  std::atomic<uint8_t> state;

  // 0 or 1 → 3; false when the state was already 2 or 3.
  bool fall_back_to_sctp() {
    uint8_t current = state.load();
    while (current == kAwaitingAnswer || current == kProbingRtp) {
      if (state.compare_exchange_weak(current, kSctp)) return true;
    }
    return false;
  }
  // 0 → 1 only.
  bool begin_probe() {
    uint8_t expected = kAwaitingAnswer;
    return state.compare_exchange_strong(expected, kProbingRtp);
  }
};

struct PeerSession {
  // Remote candidates that arrived before the answer was applied. The lock
  // is held across applying the answer and draining, and across each
  // candidate's check-and-add, so no candidate is lost or added twice.
  AsyncMutexOf<std::vector<rtc::CandidateInit>> pending_remote_candidates;
  // Remote candidates dropped because the queue above was full; changed
  // only under its lock.
  uint64_t dropped_remote_candidates = 0;
  std::shared_ptr<RtpSelection> rtp_selection;             // only with the RTP track
  std::shared_ptr<std::atomic<bool>> keyframe_request;     // only with the RTP track
  std::shared_ptr<rtc::RtpSender> rtp_sender;              // only when the track was added
  std::shared_ptr<rtc::PeerConnection> peer;
  // True while the peer connection is connected; written by the state
  // handler, read by the RTP forwarder without a lock.
  std::shared_ptr<std::atomic<bool>> rtp_path_connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionDeliveryCounters> counters = std::make_shared<SessionDeliveryCounters>();
  bool has_video = false;
};

}  // namespace kelvo::agent
