#include "agent/capture/dc_rate_controller.h"

#include <algorithm>
#include <limits>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/video_tiers.h"
#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// K × 8000 / rate, saturating to 32 bits: how long a keyframe takes to
// drain at that rate (ms). 0 when either is unknown.
uint64_t keyframe_drain_ms(uint64_t idr_bytes, uint64_t rate) {
  if (idr_bytes == 0 || rate == 0) return 0;
  return saturate_u32(saturating_mul(idr_bytes, 8000) / rate);
}

}  // namespace

uint32_t push_rtt_sample(std::deque<uint32_t>& ring, uint32_t sample) {
  ring.push_back(sample);
  while (ring.size() > kRttRingSize) ring.pop_front();
  return std::min(*std::min_element(ring.begin(), ring.end()), kRttCapMs);
}

DcWindowOutput dc_rate_controller(RateFields& f, ControllerLoop& loop, const WindowMeasurements& m,
                                  const DcWindowInputs& in) {
  DcWindowOutput out;
  const QualityProfile& profile = quality_profile(f.profile_index);
  const uint64_t tier = m.tier;
  const uint32_t fmax = profile.max_fps, fmin = profile.min_fps;
  const uint64_t b = f.bitrate;
  const uint32_t fcur = std::clamp(f.fps, fmin, fmax);
  const uint64_t T = video_tier(tier).max_bitrate;
  const uint64_t C = f.carry_bps;
  const uint64_t K = f.idr_size;
  const uint64_t best = std::max<uint64_t>(C, f.clean_bps);
  const uint64_t drain_ms = keyframe_drain_ms(K, best);
  uint32_t& g = loop.good_windows;

  // 1. A keyframe still on its way.
  bool in_flight = m.keyframes > 0 || (drain_ms != 0 && m.since_keyframe_ms < drain_ms);

  // 2. Queue delay sample: the floor of the queue at the acked rate.
  if (m.keyframes == 0 && m.sent > 0 && !in_flight && m.floor > 0 && m.acked > 0) {
    uint32_t sample = saturate_u32(saturating_mul(m.floor, 8000) / std::min<uint64_t>(m.acked, kU32Max));
    out.rtt_sample = sample;
    std::deque<uint32_t> scratch;
    f.rtt_ms = push_rtt_sample(in.rtt_ring ? *in.rtt_ring : scratch, sample);
  }

  // 3. How far the queue's floor stands beyond one round trip.
  uint64_t excess = C == 0 ? 0 : saturating_sub(saturate_u32(saturating_mul(m.floor, 8000) / C), f.rtt_ms);

  // 4. Link sample and the acked rate that may move the belief.
  uint64_t sample = 0, acked_use = 0;
  if (f.dc_attached < 2) {
    sample = std::max<uint64_t>(std::min<uint64_t>(m.acked, kU32Max), in.burst_peak_bps);
    acked_use = in_flight ? 0 : m.acked;
  }

  // 5. The viewer's report.
  uint32_t painted = 0;
  bool slow_paint = false, dark = false;
  if (in.paint_fresh) {
    painted = in.painted;
    slow_paint = painted != 0 && m.wire_fps >= 10 && uint64_t(painted) * 2 < m.wire_fps;
    dark = m.sent >= 10 && f.report_time_ms != 0 && saturating_sub(m.now_ms, f.report_time_ms) <= 3000 &&
           uint64_t(painted) * 100 < saturating_mul(m.sent, 33);
  }
  const bool dark_reported = dark;
  bool lossy = m.received >= 10 && saturating_mul(m.sent, 100) < saturating_mul(m.received, 85);

  // 6. The viewer may still be decoding the last refresh.
  if (dark) {
    uint64_t decode_allowance = saturating_add(
        saturating_add(std::min<uint64_t>(f.paint_age_ms, 1000), saturating_sub(m.now_ms, f.report_time_ms)),
        drain_ms + 1000);
    if (m.keyframes > 0 || (drain_ms != 0 && m.since_keyframe_ms < drain_ms) ||
        (f.report_time_ms != 0 && m.since_keyframe_ms <= decode_allowance)) {
      dark = false;
    }
  }

  // 7. Why frames did not reach the viewer.
  uint64_t blocked = saturating_sub(m.received, saturating_add(saturating_add(m.sent, m.shed), m.no_key));
  DeliveryOutcome cause = DeliveryOutcome::None;
  if (lossy) {
    if (m.shed >= m.no_key && m.shed >= blocked) {
      cause = DeliveryOutcome::Shed;
    } else if (m.no_key >= blocked) {
      cause = DeliveryOutcome::NoKey;
    } else {
      cause = DeliveryOutcome::Blocked;
    }
  } else if (dark) {
    cause = DeliveryOutcome::Dark;
  }
  bool starving = lossy || dark;
  out.cause = cause;
  out.starving = starving;

  uint64_t nb = b;     // b'
  uint32_t nf = fcur;  // f'
  const VideoTier& lower = video_tier(tier == 0 ? 0 : tier - 1);

  enum class Step { Congestion, Cut, Growth, Carry } next = Step::Congestion;
  if (!starving) {
    if (!in_flight) {
      f.bad_windows = 0;
      f.dark_windows = 0;
    } else if (!m.overloaded && excess <= 250) {
      if (excess > 79) {
        g = g == 0 ? 0 : g - 1;
        next = Step::Carry;
      } else {
        next = Step::Growth;
      }
    } else {
      next = Step::Cut;
    }
  } else {
    if (cause == DeliveryOutcome::Shed) ++f.starve_shed;
    if (cause == DeliveryOutcome::NoKey) ++f.starve_no_key;
    if (cause == DeliveryOutcome::Blocked) ++f.starve_blocked;
    LOG_INFO(kPeerLog,
             "starving [{}]: {}/{} reached the wire ({} fps), viewer painted {} — shed {}, waiting-for-keyframe {}, "
             "blocked {}, queue floor {} KB / PEAK {} KB (limit {} KB) (session totals: shed {}, nokey {}, blocked "
             "{})",
             cause, m.sent, m.received, m.wire_fps, painted, m.shed, m.no_key, blocked, m.floor / 1024, m.peak / 1024,
             128, f.starve_shed, f.starve_no_key, f.starve_blocked);
    if (in_flight) {
      next = Step::Cut;
    } else {
      ++f.bad_windows;
      if (!m.grace && tier > m.effective_floor && f.bad_windows >= 3) {
        LOG_INFO(kPeerLog, "starved {}s at {} — dropping to {} so the frames fit", f.bad_windows, video_tier(tier).name,
                 lower.name);
        f.bad_windows = 0;
        f.tier = tier - 1;
        f.bitrate = saturate_u32(std::min<uint64_t>(b, lower.max_bitrate));
        f.fps = fmax;
        f.tier_hold = 30;
        return out;
      }
      if (cause == DeliveryOutcome::Dark) {
        ++f.dark_windows;
        if (tier > 0 && f.dark_windows >= 5) {
          if (m.grace) {
            LOG_INFO(kPeerLog,
                     "the viewer has painted almost nothing for {} windows, but a quality pick is still inside its "
                     "grace — holding {} one more window",
                     f.dark_windows, video_tier(tier).name);
          } else {
            uint64_t count = f.dark_windows;
            bool below_floor = tier <= m.effective_floor;
            f.dark_windows = 0;
            if (below_floor) ++f.floor_relax;
            f.tier = tier - 1;
            f.bitrate = saturate_u32(std::min<uint64_t>(b, lower.max_bitrate));
            f.fps = fmax;
            f.tier_hold = 30;
            LOG_INFO(kPeerLog,
                     "the viewer painted {} of {} frames for {} windows while everything left here on time — "
                     "dropping {} → {}{}",
                     painted, m.sent, count, video_tier(tier).name, lower.name,
                     below_floor ? " (below the quality you picked, until the picture comes back)" : "");
            return out;
          }
        }
      } else {
        f.dark_windows = 0;
      }
    }
  }

  // 9. Congestion.
  if (next == Step::Congestion) {
    bool congested = m.overloaded || excess > 250 || lossy || dark;
    out.congested = congested;
    if (!congested) {
      if (excess > 79) {
        g = g == 0 ? 0 : g - 1;
        next = Step::Carry;
      } else {
        bool delivered = m.received < 10 || saturating_mul(m.received, 95) <= saturating_mul(m.sent, 100);
        if (delivered) {
          if (saturating_mul(b, 50) <= saturating_mul(acked_use, 100)) g = slow_paint ? 0 : g + 1;
        } else {
          g = 0;
        }
        next = Step::Growth;
      }
    } else {
      uint32_t g0 = g;
      g = 0;
      if (!m.grace && tier == kTopTier && m.effective_floor <= 2) {
        nb = std::min<uint64_t>(b, video_tier(2).max_bitrate);
        f.tier = 2;
        nf = fmax;
        g = g0 == 0 ? 0 : g0 - 1;
        LOG_INFO(kPeerLog,
                 "above the reliable tier and {} — giving back {} for {} rather than spending the frame rate ({} of "
                 "{} good windows kept)",
                 cause, video_tier(3).name, video_tier(2).name, g, g0);
        next = Step::Carry;
      } else {
        next = Step::Cut;
      }
    }
  }

  if (next == Step::Cut) {
    if (b <= kFloorBitrate) {
      if (tier > m.effective_floor && !m.grace) {
        f.tier = tier - 1;
        if (cause != DeliveryOutcome::NoKey) {
          nb = std::min<uint64_t>(b, lower.max_bitrate);
          f.tier_hold = 30;
          LOG_INFO(kPeerLog, "congested [{}] → {} (bitrate spent; frame rate held at {})", cause, lower.name, fcur);
        } else {
          nf = fmax;
          nb = lower.max_bitrate / 2;
        }
      }
    } else {
      nb = std::max<uint64_t>(b * 3 / 4, kFloorBitrate);
    }
    next = Step::Carry;
  }

  if (next == Step::Growth) {
    const uint64_t next_max = video_tier(tier + 1).max_bitrate;
    uint64_t h, q;
    if (f.profile_flag == 0) {
      h = next_max / 2;
      q = fmax;
    } else {
      q = std::min<uint32_t>(fmax, 15);
      h = uint64_t(std::max<uint32_t>(fcur, 1)) * (next_max / 2) / 30;
    }
    uint64_t hold0 = f.tier_hold;
    if (f.tier_hold != 0) --f.tier_hold;
    if (b < T && f.dc_flowing >= 1) {
      uint64_t step = std::max<uint64_t>((C / 100) * 15, kBitrateStep);
      nb = std::min(saturating_add(b, step), T);
      if (C != 0) nb = std::max(nb, std::min(C, T));
    }
    if (fcur < fmax && g >= 2) {
      nf = std::min<uint32_t>(fcur + 6, fmax);
      g = 0;
    } else if (nb >= h && tier < f.tier_ceiling && hold0 == 0 && !m.grace && fcur >= q) {
      if (tier < 2) {
        if (g >= 6) {
          f.tier = tier + 1;
          g = 0;
        }
      } else if (tier == 2) {
        if (g >= (f.native_reached ? 6u : 25u)) {
          f.tier = 3;
          f.native_reached = true;
          g = 0;
        }
      }
    }
  }

  // 11. The carry belief.
  enum class Tail { Refusal, Ageing, Cap } tail;
  if (!in_flight && m.queue_grew && acked_use != 0) {
    uint64_t base = C != 0 ? C : std::max<uint64_t>(b, kFloorBitrate);
    uint64_t nc = acked_use < base ? std::max(base - 12 * (base / 100), acked_use)
                                   : std::min(saturating_add(base, 25 * (base / 100)), acked_use);
    nc = std::max<uint64_t>(nc, f.clean_bps);
    if (nc < base && m.shed == 0 && m.offered < nc + 5 * (nc / 100)) {
      LOG_DEBUG(kPeerLog,
                "carry: NOT cutting to {} kbps — this window handed the link only {} kbps, so nothing in it tested "
                "that level (acked {} kbps of {} offered, queue floor {} KB / peak {} KB); belief holds at {} kbps",
                nc / 1000, m.offered / 1000, acked_use / 1000, b / 1000, m.floor / 1024, m.peak / 1024, C / 1000);
    } else if (nc != C) {
      LOG_DEBUG(kPeerLog,
                "carry: the link took {} kbps of the {} kbps offered and refused the rest (queue floor {} KB / peak "
                "{} KB) → {} kbps (was {} kbps)",
                acked_use / 1000, b / 1000, m.floor / 1024, m.peak / 1024, nc / 1000, C / 1000);
      f.carry_bps = saturate_u32(nc);
    }
    tail = Tail::Refusal;
  } else if (!m.queue_grew) {
    if (sample != 0 && !dark_reported && f.carry_bps < sample) {
      LOG_DEBUG(kPeerLog, "carry: the link took all {} kbps it was offered{} → {} kbps (was {} kbps)", sample / 1000,
                in_flight ? " (carrying a refresh)" : "", sample / 1000, f.carry_bps / 1000);
      f.carry_bps = saturate_u32(sample);
    }
    if (sample != 0) f.clean_bps = std::max<uint32_t>(f.clean_bps, saturate_u32(sample));
    tail = in_flight ? Tail::Cap : Tail::Ageing;
  } else {
    tail = in_flight ? Tail::Cap : Tail::Refusal;
  }

  if (tail == Tail::Refusal) {
    f.clean_bps = f.clean_bps - 12 * (f.clean_bps / 100);
    if (acked_use != 0 && acked_use < b) {
      uint32_t at = saturate_u32(b);
      f.refused_at_bps = f.refused_at_bps == 0 ? at : std::min(f.refused_at_bps, at);
      f.refused_age = 0;
      tail = Tail::Cap;
    } else {
      tail = Tail::Ageing;
    }
  }
  if (tail == Tail::Ageing && f.refused_at_bps != 0) {
    if (C < f.refused_at_bps) {
      uint64_t previous = f.refused_age++;
      if (previous >= 29) {
        f.refused_at_bps = 0;
        f.refused_age = 0;
      }
    } else {
      f.refused_at_bps = 0;
      f.refused_age = 0;
    }
  }
  if (C != 0) {
    uint64_t cap = saturate_u32(saturating_add(C, 15 * (C / 100)));
    if (f.refused_at_bps != 0) {
      uint64_t r = f.refused_at_bps;
      cap = std::max<uint64_t>(std::min(cap, r - 8 * (r / 100)), kFloorBitrate);
    }
    nb = std::min(nb, cap);
  }

  // 12. Store.
  f.bitrate = saturate_u32(std::min<uint64_t>(std::max<uint64_t>(std::min(nb, T), kFloorBitrate), profile.bitrate_cap));
  f.fps = std::clamp(nf, fmin, fmax);
  return out;
}

}  // namespace kelvo::agent
