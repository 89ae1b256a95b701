#include "agent/capture/rtp_feedback.h"

#include "agent/capture/atomic_ops.h"

namespace kelvo::agent {

void RtpSessionRegistration::release() {
  if (!state_) return;
  unregister_rtp_session(*state_, key_);
  state_.reset();
}

RtpSessionRegistration register_rtp_session(std::shared_ptr<MonitorVideoState> state, std::string session_key) {
  // A session registering again starts from a zeroed entry: its old
  // reports describe a forwarder that is gone.
  bool added = state->rtp_feedback.with([&](auto& map) { return map.insert_or_assign(session_key, RtpFeedback{}).second; });
  if (added) state->rtp_consumers.fetch_add(1, std::memory_order_relaxed);
  return RtpSessionRegistration(std::move(state), std::move(session_key));
}

void unregister_rtp_session(MonitorVideoState& state, const std::string& session_key) {
  bool removed = state.rtp_feedback.with([&](auto& map) { return map.erase(session_key) > 0; });
  if (removed) atomic_decrement_to_zero(state.rtp_consumers);
}

FeedbackSnapshot feedback_snapshot(const MonitorVideoState& state, uint64_t now_ms, const VideoTimings& timings) {
  auto fresh = [&](uint64_t at) { return at != 0 && saturating_sub(now_ms, at) <= timings.feedback_fresh_ms; };
  return state.rtp_feedback.with([&](const auto& map) {
    FeedbackSnapshot s;
    size_t fresh_remb = 0;
    for (const auto& [key, f] : map) {
      if (fresh(f.remb_at_ms)) {
        ++fresh_remb;
        if (!s.has_remb || f.remb_bps < s.remb_bps || (f.remb_bps == s.remb_bps && f.remb_seq > s.remb_seq)) {
          s.has_remb = true;
          s.remb_bps = f.remb_bps;
          s.remb_seq = f.remb_seq;
        }
      }
      if (fresh(f.loss_at_ms)) {
        if (!s.has_loss || f.loss_q8 > s.loss_q8 || (f.loss_q8 == s.loss_q8 && f.loss_seq > s.loss_seq)) {
          s.has_loss = true;
          s.loss_q8 = f.loss_q8;
          s.loss_seq = f.loss_seq;
        }
      }
    }
    s.all_fresh = !map.empty() && fresh_remb >= map.size();
    return s;
  });
}

std::pair<std::optional<uint32_t>, std::optional<uint8_t>> summarize_rtp_feedback(const MonitorVideoState& state,
                                                                                 uint64_t now_ms,
                                                                                 const VideoTimings& timings) {
  FeedbackSnapshot s = feedback_snapshot(state, now_ms, timings);
  std::pair<std::optional<uint32_t>, std::optional<uint8_t>> out;
  if (s.has_remb) out.first = s.remb_bps;
  if (s.has_loss) out.second = s.loss_q8;
  return out;
}

}  // namespace kelvo::agent
