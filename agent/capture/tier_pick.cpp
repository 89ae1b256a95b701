#include "agent/capture/tier_pick.h"

#include <algorithm>
#include <string>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/diagnostics.h"
#include "agent/capture/video_tiers.h"
#include "agent/log_targets.h"
#include "common/debug_text.h"
#include "common/log.h"

namespace kelvo::agent {

namespace {

uint64_t clamp_tier(uint64_t tier, uint64_t floor, uint64_t ceiling) {
  // The floor never exceeds the ceiling after a pick; the ceiling wins if
  // it ever did.
  return std::min(std::max(tier, floor), ceiling);
}

// The highest tier the encoder's pixel cap allows; kTopTier when no limit.
uint64_t tier_limit_of_cap(uint64_t cap) {
  if (cap == kNoPixelCap) return kTopTier;
  if (cap > 3'686'399) return 2;
  if (cap > 2'073'599) return 1;
  if (cap >= 921'600) return 0;
  return kTopTier;
}

struct TierRange {
  uint64_t pick;
  uint64_t floor;
};

TierRange automatic_range(const MonitorVideoState& state, uint64_t rtp_viewers) {
  uint64_t area = relaxed(state.viewer_area);
  uint64_t carry = relaxed(state.target_bitrate);
  uint64_t clean = relaxed(state.clean_bitrate);
  uint64_t base;
  if (area == 0) {
    base = 2;
  } else if (area <= 921'600) {
    base = 0;
  } else if (area <= 2'073'600) {
    base = 1;
  } else if (area <= 3'686'400) {
    base = 2;
  } else {
    uint64_t best = std::max(carry, clean);
    base = best != 0 && link_fits(best, area) ? 3 : 2;
  }
  if (rtp_viewers > 0) return {base, 0};

  // Video over the data channel: only the carried rate counts.
  uint64_t m = base;
  bool checked = base >= 2;
  if (checked && carry != 0) {
    uint64_t pixels = base == 3 ? area : video_tier(2).max_pixels;
    if (!link_fits(carry, pixels)) {
      if (base == 2) {
        m = 1;
      } else {
        m = link_fits(carry, video_tier(2).max_pixels) ? 2 : 1;
      }
    }
  }
  uint64_t floor = carry == 0 || link_fits(carry, video_tier(1).max_pixels) ? 1 : 0;
  return {std::max(floor, m), floor};
}

}  // namespace

void pick_video_tier(MonitorVideoState& state) {
  pick_video_tier(state, [](uint64_t cap, uint64_t tier) { warn_encoder_tier_cap_once(cap, tier); });
}

void pick_video_tier(MonitorVideoState& state, const EncoderCapNotice& notice) {
  uint64_t rtp_viewers = relaxed(state.rtp_consumers);
  std::string choice = state.quality_mode.get();

  TierRange range;
  if (auto named = named_tier_choice(choice)) {
    range = {*named, *named == 3 ? 0 : *named};
  } else {
    range = automatic_range(state, rtp_viewers);
  }

  const QualityProfile& profile = quality_profile(relaxed(state.profile_index));
  uint64_t ceiling = range.pick;
  if (video_tier(range.pick).max_pixels > state.pixel_cap && notice) notice(state.pixel_cap, range.pick);
  ceiling = std::min({ceiling, tier_limit_of_cap(state.pixel_cap), profile.max_tier, kTopTier});

  uint64_t floor = std::min(ceiling, range.floor);
  state.tier_floor.store(floor, kRelaxed);
  state.tier_ceiling.store(ceiling, kRelaxed);
  state.tier.store(clamp_tier(relaxed(state.tier), floor, ceiling), kRelaxed);

  atomic_lower(state.encoder_bitrate_bps, std::min(video_tier(ceiling).max_bitrate, profile.bitrate_cap));
}

void apply_quality_pick(MonitorVideoState& state, std::string_view choice) {
  bool changed = state.quality_mode.with([&](std::string& stored) {
    if (stored == choice) return false;
    stored.assign(choice);
    return true;
  });
  pick_video_tier(state);
  if (!changed) return;

  uint64_t floor = relaxed(state.tier_floor);
  uint64_t ceiling = relaxed(state.tier_ceiling);
  auto named = named_tier_choice(choice);
  uint64_t tier;
  if (named) {
    tier = *named < floor ? floor : std::min(*named, ceiling);
  } else {
    tier = clamp_tier(relaxed(state.tier), floor, ceiling);
  }
  state.tier.store(tier, kRelaxed);
  atomic_lower(state.encoder_bitrate_bps, video_tier(tier).max_bitrate / 4);
  state.encoder_fps.store(quality_profile(relaxed(state.profile_index)).fps, kRelaxed);

  state.tier_hold.store(0, kRelaxed);
  state.bad_windows.store(0, kRelaxed);
  state.dark_windows.store(0, kRelaxed);
  state.tier_floor_relief.store(0, kRelaxed);
  state.native_reached.store(false, kRelaxed);
  state.pick_grace.store(3, kRelaxed);
  // A consumed pre-connect size no longer limits the picture.
  if (named) state.capture_pixel_limit.store(0, kRelaxed);

  LOG_INFO(kPeerLog,
           "quality pick '{}' → {} at {} kbps, frame rate reopened — the tier moves now rather than waiting for the "
           "starvation path",
           clip_wire_text(choice), video_tier(tier).name, relaxed(state.encoder_bitrate_bps) / 1000);
}

bool apply_quality_profile(MonitorVideoState& state, std::string_view name, bool auto_adapt) {
  const QualityProfile* row = find_quality_profile(name);
  if (!row) return false;
  state.profile_index.store(row->index, kRelaxed);
  state.profile_auto.store(auto_adapt, kRelaxed);
  state.profile_flag.store(row->profile_flag, kRelaxed);
  apply_quality_pick(state, row->quality);
  state.encoder_fps.store(row->fps, kRelaxed);
  atomic_lower(state.encoder_bitrate_bps, row->bitrate_cap);
  pick_video_tier(state);
  return true;
}

void reset_controller(MonitorVideoState& state) {
  state.requested_resolution.with([](RequestedResolution& r) {
    if (r.phase == ResolutionPhase::Manual) r.phase = ResolutionPhase::None;
  });
  state.profile_index.store(0, kRelaxed);
  state.profile_auto.store(true, kRelaxed);
  state.profile_flag.store(0, kRelaxed);
  state.quality_mode.set("auto");
  pick_video_tier(state);
  state.tier.store(clamp_tier(1, relaxed(state.tier_floor), relaxed(state.tier_ceiling)), kRelaxed);
  state.encoder_fps.store(quality_profile(0).fps, kRelaxed);
  state.encoder_bitrate_bps.store(kInitialBitrate, kRelaxed);

  state.target_bitrate.store(0, kRelaxed);
  state.clean_bitrate.store(0, kRelaxed);
  state.rtt_ms.store(0, kRelaxed);
  state.native_reached.store(false, kRelaxed);
  state.queue_delay_samples.with([](auto& ring) { ring.clear(); });
  state.sctp_buffered_bytes.store(0, kRelaxed);
  state.viewer_painted_fps.store(0, kRelaxed);
  state.paint_report.with([](PaintReport& r) { r.has_sample = 0; });
  state.viewer_paint_age_ms.store(0, kRelaxed);
  state.viewer_stall_count.store(0, kRelaxed);
  state.paint_report_at_ms.store(0, kRelaxed);

  for (auto* cell : {&state.remb_counter, &state.loss_counter, &state.last_remb_seq, &state.last_loss_seq,
                     &state.bad_windows, &state.dark_windows, &state.refused_age, &state.tier_floor_relief,
                     &state.tier_hold, &state.pick_grace, &state.starving_shed, &state.starving_no_key,
                     &state.starving_blocked, &state.capture_pixel_limit}) {
    cell->store(0, kRelaxed);
  }
  state.refused_at_bps.store(0, kRelaxed);

  for (auto* cell : {&state.window_received, &state.window_sent, &state.window_shed, &state.window_no_key,
                     &state.delivery_received, &state.delivery_sent, &state.delivery_shed, &state.delivery_no_key,
                     &state.window_bytes_shed, &state.window_bytes_written, &state.window_queue_peak,
                     &state.capture_frames, &state.capture_dropped, &state.capture_callback_dropped,
                     &state.last_frame_ms, &state.capture_received, &state.conversion_frames,
                     &state.conversion_errors, &state.conversion_total_us, &state.conversion_max_us,
                     &state.conversion_last_us, &state.encode_attempts, &state.encode_frames, &state.encode_empty,
                     &state.encode_errors, &state.encode_bytes, &state.encode_keyframes, &state.encode_total_us,
                     &state.encode_max_us, &state.encode_last_us}) {
    cell->store(0, kRelaxed);
  }
  state.window_queue_floor.store(std::numeric_limits<uint64_t>::max(), kRelaxed);
  state.encoder_backend.store(0, kRelaxed);
  state.encoded_width.store(0, kRelaxed);
  state.encoded_height.store(0, kRelaxed);
}

}  // namespace kelvo::agent
