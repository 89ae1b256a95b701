#include "agent/webrtc_peer/rtp_video_forwarder.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/delivery_accounting.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/pipeline_registry.h"
#include "agent/capture/rtp_feedback.h"
#include "agent/capture/tier_pick.h"
#include "agent/log_targets.h"
#include "agent/base/task_executor.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/spawn.h"
#include "rtc/h264_packetizer.h"
#include "rtc/rtp.h"

namespace kelvo::agent {
namespace {

using Recv = BroadcastRecv<EncodedFrame>;
using RecvStatus = Recv::Status;

struct RtpForwarder {
  RtpVideoStart start;
  std::shared_ptr<MonitorVideo> pipeline;
  BroadcastReceiver<EncodedFrame> rx;
  RtpForwarderTimings timings;
};

awaitable<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void note_depth(SessionDeliveryCounters& counters, uint64_t depth) {
  counters.rtp_queue_depth.store(depth, kRelaxed);
  atomic_raise(counters.rtp_queue_depth_max, depth);
}

awaitable<void> run_rtp_video_forwarder(std::shared_ptr<RtpForwarder> fwd) {
  const RtpVideoStart& s = fwd->start;
  MonitorVideo& pipeline = *fwd->pipeline;
  MonitorVideoState& video = *pipeline.state;
  SessionDeliveryCounters& counters = *s.counters;
  RtpSelection& selection = *s.selection;
  const RtpForwarderTimings& timings = fwd->timings;

  counters.rtp_active.store(true, kRelaxed);
  RtpSessionRegistration registration = register_rtp_session(pipeline.state, s.session_id);

  const auto started = std::chrono::steady_clock::now();
  const std::pair<uint16_t, uint32_t> seeds = rtp_seeds(media_us_now());
  uint16_t sequence = seeds.first;
  const uint32_t timestamp_base = seeds.second;
  const auto clock_start = std::chrono::steady_clock::now();
  LOG_INFO(kPeerLog, "session {}: RTP video forwarder started", s.short_id);

  rtc::h264::Packetizer packetizer;
  rtc::h264::PacketList packets;
  std::vector<uint8_t> wire;
  uint64_t frames_sent = 0;
  bool connected_now = false;
  bool ever_connected = false;
  bool synchronised = false;
  bool rtcp_choice = false;  // which keyframe flag asks: connect until a keyframe went out
  bool write_error_logged = false;
  std::string reason;

  std::optional<std::chrono::steady_clock::time_point> last_keyframe_ask;
  auto ask_keyframe = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (last_keyframe_ask && now - *last_keyframe_ask < timings.keyframe_request_interval) return;
    last_keyframe_ask = now;
    (rtcp_choice ? pipeline.rtcp_keyframe : pipeline.connect_keyframe)->store(true);
  };

