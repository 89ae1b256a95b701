#include "agent/webrtc_peer/rtcp_reader.h"

#include <utility>
#include <vector>

#include "agent/capture/rtcp_feedback.h"
#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {

bool receiver_report_logged(uint64_t n) { return (n >= 1 && n <= 3) || (n != 0 && n % 20 == 0); }

awaitable<void> run_rtcp_reader(std::string session_id, std::shared_ptr<rtc::RtpSender> sender,
                                std::shared_ptr<MonitorVideoState> feedback, SharedFlag rtcp_keyframe) {
  uint64_t receiver_reports = 0;
  for (;;) {
    Result<std::vector<rtc::RtcpPacket>> batch = co_await sender->read_rtcp();
    if (!batch) {
      LOG_INFO(kPeerLog, "session {}: rtcp reader ended: {}", session_id, batch.error().message());
      co_return;
    }
    for (const rtc::RtcpPacket& packet : *batch) {
      RtcpFeedbackOutcome outcome = on_rtcp_feedback(packet, *feedback, session_id, *rtcp_keyframe);
      switch (outcome.tag) {
        case RtcpFeedbackTag::Loss:
          ++receiver_reports;
          if (receiver_report_logged(receiver_reports)) {
            LOG_INFO(kPeerLog, "session {}: RTCP ReceiverReport #{}, loss {}/256", session_id, receiver_reports,
                     outcome.loss_q8);
          }
          break;
        case RtcpFeedbackTag::Remb:
          LOG_DEBUG(kPeerLog, "session {}: RTCP REMB {} kbps", session_id, outcome.remb_bps / 1000);
          break;
        case RtcpFeedbackTag::Keyframe:
          LOG_DEBUG(kPeerLog, "session {}: RTCP PLI/FIR — keyframe queued", session_id);
          break;
        case RtcpFeedbackTag::Other:
          break;
      }
    }
  }
}

}  // namespace kelvo::agent
