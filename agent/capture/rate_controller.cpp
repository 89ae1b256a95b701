#include "agent/capture/rate_controller.h"

#include <algorithm>
#include <limits>
#include <string>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/dc_rate_controller.h"
#include "agent/capture/delivery_accounting.h"
#include "agent/capture/video_tiers.h"
#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// REMB-derived target needed to stay on a tier, and min(REMB, offered)
// needed to rise from it.
constexpr uint64_t kStayBps[4] = {0, 1'800'000, 4'500'000, 10'000'000};
constexpr uint64_t kRiseBps[4] = {2'500'000, 6'000'000, 14'000'000, kU64Max};

uint64_t tier_slot(uint64_t tier) { return std::min<uint64_t>(tier, kTopTier); }

uint64_t to_bps(double bits_per_sec) {
  if (!(bits_per_sec > 0)) return 0;
  if (bits_per_sec >= 18446744073709551615.0) return kU64Max;
  return uint64_t(bits_per_sec);
}

template <class T>
void write_back(std::atomic<T>& cell, T before, T after) {
  if (before == after) return;
  cell.compare_exchange_strong(before, after, kRelaxed);
}

}  // namespace

RateFields load_rate_fields(const MonitorVideoState& s) {
  RateFields f;
  f.bitrate = relaxed(s.encoder_bitrate_bps);
  f.fps = relaxed(s.encoder_fps);
  f.tier = relaxed(s.tier);
  f.tier_floor = relaxed(s.tier_floor);
  f.tier_ceiling = relaxed(s.tier_ceiling);
  f.floor_relax = relaxed(s.tier_floor_relief);
  f.tier_hold = relaxed(s.tier_hold);
  f.pick_grace = relaxed(s.pick_grace);
  f.native_reached = relaxed(s.native_reached);
  f.profile_index = relaxed(s.profile_index);
  f.profile_flag = relaxed(s.profile_flag);
  f.carry_bps = relaxed(s.target_bitrate);
  f.clean_bps = relaxed(s.clean_bitrate);
  f.refused_at_bps = relaxed(s.refused_at_bps);
  f.refused_age = relaxed(s.refused_age);
  f.rtt_ms = relaxed(s.rtt_ms);
  f.bad_windows = relaxed(s.bad_windows);
  f.dark_windows = relaxed(s.dark_windows);
  f.starve_shed = relaxed(s.starving_shed);
  f.starve_no_key = relaxed(s.starving_no_key);
  f.starve_blocked = relaxed(s.starving_blocked);
  f.last_remb_seq = relaxed(s.last_remb_seq);
  f.last_loss_seq = relaxed(s.last_loss_seq);
  f.idr_size = relaxed(s.keyframe_size_estimate);
  f.last_keyframe_ms = relaxed(s.last_keyframe_at_ms);
  f.report_time_ms = relaxed(s.paint_report_at_ms);
  f.paint_age_ms = relaxed(s.viewer_paint_age_ms);
  f.dc_attached = relaxed(s.dc_forwarders_attached);
  f.dc_flowing = relaxed(s.dc_forwarders_flowing);
  return f;
}

void store_rate_fields(MonitorVideoState& s, const RateFields& b, const RateFields& a) {
  write_back(s.encoder_bitrate_bps, b.bitrate, a.bitrate);
  write_back(s.encoder_fps, b.fps, a.fps);
  write_back(s.tier, b.tier, a.tier);
  write_back(s.tier_floor_relief, b.floor_relax, a.floor_relax);
  write_back(s.tier_hold, b.tier_hold, a.tier_hold);
  write_back(s.pick_grace, b.pick_grace, a.pick_grace);
  write_back(s.native_reached, b.native_reached, a.native_reached);
  write_back(s.target_bitrate, b.carry_bps, a.carry_bps);
  write_back(s.clean_bitrate, b.clean_bps, a.clean_bps);
  write_back(s.refused_at_bps, b.refused_at_bps, a.refused_at_bps);
  write_back(s.refused_age, b.refused_age, a.refused_age);
  write_back(s.rtt_ms, b.rtt_ms, a.rtt_ms);
  write_back(s.bad_windows, b.bad_windows, a.bad_windows);
  write_back(s.dark_windows, b.dark_windows, a.dark_windows);
  write_back(s.starving_shed, b.starve_shed, a.starve_shed);
  write_back(s.starving_no_key, b.starve_no_key, a.starve_no_key);
  write_back(s.starving_blocked, b.starve_blocked, a.starve_blocked);
  // Sequences only ever rise.
  atomic_raise(s.last_remb_seq, a.last_remb_seq);
  atomic_raise(s.last_loss_seq, a.last_loss_seq);
}

