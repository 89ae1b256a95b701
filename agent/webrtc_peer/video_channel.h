#pragma once
// Video on the session's "video" data channel: the monitor's encoded frames
// as VideoChunk messages, shed when the channel's send queue is too long and
// paced against it, for sessions without an RTP track or whose RTP path
// fell back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/capture/monitor_video.h"
#include "agent/capture/session_stats.h"
#include "agent/webrtc_peer/peer_session.h"
#include "common/asio.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace kelvo::agent {

// The data-channel side's time limits; tests shorten them.
struct VideoChannelTimings {
  // A session whose channel has not opened by then (and whose video did not
  // go to RTP) is closed.
  std::chrono::milliseconds open_timeout{45000};
  // The recovery-keyframe gap is counted from this long after the channel
  // was wired.
  std::chrono::milliseconds recovery_delay{4000};
  // The pacer polls the send queue in these steps, for about this long per chunk.
  std::chrono::milliseconds pacer_step{15};
  uint64_t pacer_max_wait_ms = 249;
};

struct VideoChannelStart {
  std::shared_ptr<rtc::DataChannel> channel;
  std::string short_id;
  uint64_t monitor = 0;
  std::weak_ptr<rtc::PeerConnection> peer;
  // The session's RtpSelection, or a new one in state 3 without RTP.
  std::shared_ptr<RtpSelection> selection;
  std::shared_ptr<SessionDeliveryCounters> counters;
};

// Wires the channel to the monitor's pipeline and starts the detached
// watcher (closes the session when the channel never opens) and forwarder.
void start_video_channel(asio::any_io_executor executor, VideoChannelStart start);

// The same on a given pipeline with given timings.
void start_video_channel_on(asio::any_io_executor executor, std::shared_ptr<MonitorVideo> pipeline,
                            VideoChannelStart start, VideoChannelTimings timings);

// The pacer's limits for one chunk. Allowance: what may sit in the queue
// beyond the bytes in flight (60 ms at the carried rate, at least 16,000
// bytes, plus slack; 131,072 without a carry belief). In flight: one round
// trip at the carried rate.
uint64_t pacer_allowance(uint32_t carry_bps, uint64_t slack);
uint64_t pacer_in_flight(uint32_t carry_bps, uint32_t rtt_ms);

// Slack after one chunk's pacer: grows by a chunk while the queue stood
// still (not on a frame's last chunk), capped so queue plus slack stays
// under the shedding delay; back to 0 when the pacer ended neither stuck nor
// satisfied, or without a carry belief.
uint64_t next_slack(uint64_t slack, uint32_t carry_bps, bool stuck, bool ok, bool last_chunk);

}  // namespace kelvo::agent