  for (;;) {
    Recv got = co_await fwd->rx.recv_for(timings.receive_timeout);
    note_depth(counters, fwd->rx.backlog());

    std::shared_ptr<rtc::PeerConnection> peer = s.peer.lock();
    if (!peer) {
      reason = "peer dropped";
      break;
    }
    const rtc::PeerState peer_state = peer->state();
    if (peer_state == rtc::PeerState::Failed || peer_state == rtc::PeerState::Closed) {
      reason = "peer closed";
      break;
    }
    if (selection.state.load() == RtpSelection::kSctp) {
      reason = "SCTP selected";
      break;
    }
    if (!s.path_connected->load() || peer_state != rtc::PeerState::Connected) {
      connected_now = false;
      synchronised = false;
      // The unbound timer counts connected time only.
      if (selection.state.load() == RtpSelection::kProbingRtp) selection.word.store(0);
      if (!ever_connected && std::chrono::steady_clock::now() - started >= timings.connect_timeout) {
        LOG_WARN(kPeerLog, "session {}: RTP path never connected — closing the session", s.short_id);
        (void)co_await peer->close();
        reason = "connect timeout";
        break;
      }
      continue;
    }
    const uint8_t judged = selection.state.load();
    if (judged == RtpSelection::kAwaitingAnswer) continue;
    if (judged == RtpSelection::kProbingRtp) {
      const uint64_t since = selection.word.load();
      const uint64_t now_ms = uptime_ms();
      if (since != 0 && saturating_sub(now_ms, since) >= timings.unbound_timeout_ms) {
        if (selection.fall_back_to_sctp()) {
          LOG_WARN(kPeerLog, "session {}: RTP track stayed unbound for {} ms; selecting SCTP video", s.short_id,
                   saturating_sub(now_ms, since));
          pipeline.connect_keyframe->store(true);
          reason = "RTP binding timeout";
          break;
        }
        continue;  // someone else moved the state: the next pass sees it
      }
    }
    if (!connected_now) {
      connected_now = true;
      ever_connected = true;
      synchronised = false;
    }

    if (got.status == RecvStatus::Timeout || got.status == RecvStatus::Empty) continue;
    if (got.status == RecvStatus::Closed) {
      reason = "broadcast closed";
      break;
    }
    if (got.status == RecvStatus::Lagged) {
      counters.rtp_broadcast_lag_frames.fetch_add(got.lagged, kRelaxed);
      LOG_DEBUG(kPeerLog, "session {}: RTP forwarder lagged {} frames", s.short_id, got.lagged);
      synchronised = false;
      ask_keyframe();
      continue;
    }
    if (!got.value) continue;
    EncodedFrame frame = std::move(*got.value);
    count_delivery(video, counters, DeliveryEvent::Received);

    // A receiver this far behind drops its backlog rather than catch up.
    const uint64_t limit = rtp_backlog_limit(relaxed(video.encoder_fps));
    if (fwd->rx.backlog() > limit) {
      std::vector<EncodedFrame> batch;
      batch.push_back(std::move(frame));
      for (;;) {
        Recv more = fwd->rx.try_recv();
        if (more.status == RecvStatus::Lagged) {
          counters.rtp_broadcast_lag_frames.fetch_add(more.lagged, kRelaxed);
          continue;
        }
        if (more.status != RecvStatus::Value || !more.value) break;
        batch.push_back(std::move(*more.value));
      }
      synchronised = false;
      if (!batch.back().keyframe) {
        counters.rtp_overflow_events.fetch_add(1, kRelaxed);
        counters.rtp_overflow_frames.fetch_add(batch.size(), kRelaxed);
        counters.rtp_queue_depth.store(0, kRelaxed);
        ask_keyframe();
        LOG_DEBUG(kPeerLog, "session {}: dropped {} queued RTP frames; waiting for a fresh keyframe", s.short_id,
                  batch.size());
        continue;
      }
      if (batch.size() >= 2) {
        counters.rtp_overflow_events.fetch_add(1, kRelaxed);
        counters.rtp_overflow_frames.fetch_add(batch.size() - 1, kRelaxed);
      }
      frame = std::move(batch.back());
      note_depth(counters, fwd->rx.backlog());
    }

    if (!synchronised) {
      if (!frame.keyframe) {
        ask_keyframe();
        count_delivery(video, counters, DeliveryEvent::NoKey);
        continue;
      }
      synchronised = true;
    }

    auto packetized = packetizer.packetize(frame.bytes(), packets);
    if (!packetized) {
      counters.rtp_packetization_errors.fetch_add(1, kRelaxed);
      LOG_WARN(kPeerLog, "session {}: H.264 RTP packetization failed: {}", s.short_id, packetized.error().message());
      synchronised = false;
      pipeline.rtcp_keyframe->store(true);
      continue;
    }
    if (packets.empty()) {
      counters.rtp_packetization_errors.fetch_add(1, kRelaxed);
      continue;
    }

    const uint64_t elapsed_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - clock_start).count());
    const uint32_t timestamp = rtp_timestamp(timestamp_base, elapsed_us);

