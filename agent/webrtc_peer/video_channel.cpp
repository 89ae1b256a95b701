#include "agent/webrtc_peer/video_channel.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/dc_frame_gate.h"
#include "agent/capture/delivery_accounting.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/pipeline_registry.h"
#include "agent/capture/tier_pick.h"
#include "agent/capture/video_chunk.h"
#include "agent/log_targets.h"
#include "agent/base/task_executor.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

constexpr uint32_t kMeasureMinCarry = 640'200;
using Recv = BroadcastRecv<EncodedFrame>;
using RecvStatus = Recv::Status;
using Strand = asio::strand<asio::any_io_executor>;

// Woken by the channel's close and error handlers (on the connection's
// strand); ends the forwarder's current wait, or its next one when nobody
// waits yet. The forwarder runs on `strand`; the wake-up is posted there, so
// it either finds the wait started or the flag set before the next one.
class ChannelClosedNotifier : public std::enable_shared_from_this<ChannelClosedNotifier> {
 public:
  explicit ChannelClosedNotifier(Strand strand) : strand_(std::move(strand)) {}

  void notify() {
    if (fired_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }
  bool fired() const { return fired_.load(); }
  // On the strand only.
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  Strand strand_;
  std::atomic<bool> fired_{false};
  asio::cancellation_signal signal_;
};

struct DcForwarder {
  VideoChannelStart start;
  std::shared_ptr<MonitorVideo> pipeline;
  BroadcastReceiver<EncodedFrame> rx;
  std::shared_ptr<ChannelClosedNotifier> notifier;
  uint64_t recovery_ms = 0;
  VideoChannelTimings timings;
};

bool closing_or_closed(rtc::ChannelState s) { return s == rtc::ChannelState::Closing || s == rtc::ChannelState::Closed; }

// One pacer pause; false when the notifier ended it.
awaitable<bool> pause(ChannelClosedNotifier& notifier, std::chrono::milliseconds step) {
  if (notifier.fired()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(step);
  auto token = asio::bind_cancellation_slot(notifier.slot(), asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await timer.async_wait(token);
  co_return !ec && !notifier.fired();
}

void note_buffered(SessionDeliveryCounters& counters, uint64_t b) {
  counters.sctp_queue_bytes.store(b, kRelaxed);
  atomic_raise(counters.sctp_queue_bytes_max, b);
}

awaitable<void> run_sctp_video_forwarder(std::shared_ptr<DcForwarder> fwd) {
  const VideoChannelStart& s = fwd->start;
  MonitorVideo& pipeline = *fwd->pipeline;
  MonitorVideoState& video = *pipeline.state;
  SessionDeliveryCounters& counters = *s.counters;
  rtc::DataChannel& channel = *s.channel;
  ChannelClosedNotifier& notifier = *fwd->notifier;
  const VideoChannelTimings& timings = fwd->timings;

  counters.sctp_active.store(true, kRelaxed);
  LOG_INFO(kPeerLog, "session {}: video forwarder started", s.short_id);
  bool counted = false;
  uint16_t frame_number = 0;
  uint64_t frames_sent = 0;
  uint64_t slack = 0;
  DcFrameGate gate(fwd->recovery_ms);
  std::string reason;

  for (;;) {
    if (notifier.fired()) {
      reason = "channel closed";
      break;
    }
    auto token = asio::bind_cancellation_slot(notifier.slot(), asio::as_tuple(asio::use_awaitable));
    auto [ec, got] = co_await fwd->rx.async_recv(token);
    if (ec || notifier.fired()) {
      reason = "channel closed";
      break;
    }
    if (got.status == RecvStatus::Closed) {
      reason = "broadcast closed";
      break;
    }
    if (got.status == RecvStatus::Lagged) {
      counters.sctp_broadcast_lag_frames.fetch_add(got.lagged, kRelaxed);
      LOG_DEBUG(kPeerLog, "session {}: lagged {} frames", s.short_id, got.lagged);
      gate.lost_sync();
      continue;
    }
    if (got.status != RecvStatus::Value || !got.value) continue;
    EncodedFrame frame = std::move(*got.value);

    const uint8_t path = s.selection->state.load();
    if (path == RtpSelection::kRtp) {
      reason = "RTP selected";
      break;
    }
    if (path != RtpSelection::kSctp) continue;  // the RTP forwarder owns the video for now

    const bool open_at_start = channel.state() == rtc::ChannelState::Open;
    if (open_at_start) {
      if (!counted) {
        video.dc_forwarders_attached.fetch_add(1, kRelaxed);
        video.dc_forwarders_flowing.fetch_add(1, kRelaxed);
        counted = true;
      }
      count_delivery(video, counters, DeliveryEvent::Received);
    }
    const rtc::ChannelState now_state = channel.state();
    if (closing_or_closed(now_state)) {
      reason = "channel closed";
      break;
    }
    if (now_state != rtc::ChannelState::Open) continue;

    const uint64_t buffered = channel.buffered_amount();
    note_buffered(counters, buffered);
    note_send_queue(video, buffered);
    const uint32_t carry = relaxed(video.target_bitrate);
    const uint32_t rtt = relaxed(video.rtt_ms);

    FrameGateInput input;
    input.keyframe = frame.keyframe;
    input.buffered = buffered;
    input.carry_bps = carry;
    input.rtt_ms = rtt;
    input.now_ms = uptime_ms();
    const FrameGateDecision decision = gate.decide(input);
    if (decision.request_recovery_keyframe) pipeline.rtcp_keyframe->store(true);
    if (decision.action == FrameGateAction::Shed) {
      if (open_at_start) {
        count_delivery(video, counters, DeliveryEvent::Shed);
        add_bytes_shed(video, frame.size());
      }
      continue;
    }
    if (decision.action == FrameGateAction::WaitForKeyframe) {
      (decision.flag == KeyframeFlagChoice::Rtcp ? pipeline.rtcp_keyframe : pipeline.connect_keyframe)->store(true);
      if (open_at_start) count_delivery(video, counters, DeliveryEvent::NoKey);
      continue;
    }
    if (decision.first_keyframe) LOG_INFO(kPeerLog, "session {}: first keyframe", s.short_id);

    const std::span<const uint8_t> bytes = frame.bytes();
    const size_t chunks = video_chunk_count(bytes.size());
    ++frame_number;
    bool completed = true;
    bool closed = false;
    for (size_t i = 0; i < chunks; ++i) {
      std::vector<uint8_t> chunk = build_video_chunk(bytes, frame.keyframe, frame_number, static_cast<uint16_t>(i));
      const uint64_t allowance = pacer_allowance(carry, slack);
      const uint64_t in_flight = pacer_in_flight(relaxed(video.target_bitrate), relaxed(video.rtt_ms));
      uint64_t waited = 0;
      bool stuck = false;
      bool ok = false;
      std::optional<uint64_t> previous;

      if (open_at_start && carry >= kMeasureMinCarry && i == 0 && frame.keyframe) {
        if (notifier.fired()) {
          closed = true;
        } else {
          const uint64_t b0 = channel.buffered_amount();
          note_buffered(counters, b0);
          start_keyframe_measure(video, b0, media_us_now());
        }
      }
      while (!closed && carry != 0 && waited <= timings.pacer_max_wait_ms) {
        if (notifier.fired()) {
          closed = true;
          break;
        }
        const uint64_t b = channel.buffered_amount();
        if (open_at_start) {
          note_send_queue(video, b);
          (void)complete_keyframe_measure(video, b, media_us_now());
        }
        if (previous && *previous == b) stuck = true;
        previous = b;
        if (saturating_sub(b, in_flight) <= allowance) {
          ok = true;
          break;
        }
        const bool slept = co_await pause(notifier, timings.pacer_step);
        if (!slept) {
          closed = true;
          break;
        }
        waited += static_cast<uint64_t>(timings.pacer_step.count());
      }
      if (waited > 0) {
        counters.sctp_pacer_wait_events.fetch_add(1, kRelaxed);
        counters.sctp_pacer_wait_ms_total.fetch_add(waited, kRelaxed);
        atomic_raise(counters.sctp_pacer_wait_ms_max, waited);
      }
      if (closed) {
        completed = false;
        break;
      }
      slack = next_slack(slack, carry, stuck, ok, i + 1 == chunks);
      if (notifier.fired()) {
        closed = true;
        completed = false;
        break;
      }
      Result<void> sent = channel.send_binary(chunk);
      if (!sent) {
        completed = false;
        break;
      }
      if (open_at_start) {
        add_bytes_written(video, chunk.size());
        if (frame.keyframe && i + 1 == chunks) set_keyframe_measure_target(video);
      }
    }

    if (closed) {
      reason = "channel closed while sending";
      break;
    }
    if (completed) {
      if (open_at_start) count_delivery(video, counters, DeliveryEvent::Sent);
      if (decision.first_keyframe)
        LOG_DEBUG(kPeerLog, "session {}: connection phase: first keyframe sent at {} ms", s.short_id, uptime_ms());
      ++frames_sent;
      if (frames_sent % 150 == 0) LOG_DEBUG(kPeerLog, "session {}: {} frames sent", s.short_id, frames_sent);
    } else {
      if (closing_or_closed(channel.state())) {
        reason = "channel closed";
        break;
      }
      if (frames_sent == 0) LOG_WARN(kPeerLog, "session {}: send failing (chunked)", s.short_id);
      gate.lost_sync();
    }
  }

  LOG_INFO(kPeerLog, "session {}: video forwarder ended ({}) after {} frames", s.short_id, reason, frames_sent);
  if (counted) {
    atomic_decrement_to_zero(video.dc_forwarders_attached);
    atomic_decrement_to_zero(video.dc_forwarders_flowing);
  }
}

awaitable<void> watch_video_channel(std::string short_id, std::shared_ptr<std::atomic<bool>> opened,
                                    std::shared_ptr<RtpSelection> selection, std::weak_ptr<rtc::PeerConnection> weak,
                                    std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (opened->load() || selection->state.load() == RtpSelection::kRtp) co_return;
  LOG_WARN(kPeerLog, "session {}: video channel never opened — closing the session", short_id);
  std::shared_ptr<rtc::PeerConnection> peer = weak.lock();
  if (!peer) co_return;
  (void)co_await peer->close();
}

}  // namespace

uint64_t pacer_allowance(uint32_t carry_bps, uint64_t slack) {
  if (carry_bps == 0) return slack + 131'072;
  return slack + std::max<uint64_t>(16'000, uint64_t(carry_bps / 8) * 60 / 1000);
}

uint64_t pacer_in_flight(uint32_t carry_bps, uint32_t rtt_ms) { return uint64_t(carry_bps / 8) * rtt_ms / 1000; }

uint64_t next_slack(uint64_t slack, uint32_t carry_bps, bool stuck, bool ok, bool last_chunk) {
  if (carry_bps == 0 || (!stuck && !ok)) return 0;
  const bool grow = stuck && !last_chunk;
  const uint64_t c8 = carry_bps / 8;
  const uint64_t q400 = std::min<uint64_t>(131'071, c8 * 400 / 1000);
  const uint64_t q60 = std::max<uint64_t>(16'000, c8 * 60 / 1000);
  uint64_t limit = saturating_sub(q400, q60 + 16'005);
  if (carry_bps / kMeasureMinCarry < (q60 + limit) / 16'005) {
    limit = std::min(limit, saturating_sub(carry_bps / 40, q60));
  }
  if (grow) slack += 16'000;
  return std::min(slack, limit);
}

void start_video_channel_on(asio::any_io_executor executor, std::shared_ptr<MonitorVideo> pipeline,
                            VideoChannelStart start, VideoChannelTimings timings) {
  const uint64_t recovery_ms = uptime_ms() + static_cast<uint64_t>(timings.recovery_delay.count());
  if (pipeline->receiver_count() == 0) {
    reset_controller(*pipeline->state);
    LOG_INFO(kPeerLog, "monitor {}: new session — controller state reset", start.monitor);
  }
  auto fwd = std::make_shared<DcForwarder>();
  fwd->rx = pipeline->frames_tx.subscribe();
  ensure_encode_thread(pipeline, start.monitor);

  executor = task_executor(std::move(executor));
  Strand strand = asio::make_strand(executor);
  auto notifier = std::make_shared<ChannelClosedNotifier>(strand);
  start.channel->on_close([notifier] { notifier->notify(); });
  start.channel->on_error([notifier](std::string) { notifier->notify(); });

  auto opened = std::make_shared<std::atomic<bool>>(false);
  start.channel->on_open([short_id = start.short_id, opened, keyframe = pipeline->connect_keyframe] {
    LOG_INFO(kPeerLog, "session {}: video channel open", short_id);
    opened->store(true);
    keyframe->store(true);
  });
  spawn_detached(executor, watch_video_channel(start.short_id, opened, start.selection, start.peer, timings.open_timeout),
                 "video channel watcher");

  fwd->start = std::move(start);
  fwd->pipeline = std::move(pipeline);
  fwd->notifier = std::move(notifier);
  fwd->recovery_ms = recovery_ms;
  fwd->timings = timings;
  spawn_detached(strand, run_sctp_video_forwarder(std::move(fwd)), "video channel forwarder");
}

void start_video_channel(asio::any_io_executor executor, VideoChannelStart start) {
  std::shared_ptr<MonitorVideo> pipeline = monitor_video_state(start.monitor);
  start_video_channel_on(std::move(executor), std::move(pipeline), std::move(start), VideoChannelTimings{});
}

}  // namespace kelvo::agent
