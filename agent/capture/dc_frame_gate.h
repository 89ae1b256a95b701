#pragma once
// The data-channel forwarder's per-frame decision before a frame is sent:
// shed it (the send queue is too long), hold it back until a keyframe
// resynchronises the viewer, or send it; and when to ask for a recovery
// keyframe after a run of sheds. Pure: the forwarder passes the queue
// reading, the carry belief, the RTT and the time.
//
// Entry point, once per frame the forwarder takes from the monitor while
// the channel is open:
//
//   FrameGateDecision DcFrameGate::decide(const FrameGateInput& in);
//
// and lost_sync() after a broadcast lag or an incomplete frame.
//
// A keyframe that is shed leaves the viewer without a reference picture,
// so it also clears the synchronised state: the deltas that follow are
// held back (and ask for a keyframe) until the next keyframe is sent.

#include <cstdint>

namespace kelvo::agent {

struct FrameGateLimits {
  uint64_t shed_bytes = 131'072;        // buffered amount that sheds any frame
  uint64_t shed_delay_ms = 400;         // queue delay beyond one round trip that sheds a delta
  uint64_t drained_delay_ms = 60;       // queue delay beyond one round trip that counts as drained
  uint64_t drained_bytes_unknown = 32'768;  // drained, without a carry belief
  uint32_t recovery_sheds = 12;         // run of sheds that earns a recovery keyframe
  uint64_t recovery_gap_ms = 4000;      // least time between recovery requests
};

struct FrameGateInput {
  bool keyframe = false;
  uint64_t buffered = 0;   // the channel's buffered amount now
  uint32_t carry_bps = 0;  // 0 = unknown
  uint32_t rtt_ms = 0;
  uint64_t now_ms = 0;
};

enum class FrameGateAction {
  Send,
  Shed,             // dropped and counted as shed
  WaitForKeyframe,  // dropped and counted as waiting for a keyframe
};

// Which keyframe flag a held-back delta sets: the connect flag until the
// first keyframe was sent, the RTCP flag afterwards.
enum class KeyframeFlagChoice { Connect, Rtcp };

struct FrameGateDecision {
  FrameGateAction action = FrameGateAction::Send;
  bool request_recovery_keyframe = false;  // set the RTCP keyframe flag
  KeyframeFlagChoice flag = KeyframeFlagChoice::Connect;  // with WaitForKeyframe
  bool first_keyframe = false;  // this keyframe is the forwarder's first
};

class DcFrameGate {
 public:
  // last_recovery_ms: the instant the recovery gap counts from (the
  // forwarder starts it 4 s after the channel was wired).
  explicit DcFrameGate(uint64_t last_recovery_ms, FrameGateLimits limits = {})
      : limits_(limits), last_recovery_ms_(last_recovery_ms) {}

  FrameGateDecision decide(const FrameGateInput& in);
  void lost_sync() { synchronised_ = false; }
  bool synchronised() const { return synchronised_; }

 private:
  FrameGateLimits limits_;
  uint64_t last_recovery_ms_;
  bool synchronised_ = false;
  bool first_keyframe_seen_ = false;
  bool shed_since_recovery_ = false;
  uint32_t consecutive_sheds_ = 0;
  uint32_t longest_run_ = 0;
};

}  // namespace kelvo::agent
