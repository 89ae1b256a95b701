#pragma once
// Feeds an RTP viewer's RTCP (keyframe requests, bitrate estimates, loss)
// to the monitor's video pipeline.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/capture/monitor_video.h"
#include "common/asio.h"
#include "rtc/rtp_sender.h"

namespace kelvo::agent {

// Reads the sender's RTCP until the sender stops, handing every packet to
// on_rtcp_feedback under the full session id. A detached task.
awaitable<void> run_rtcp_reader(std::string session_id, std::shared_ptr<rtc::RtpSender> sender,
                                std::shared_ptr<MonitorVideoState> feedback, SharedFlag rtcp_keyframe);

// Whether the n-th receiver report (from 1) is logged: the first three,
// then every 20th.
bool receiver_report_logged(uint64_t n);

}  // namespace kelvo::agent
