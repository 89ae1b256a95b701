#include "agent/capture/dc_frame_gate.h"

#include <algorithm>

#include "agent/capture/atomic_ops.h"

namespace kelvo::agent {

FrameGateDecision DcFrameGate::decide(const FrameGateInput& in) {
  FrameGateDecision d;
  // Queue delay beyond one round trip, in ms, at the carried rate.
  uint64_t beyond_rtt = 0;
  if (in.carry_bps != 0) {
    uint64_t delay = saturate_u32(saturating_mul(in.buffered, 8000) / in.carry_bps);
    beyond_rtt = saturating_sub(delay, in.rtt_ms);
  }
  bool drained = in.carry_bps == 0 || beyond_rtt < limits_.drained_delay_ms;

  if (in.keyframe) {
    if (synchronised_ && in.buffered >= limits_.shed_bytes) {
      synchronised_ = false;
      d.action = FrameGateAction::Shed;
      return d;
    }
  } else if (in.buffered >= limits_.shed_bytes || (in.carry_bps != 0 && beyond_rtt > limits_.shed_delay_ms)) {
    shed_since_recovery_ = true;
    ++consecutive_sheds_;
    longest_run_ = std::max(longest_run_, consecutive_sheds_);
    d.action = FrameGateAction::Shed;
    return d;
  }
  consecutive_sheds_ = 0;

  bool queue_drained = in.carry_bps != 0 ? drained : in.buffered < limits_.drained_bytes_unknown;
  if (in.now_ms >= last_recovery_ms_ + limits_.recovery_gap_ms && longest_run_ >= limits_.recovery_sheds &&
      queue_drained && shed_since_recovery_ && !in.keyframe) {
    d.request_recovery_keyframe = true;
    last_recovery_ms_ = in.now_ms;
    shed_since_recovery_ = false;
    longest_run_ = 0;
  }

  if (!synchronised_) {
    if (in.keyframe) {
      synchronised_ = true;
      if (!first_keyframe_seen_) {
        first_keyframe_seen_ = true;
        d.first_keyframe = true;
      }
    } else {
      d.flag = first_keyframe_seen_ ? KeyframeFlagChoice::Rtcp : KeyframeFlagChoice::Connect;
      d.action = FrameGateAction::WaitForKeyframe;
      return d;
    }
  }
  d.action = FrameGateAction::Send;
  return d;
}

}  // namespace kelvo::agent