WindowMeasurements measure_window(const WindowInputs& in, const WindowCounters& c, RateFields& f,
                                  ControllerLoop& loop) {
  WindowMeasurements m;
  m.peak = c.queue_peak;
  m.floor = c.queue_floor;
  double interval_ms = 1000.0 / double(std::max<uint32_t>(in.encoder_fps, 1));
  m.overloaded = in.encode_ms_avg > 0.9 * interval_ms;
  m.secs = std::max(double(in.elapsed_ms) / 1000.0, 0.001);

  uint64_t prev = loop.buffered_at_window_end;
  uint64_t buffered = c.buffered_now;
  uint64_t acked_bytes = saturating_sub(saturating_add(c.bytes_written, prev), buffered);
  m.offered = to_bps(double(saturating_add(c.bytes_written, c.bytes_shed)) * 8.0 / m.secs);
  m.acked = to_bps(double(acked_bytes) * 8.0 / m.secs);

  if (f.dc_attached < 2) {
    uint64_t t = f.carry_bps == 0 ? 16'000 : std::min<uint64_t>(std::max<uint64_t>(5 * (f.carry_bps / 800), 1), 16'000);
    // buffered − previous + shed, which may be negative.
    m.queue_grew = saturating_add(buffered, c.bytes_shed) > saturating_add(prev, t);
  }
  loop.buffered_at_window_end = buffered;

  m.sent = c.sent;
  m.shed = c.shed;
  m.received = c.received;
  m.no_key = c.no_key;
  m.wire_fps = saturate_u32(to_bps(double(c.sent) / m.secs));
  m.now_ms = in.now_ms;
  m.since_keyframe_ms = saturating_sub(in.now_ms, f.last_keyframe_ms);
  m.keyframes = in.keyframes;
  m.tier = in.run_tier;

  if (f.floor_relax != 0 && in.run_tier >= f.tier_floor) f.floor_relax = 0;
  m.effective_floor = saturating_sub(f.tier_floor, f.floor_relax);
  m.grace = f.pick_grace != 0;
  if (f.pick_grace != 0) --f.pick_grace;
  return m;
}