    const uint32_t target = std::max<uint32_t>(150'000, relaxed(video.encoder_bitrate_bps));
    const uint64_t packet_bytes = packets.total_bytes() + 12 * uint64_t(packets.size());
    const uint64_t pace = rtp_pace_bps(relaxed(video.encoder_bitrate_bps), relaxed(video.encoder_fps), frame.keyframe,
                                       packet_bytes);
    const auto pacing_start = std::chrono::steady_clock::now();
    uint64_t written = 0;
    uint64_t sent_bytes = 0;
    bool completed = true;

    for (size_t i = 0; i < packets.size(); ++i) {
      const uint8_t now_state = selection.state.load();
      if (!s.path_connected->load() || (now_state != RtpSelection::kProbingRtp && now_state != RtpSelection::kRtp)) {
        completed = false;
        break;
      }
      std::span<const uint8_t> payload = packets[i];
      wire.resize(rtc::rtp::kFixedHeaderSize + payload.size());
      // SSRC and payload type are the track's to stamp per binding.
      rtc::rtp::write_basic_header(wire.data(), i + 1 == packets.size(), 0, sequence, timestamp, 0);
      std::copy(payload.begin(), payload.end(), wire.begin() + rtc::rtp::kFixedHeaderSize);
      Result<size_t> result = s.track->write(wire);
      if (!result) {
        counters.rtp_write_errors.fetch_add(1, kRelaxed);
        if (!write_error_logged) {
          write_error_logged = true;
          LOG_WARN(kPeerLog, "session {}: RTP write failed: {}", s.short_id, result.error().message());
        }
        if (selection.fall_back_to_sctp()) {
          LOG_WARN(kPeerLog, "session {}: RTP binding write failed; selecting SCTP video", s.short_id);
          pipeline.connect_keyframe->store(true);
        }
        completed = false;
        break;
      }
      if (*result == 0) {
        // Not bound yet: the probe's clock starts with the first such write.
        if (selection.state.load() == RtpSelection::kProbingRtp) {
          uint64_t expected = 0;
          selection.word.compare_exchange_strong(expected, std::max<uint64_t>(uptime_ms(), 1));
        }
        completed = false;
        break;
      }
      ++sequence;
      written += *result;
      sent_bytes = sent_bytes + payload.size() + 12;
      if (i + 1 < packets.size()) {
        // From the frame's cumulative bytes, so short sleeps add no drift.
        const uint64_t due_us = saturating_mul(sent_bytes, 8'000'000) / pace;
        const auto spent = std::chrono::steady_clock::now() - pacing_start;
        const uint64_t spent_us =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
        if (due_us > spent_us) {
          auto wait = std::chrono::microseconds(due_us - spent_us);
          co_await sleep_for(wait);
        }
      }
    }

    if (completed) {
      if (frame.keyframe) {
        uint8_t probing = RtpSelection::kProbingRtp;
        if (selection.state.compare_exchange_strong(probing, RtpSelection::kRtp)) {
          LOG_INFO(kPeerLog, "session {}: complete first RTP keyframe accepted; RTP video selected", s.short_id);
          LOG_DEBUG(kPeerLog, "session {}: connection phase: first keyframe sent at {} ms", s.short_id, uptime_ms());
        }
      }
      add_bytes_written(video, written);
      count_delivery(video, counters, DeliveryEvent::Sent);
      ++frames_sent;
      if (frame.keyframe) {
        rtcp_choice = true;
        LOG_DEBUG(kPeerLog, "session {}: RTP keyframe {} KB paced at {} kbps (target {} kbps)", s.short_id,
                  frame.size() / 1024, pace / 1000, target / 1000);
      }
    } else {
      synchronised = false;
      if (selection.state.load() <= RtpSelection::kRtp) ask_keyframe();
    }
  }

  LOG_INFO(kPeerLog, "session {}: RTP video forwarder ended ({}) after {} frames", s.short_id, reason, frames_sent);
  registration.release();
}

}  // namespace

uint64_t rtp_backlog_limit(uint32_t fps) {
  uint64_t f = std::max<uint32_t>(fps, 1);
  return std::max<uint64_t>(2, (f * 333 + 999) / 1000);
}

uint64_t rtp_pace_bps(uint32_t bitrate, uint32_t fps, bool keyframe, uint64_t packet_bytes) {
  const uint64_t target = std::max<uint32_t>(150'000, bitrate);
  uint64_t pace = (target * 10'000 + 4'249) / 4'250;
  if (keyframe) {
    pace = std::max(pace, saturating_mul(saturating_mul(8, packet_bytes), std::max<uint32_t>(fps, 1)));
  }
  return pace;
}

std::pair<uint16_t, uint32_t> rtp_seeds(uint64_t media_us) {
  return {static_cast<uint16_t>(media_us % 65'536), static_cast<uint32_t>(std::rotl(media_us, 17))};
}

uint32_t rtp_timestamp(uint32_t base, uint64_t elapsed_us) {
  unsigned __int128 ticks = (unsigned __int128)elapsed_us * 90'000u / 1'000'000u;
  return base + static_cast<uint32_t>(ticks);
}

void start_rtp_video_on(asio::any_io_executor executor, std::shared_ptr<MonitorVideo> pipeline, RtpVideoStart start,
                        RtpForwarderTimings timings) {
  // Read and subscribe under the channel's own lock in two steps: a second
  // session racing this one at most resets a controller that is still new.
  if (pipeline->receiver_count() == 0) {
    MonitorVideoState& video = *pipeline->state;
    reset_controller(video);
    if (video.rtp_consumers.load() == 0) video.rtp_feedback.with([](auto& map) { map.clear(); });
    LOG_INFO(kPeerLog, "monitor {}: new RTP session — controller state reset", start.monitor);
  }
  auto fwd = std::make_shared<RtpForwarder>();
  fwd->rx = pipeline->frames_tx.subscribe();
  ensure_encode_thread(pipeline, start.monitor);
  fwd->start = std::move(start);
  fwd->pipeline = std::move(pipeline);
  fwd->timings = timings;
  spawn_detached(task_executor(std::move(executor)), run_rtp_video_forwarder(std::move(fwd)), "RTP video forwarder");
}

void start_rtp_video(asio::any_io_executor executor, RtpVideoStart start) {
  std::shared_ptr<MonitorVideo> pipeline = monitor_video_state(start.monitor);
  start_rtp_video_on(std::move(executor), std::move(pipeline), std::move(start), RtpForwarderTimings{});
}

}  // namespace kelvo::agent
