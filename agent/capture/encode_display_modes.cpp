#include "agent/capture/encode_display_modes.h"

#include <algorithm>
#include <optional>

#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

bool set_mode(const EncodeLoopEnv& env, uint64_t monitor, uint32_t width, uint32_t height) {
  if (env.set_resolution) return env.set_resolution(monitor, width, height);
  return set_display_resolution(monitor, width, height);
}

uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

std::optional<DisplaySize> current_size(const EncodeLoopEnv& env, uint64_t monitor) {
  std::optional<RectF> rect = env.monitor_rect ? env.monitor_rect(monitor) : monitor_rect(monitor);
  if (!rect) return std::nullopt;
  return DisplaySize{clamp_u32(rect->width), clamp_u32(rect->height)};
}

void host_match(uint64_t monitor, MonitorVideoState& state, const VideoTier& tier, uint64_t budget,
                const EncodeLoopEnv& env) {
  if (!state.host_match.load()) return;
  if (state.requested_resolution.get().phase == ResolutionPhase::Manual) return;
  std::optional<DisplaySize> target;
  if (budget == kNoPixelLimit) {
    RequestedResolution req = state.requested_resolution.get();
    if (req.phase == ResolutionPhase::Pending && req.monitor == monitor) {
      target = DisplaySize{req.width, req.height};
    } else if (auto base = state.baseline_size.get()) {
      target = base;
    } else if (auto saved = state.saved_display_size.get()) {
      target = saved;
    } else {
      target = current_size(env, monitor);
    }
  }
  if (!target) {
    LOG_DEBUG(kPeerLog, "monitor {}: no mode fits {} — falling back to downscale", monitor, tier.name);
    return;
  }
  std::optional<DisplaySize> now = current_size(env, monitor);
  HostMatchMode mode{monitor, target->width, target->height};
  if (state.host_match_applied.get() == mode && now == target) return;
  state.saved_display_size.with([&](std::optional<DisplaySize>& saved) {
    if (!saved && now && *now != *target) saved = now;
  });
  if (!now || *now != *target) {
    std::string was = now ? fmt::format("{}x{}", now->width, now->height) : std::string("none");
    LOG_INFO(kPeerLog, "monitor {}: host-match {} → {}x{} (budget {} px, was {}) — capturing 1:1", monitor, tier.name,
             target->width, target->height, budget, was);
    set_mode(env, monitor, target->width, target->height);
  }
  state.host_match_applied.set(mode);
}

void consume_preconnect(uint64_t monitor, MonitorVideoState& state, const EncodeLoopEnv& env) {
  std::optional<RequestedResolution> taken = state.requested_resolution.with([&](RequestedResolution& req) {
    std::optional<RequestedResolution> out;
    if (req.phase != ResolutionPhase::None && req.monitor == monitor) {
      out = req;
      req.phase = ResolutionPhase::None;
    }
    return out;
  });
  if (!taken) return;
  DisplaySize size{taken->width, taken->height};
  state.saved_display_size.with([&](std::optional<DisplaySize>& saved) {
    if (saved) return;
    std::optional<DisplaySize> now = current_size(env, monitor);
    if (now && *now != size) saved = now;
  });
  set_mode(env, monitor, size.width, size.height);
  bool manual = taken->phase == ResolutionPhase::Manual;
  bool matching = state.host_match.load();
  if (manual || !matching) {
    state.capture_pixel_limit.store(static_cast<uint64_t>(size.width) * size.height);
  }
  if (manual) {
    state.host_match.store(false);
    state.host_match_applied.set(std::nullopt);
    LOG_INFO(kPeerLog, "monitor {}: manual {}x{} — host-matching off, and the stream will be sized to match", monitor,
             size.width, size.height);
  } else {
    state.baseline_size.set(size);
    LOG_INFO(kPeerLog, "monitor {}: pre-connect baseline {}x{} — host-matching {}{}", monitor, size.width, size.height,
             matching ? "on" : "off", matching ? "" : ", and the stream will be sized to match");
  }
}

}  // namespace

void apply_display_modes(uint64_t monitor, MonitorVideoState& state, const VideoTier& tier, uint64_t budget,
                         const EncodeLoopEnv& env) {
  host_match(monitor, state, tier, budget, env);
  consume_preconnect(monitor, state, env);
}

bool restore_display_size(uint64_t monitor, MonitorVideoState& state, const EncodeLoopEnv& env) {
  std::optional<DisplaySize> saved =
      state.saved_display_size.with([](std::optional<DisplaySize>& s) { return std::exchange(s, std::nullopt); });
  if (!saved) return true;
  LOG_INFO(kPeerLog, "monitor {}: no viewers, restoring {}x{}", monitor, saved->width, saved->height);
  if (set_mode(env, monitor, saved->width, saved->height)) return true;
  // The monitor is gone: nothing left to restore.
  if (!current_size(env, monitor)) return true;
  state.saved_display_size.with([&](std::optional<DisplaySize>& s) {
    if (!s) s = saved;
  });
  return false;
}

}  // namespace kelvo::agent
