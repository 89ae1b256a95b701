#include "agent/capture/rtcp_feedback.h"

#include <algorithm>
#include <limits>
#include <string>

#include "agent/capture/atomic_ops.h"
#include "common/clock.h"

namespace kelvo::agent {

namespace {

uint64_t next_sequence(std::atomic<uint64_t>& counter) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (seen != std::numeric_limits<uint64_t>::max() &&
         !counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
  }
  return seen == std::numeric_limits<uint64_t>::max() ? seen : seen + 1;
}

}  // namespace

RtcpFeedbackOutcome on_rtcp_feedback(const rtc::RtcpPacket& packet, MonitorVideoState& video,
                                     std::string_view session_key, std::atomic<bool>& rtcp_keyframe,
                                     uint64_t now_ms) {
  namespace rtcp = rtc::rtcp;
  const uint64_t stamp = now_ms == 0 ? 1 : now_ms;
  const std::string key(session_key);
  RtcpFeedbackOutcome out;

  if (std::holds_alternative<rtcp::PictureLossIndication>(packet) ||
      std::holds_alternative<rtcp::FullIntraRequest>(packet)) {
    rtcp_keyframe.store(true);
    out.tag = RtcpFeedbackTag::Keyframe;
  } else if (const auto* remb = std::get_if<rtcp::Remb>(&packet)) {
    if (remb->bitrate < 1) return out;
    uint32_t bps = saturate_u32(remb->bitrate);
    video.rtp_feedback.with([&](auto& map) {
      auto it = map.find(key);
      if (it == map.end()) return;
      it->second.remb_bps = bps;
      it->second.remb_at_ms = stamp;
      it->second.remb_seq = next_sequence(video.remb_counter);
    });
    out.tag = RtcpFeedbackTag::Remb;
    out.remb_bps = bps;
  } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
    if (rr->reports.empty()) return out;
    uint8_t loss = 0;
    for (const auto& block : rr->reports) loss = std::max(loss, block.fraction_lost);
    video.rtp_feedback.with([&](auto& map) {
      auto it = map.find(key);
      if (it == map.end()) return;
      it->second.loss_q8 = loss;
      it->second.loss_at_ms = stamp;
      it->second.loss_seq = next_sequence(video.loss_counter);
    });
    out.tag = RtcpFeedbackTag::Loss;
    out.loss_q8 = loss;
  }
  return out;
}

RtcpFeedbackOutcome on_rtcp_feedback(const rtc::RtcpPacket& packet, MonitorVideoState& video,
                                     std::string_view session_key, std::atomic<bool>& rtcp_keyframe) {
  return on_rtcp_feedback(packet, video, session_key, rtcp_keyframe, uptime_ms());
}

}  // namespace kelvo::agent