void rtp_rate_controller(RateFields& f, ControllerLoop& loop, const WindowMeasurements& m,
                         const FeedbackSnapshot& snap, uint64_t rtp_consumers) {
  const QualityProfile& profile = quality_profile(f.profile_index);
  const uint64_t tier = m.tier;
  f.fps = profile.max_fps;

  bool new_remb = snap.has_remb && snap.remb_seq > f.last_remb_seq;
  if (new_remb) f.last_remb_seq = snap.remb_seq;
  bool new_loss = snap.has_loss && snap.loss_seq > f.last_loss_seq;
  if (new_loss) f.last_loss_seq = snap.loss_seq;
  bool loss_bad = new_loss && snap.loss_q8 >= 26;
  bool loss_clean = new_loss && snap.loss_q8 < 4;

  uint64_t n = std::max<uint64_t>(rtp_consumers, 1);
  uint64_t pso = m.offered / n;  // offered per session
  uint64_t b = f.bitrate;
  uint64_t remb = snap.has_remb ? snap.remb_bps : 0;
  bool keyframe = m.keyframes > 0;

  uint64_t target = 0;
  bool limiting = false, all_good = false, remb_below_offer = false, may_rise = false;
  if (snap.has_remb) {
    target = std::max<uint64_t>(remb * 85 / 100, kFloorBitrate);
    remb_below_offer = new_remb && !keyframe && saturating_mul(pso, 100) >= b * 50 &&
                       remb * 100 < saturating_mul(pso, 90);
    limiting = b > target || target < kStayBps[tier_slot(tier)];
    all_good = limiting && !keyframe && m.offered >= n && snap.all_fresh && new_remb && loss_clean &&
               !m.overloaded && !loss_bad && !remb_below_offer && remb * 100 >= saturating_mul(pso, 90);
    may_rise = all_good && tier < kTopTier && std::min(remb, pso) >= kRiseBps[tier_slot(tier)];
  }

  auto finish = [&] {
    b = std::max<uint64_t>(b, kFloorBitrate);
    b = std::min<uint64_t>(b, profile.bitrate_cap);
    f.bitrate = saturate_u32(b);
  };

  // Probing: the REMB limits us but the link shows no trouble.
  if (limiting && !loss_bad && !remb_below_offer) {
    if (new_remb && !m.overloaded) f.bad_windows = 0;
    if (all_good) {
      f.clean_bps = std::max<uint32_t>(f.clean_bps, saturate_u32(std::min(remb, pso)));
      uint64_t cap = std::min<uint64_t>(saturate_u32(saturating_mul(pso, 115) / 100), video_tier(tier).max_bitrate);
      if (b < cap) b = std::min(saturating_add(b, kBitrateStep), cap);
    }
    if (!may_rise && !m.overloaded) return finish();
  }

  bool counted = false, held_low = false;
  if (remb_below_offer && limiting) {
    loop.good_windows = 0;
    ++f.bad_windows;
    counted = true;
    held_low = f.bad_windows >= 2;
  }
  if ((new_remb || all_good) && !(limiting && (f.bad_windows < 3 || m.grace))) f.carry_bps = saturate_u32(remb);
  if (held_low && target < b) b = std::max<uint64_t>(target, kFloorBitrate);
  if (!m.overloaded) {
    if (loss_bad) {
      b = std::max<uint64_t>(b * 85 / 100, kFloorBitrate);
    } else if (!all_good && new_remb && loss_clean && snap.all_fresh) {
      b = std::min(saturating_add(b, kBitrateStep), target);
    }
  } else {
    b = std::max<uint64_t>(b * 3 / 4, kFloorBitrate);
  }

  bool bad = loss_bad || held_low || m.overloaded;
  if (bad) {
    f.clean_bps = 0;
    loop.good_windows = 0;
    if (!counted) ++f.bad_windows;
    if (!m.grace && m.effective_floor < tier && f.bad_windows >= 3) {
      uint64_t count = f.bad_windows;
      f.tier = tier - 1;
      f.bad_windows = 0;
      f.tier_hold = 30;
      b = std::min<uint64_t>(b, video_tier(tier - 1).max_bitrate);
      LOG_INFO(kPeerLog,
               "RTP feedback held bad for {} windows (REMB {} kbps, loss {}/256, encoder overloaded {}) — {} → {} at "
               "30 fps",
               count, snap.has_remb ? std::to_string(remb / 1000) : std::string("none"),
               snap.has_loss ? std::to_string(snap.loss_q8) : std::string("none"), m.overloaded, video_tier(tier).name,
               video_tier(tier - 1).name);
    }
  } else if (new_remb && loss_clean && snap.all_fresh) {
    f.bad_windows = 0;
    if (loop.good_windows < std::numeric_limits<uint32_t>::max()) ++loop.good_windows;
    if (f.tier_hold == 0) {
      uint64_t evidence = all_good ? std::min(remb, pso) : target;
      if (!m.grace && tier < f.tier_ceiling && tier < kTopTier && loop.good_windows >= 15 &&
          evidence >= kRiseBps[tier_slot(tier)]) {
        f.tier = tier + 1;
        loop.good_windows = 0;
        b = std::min<uint64_t>(b, video_tier(tier + 1).max_bitrate);
        LOG_INFO(kPeerLog, "RTP receiver sustained {} kbps with loss {}/256 — {} → {} at 30 fps", remb / 1000,
                 snap.has_loss ? std::to_string(snap.loss_q8) : std::string("none"), video_tier(tier).name,
                 video_tier(tier + 1).name);
      }
    } else {
      --f.tier_hold;
    }
  }
  b = std::min<uint64_t>(b, video_tier(f.tier).max_bitrate);
  finish();
}

ControllerWindowResult controller_window(MonitorVideoState& state, ControllerLoop& loop, const WindowInputs& in) {
  DeliveryWindow dw = take_delivery_window(state);
  WindowCounters c{dw.queue_peak, dw.queue_floor, dw.bytes_written, dw.bytes_shed, dw.received,
                   dw.sent,       dw.shed,        dw.no_key,        relaxed(state.sctp_buffered_bytes)};
  const RateFields before = load_rate_fields(state);
  RateFields f = before;
  WindowMeasurements m = measure_window(in, c, f, loop);

  ControllerWindowResult result;
  uint64_t consumers = relaxed(state.rtp_consumers);
  auto [fresh, painted] = take_paint_report(state);
  if (consumers != 0) {
    result.form = ControllerForm::Rtp;
    FeedbackSnapshot snap = feedback_snapshot(state, in.now_ms);
    rtp_rate_controller(f, loop, m, snap, consumers);
  } else {
    result.form = ControllerForm::DataChannel;
    std::deque<uint32_t> ring = state.queue_delay_samples.get();
    DcWindowInputs dc{fresh != 0, painted, state.burst_peak_bps.exchange(0, kRelaxed), &ring};
    DcWindowOutput out = dc_rate_controller(f, loop, m, dc);
    if (out.rtt_sample) {
      state.queue_delay_samples.with([&](std::deque<uint32_t>& live) {
        live.push_back(*out.rtt_sample);
        while (live.size() > kRttRingSize) live.pop_front();
      });
    }
  }
  store_rate_fields(state, before, f);
  result.bitrate = relaxed(state.encoder_bitrate_bps);
  result.fps = relaxed(state.encoder_fps);
  result.tier = relaxed(state.tier);
  return result;
}

}  // namespace kelvo::agent
