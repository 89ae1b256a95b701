#pragma once
// Turns one RTCP packet from an RTP viewer into the RTP controller's
// inputs.
//
// Entry point, called by the session's RTCP reader for every packet:
//
//   RtcpFeedbackOutcome on_rtcp_feedback(const rtc::RtcpPacket& packet, MonitorVideoState& video,
//                                        std::string_view session_key, std::atomic<bool>& rtcp_keyframe);
//
// - picture loss / full intra request: sets the keyframe flag; Keyframe;
// - REMB of at least 1 bit/s: stored in the session's feedback entry (time
//   and a new sequence with it); Remb with the value (saturated to 32 bits);
// - receiver report with report blocks: the largest fraction lost is
//   stored; Loss with it;
// - anything else (and a REMB of 0, a receiver report without blocks):
//   Other. A session without a feedback entry changes nothing but still
//   gets its tag.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "agent/capture/monitor_video.h"
#include "rtc/rtcp.h"

namespace kelvo::agent {

enum class RtcpFeedbackTag : uint8_t { Loss = 0, Remb = 1, Keyframe = 2, Other = 3 };

struct RtcpFeedbackOutcome {
  RtcpFeedbackTag tag = RtcpFeedbackTag::Other;
  uint32_t remb_bps = 0;  // with Remb
  uint8_t loss_q8 = 0;    // with Loss: fraction lost, x/256
};

// now_ms: the process clock (uptime_ms); 0 is stored as 1.
RtcpFeedbackOutcome on_rtcp_feedback(const rtc::RtcpPacket& packet, MonitorVideoState& video,
                                     std::string_view session_key, std::atomic<bool>& rtcp_keyframe,
                                     uint64_t now_ms);
RtcpFeedbackOutcome on_rtcp_feedback(const rtc::RtcpPacket& packet, MonitorVideoState& video,
                                     std::string_view session_key, std::atomic<bool>& rtcp_keyframe);

}  // namespace kelvo::agent
