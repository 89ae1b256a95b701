#include "agent/capture/keyframe_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/video_tiers.h"

namespace kelvo::agent {

std::string_view to_string(KeyframeReason reason) {
  switch (reason) {
    case KeyframeReason::Join: return "join";
    case KeyframeReason::Requested: return "requested";
    case KeyframeReason::Periodic: return "periodic";
  }
  return "join";
}

KeyframeSignals keyframe_signals(MonitorVideo& video) {
  return KeyframeSignals{*video.connect_keyframe, *video.rtcp_keyframe,         *video.keyframe_request,
                         *video.stall_refresh,    video.state->viewer_stall_count, video.state->target_bitrate};
}

uint64_t estimated_idr_bytes(uint64_t width, uint64_t height) { return pixel_need(saturating_mul(width, height)); }

KeyframePolicy::KeyframePolicy(uint64_t now_ms, uint64_t last_keyframe_at_ms, const VideoTimings& timings)
    : timings_(timings) {
  uint64_t age = timings.keyframe_inherited_age_max_ms;
  if (last_keyframe_at_ms != 0) age = std::min(saturating_sub(now_ms, last_keyframe_at_ms), age);
  last_keyframe_ms_ = int64_t(now_ms) - int64_t(age);
  schedule_ref_ms_ = int64_t(now_ms);
}

uint64_t KeyframePolicy::elapsed_since(int64_t instant, uint64_t now_ms) const {
  int64_t d = int64_t(now_ms) - instant;
  return d > 0 ? uint64_t(d) : 0;
}

uint64_t KeyframePolicy::note_keyframe_output(uint64_t length) {
  idr_bytes_ = idr_bytes_ == 0 ? length : (length + 7 * idr_bytes_) / 8;
  return idr_bytes_;
}

KeyframeSchedule KeyframePolicy::schedule(uint64_t now_ms, uint32_t fps, uint32_t bitrate, uint32_t carried,
                                          uint64_t width, uint64_t height) const {
  KeyframeSchedule s;
  s.carried_bps = carried;
  s.measured = idr_bytes_ != 0;
  s.idr_bytes = s.measured ? idr_bytes_ : estimated_idr_bytes(width, height);
  s.floor_s = elapsed_since(schedule_ref_ms_, now_ms) / 1000 <= timings_.keyframe_early_window_s
                  ? timings_.keyframe_early_floor_s
                  : timings_.keyframe_late_floor_s;

  // The time one keyframe takes at the carried rate, divided by 12 %.
  uint64_t rate = carried != 0 ? carried : std::max<uint32_t>(bitrate, 1);
  uint64_t raw = saturating_mul(s.idr_bytes, 800) / 12 / rate;
  uint64_t upper = carried != 0 ? timings_.keyframe_max_interval_carried_s : timings_.keyframe_max_interval_uncarried_s;
  s.interval_s = std::max(std::min(raw, upper), s.floor_s);
  s.interval_frames = std::max<uint64_t>(saturating_mul(s.interval_s, fps), 1);

  s.request_gap_ms = timings_.keyframe_request_gap_ms;
  if (s.idr_bytes != 0 && carried != 0) {
    uint64_t send_ms = saturating_mul(s.idr_bytes, 8000) / carried;
    s.request_gap_ms = std::max(s.request_gap_ms, saturating_mul(send_ms, 100) / 12);
  }
  return s;
}

KeyframeDecision KeyframePolicy::decide(const KeyframeSignals& signals, uint64_t now_ms, uint64_t frame_counter,
                                        uint32_t fps, uint32_t bitrate, uint64_t width, uint64_t height) {
  uint32_t carried = signals.carried_bps.load(std::memory_order_relaxed);
  KeyframeDecision d;
  d.schedule = schedule(now_ms, fps, bitrate, carried, width, height);
  d.since_last_ms = elapsed_since(last_keyframe_ms_, now_ms);

  // The viewer's own request waits out the gap like a lost picture.
  if (signals.viewer_request.exchange(false)) signals.rtcp.store(true);
  bool join = signals.connect.exchange(false);
  // The control channel already waited its budget before asking to
  // refresh a viewer that paints nothing.
  bool stall = signals.stall_refresh.exchange(false);
  if (stall) signals.zero_paint.store(0, std::memory_order_relaxed);

  if (join) {
    d.reason = KeyframeReason::Join;
  } else if (stall) {
    d.reason = KeyframeReason::Requested;
  } else if (signals.rtcp.load()) {
    uint64_t e = d.since_last_ms;
    if (signals.zero_paint.load(std::memory_order_relaxed) == 0) {
      if (e >= d.schedule.request_gap_ms) {
        signals.rtcp.store(false);
        d.reason = KeyframeReason::Requested;
      }
    } else {
      // The viewer's decoder starves: wait only while the last keyframe
      // may still be on its way (twice its sending time).
      const auto& s = d.schedule;
      bool in_flight = s.idr_bytes != 0 && carried != 0 &&
                       e < saturating_mul(saturating_mul(s.idr_bytes, 8000) / carried, 100) / 50;
      if (!in_flight) {
        signals.rtcp.store(false);
        signals.zero_paint.store(0, std::memory_order_relaxed);
        d.reason = KeyframeReason::Requested;
      }
    }
  }
  if (!d.reason && frame_counter % d.schedule.interval_frames == 0 && d.since_last_ms / 1000 >= d.schedule.interval_s) {
    d.reason = KeyframeReason::Periodic;
  }

  if (d.reason) {
    if (*d.reason == KeyframeReason::Requested) schedule_ref_ms_ = int64_t(now_ms);
    last_keyframe_ms_ = int64_t(now_ms);
  }
  return d;
}

std::string keyframe_log_line(const KeyframeDecision& d, uint64_t frame_counter) {
  const KeyframeSchedule& s = d.schedule;
  return fmt::format(
      "keyframe [{}] at frame {} ({:.1f}s since last; schedule: every {} frames = {}s, floor {}s; budget {}ms at {} "
      "carried, IDR {} KB {})",
      d.reason ? to_string(*d.reason) : std::string_view("none"), frame_counter, double(d.since_last_ms) / 1000.0,
      s.interval_frames, s.interval_s, s.floor_s, s.request_gap_ms, kbps_text(s.carried_bps), s.idr_bytes / 1024,
      s.measured ? "measured" : "estimated");
}

}  // namespace kelvo::agent
