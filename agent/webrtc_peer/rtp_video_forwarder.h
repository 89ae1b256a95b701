#pragma once
// Video on the session's RTP H.264 track: the per-session forwarder that
// takes the monitor's encoded frames, packetizes and paces them, probes
// whether the track is really bound and falls back to the "video" data
// channel when it is not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/capture/monitor_video.h"
#include "agent/capture/session_stats.h"
#include "agent/webrtc_peer/peer_session.h"
#include "common/asio.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_sender.h"

namespace kelvo::agent {

// The forwarder's time limits; tests shorten them.
struct RtpForwarderTimings {
  // Longest wait for a frame, so the state checks run even without frames.
  std::chrono::milliseconds receive_timeout{100};
  // The RTP path must connect within this time of the forwarder's start.
  std::chrono::milliseconds connect_timeout{45000};
  // A track still unbound this long (connected time) while probing falls
  // back to the data channel.
  uint64_t unbound_timeout_ms = 2000;
  // Keyframe requests of one forwarder are at least this far apart: while
  // the track is unbound every frame would ask for one.
  std::chrono::milliseconds keyframe_request_interval{500};
};

struct RtpVideoStart {
  std::shared_ptr<rtc::RtpSender> track;
  std::string short_id;
  std::string session_id;  // the full id: the feedback record's key
  uint64_t monitor = 0;
  std::weak_ptr<rtc::PeerConnection> peer;
  SharedFlag path_connected;
  std::shared_ptr<RtpSelection> selection;
  std::shared_ptr<SessionDeliveryCounters> counters;
};

// Attaches the track to the monitor's pipeline (resetting its controller
// when this is the monitor's first viewer), makes sure the encode thread
// runs and starts the detached forwarder task on `executor`.
void start_rtp_video(asio::any_io_executor executor, RtpVideoStart start);

// The same on a given pipeline with given timings; the encode thread is
// asked for through ensure_encode_thread as usual.
void start_rtp_video_on(asio::any_io_executor executor, std::shared_ptr<MonitorVideo> pipeline, RtpVideoStart start,
                        RtpForwarderTimings timings);

// The backlog (frames queued for one receiver) above which the forwarder
// drops what it has queued: about a third of a second of frames, at least 2.
uint64_t rtp_backlog_limit(uint32_t fps);

// Pace in bit/s for a frame: about 2.35 × the target (at least 150 kbit/s);
// a keyframe at least fast enough to leave within one frame interval.
// packet_bytes: the frame's payloads plus 12 header bytes each.
uint64_t rtp_pace_bps(uint32_t bitrate, uint32_t fps, bool keyframe, uint64_t packet_bytes);

// The RTP seeds from µs since the media clock origin: (sequence, timestamp base).
std::pair<uint16_t, uint32_t> rtp_seeds(uint64_t media_us);

// 90 kHz timestamp `elapsed_us` after the base, wrapping at 2^32.
uint32_t rtp_timestamp(uint32_t base, uint64_t elapsed_us);

}  // namespace kelvo::agent
