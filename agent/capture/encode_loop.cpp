#include "agent/capture/encode_loop.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "agent/capture/encode_display_modes.h"
#include "agent/capture/encode_run.h"
#include "agent/capture/encode_thread.h"
#include "agent/log_targets.h"
#include "common/env.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

std::mutex g_env_mu;
EncodeLoopEnv& env_slot() {
  static EncodeLoopEnv env;
  return env;
}

void atomic_max(std::atomic<uint64_t>& cell, uint64_t value) {
  uint64_t cur = cell.load();
  while (cur < value && !cell.compare_exchange_weak(cur, value)) {
  }
}

}  // namespace

void set_encode_loop_env(EncodeLoopEnv env) {
  std::lock_guard lock(g_env_mu);
  env_slot() = std::move(env);
}

EncodeLoopEnv encode_loop_env() {
  std::lock_guard lock(g_env_mu);
  return env_slot();
}

uint64_t controller_window_ms(uint32_t rtt_ms, const EncodeLoopTimings& timings) {
  return std::clamp<uint64_t>(uint64_t{rtt_ms} * 4, timings.window_min_ms, timings.window_max_ms);
}

uint64_t effective_tier(const MonitorVideoState& state) {
  uint64_t floor = state.tier_floor.load();
  uint64_t relief = state.tier_floor_relief.load();
  uint64_t low = floor > relief ? floor - relief : 0;
  uint64_t high = std::max(low, state.tier_ceiling.load());
  return std::min(std::clamp(state.tier.load(), low, high), kTopTier);
}

bool software_rebuild_wanted(uint32_t encoder_bitrate, uint32_t encoder_fps, uint32_t target_bitrate,
                             uint32_t target_fps) {
  if (target_fps != encoder_fps) return true;
  uint64_t diff = target_bitrate > encoder_bitrate ? target_bitrate - encoder_bitrate : encoder_bitrate - target_bitrate;
  return diff * 5 >= encoder_bitrate;
}

void draw_test_pattern(I420Frame& picture, uint64_t n) {
  const uint64_t w = picture.width, h = picture.height;
  for (uint64_t r = 0; r < h; ++r) {
    uint8_t* row = picture.y.data() + r * w;
    for (uint64_t c = 0; c < w; ++c) row[c] = static_cast<uint8_t>((r + c + 4 * n) & 0xFF);
  }
  double a = 0.05 * static_cast<double>(n);
  auto chroma = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
  std::fill(picture.u.begin(), picture.u.end(), chroma(128.0 + 60.0 * std::sin(a)));
  std::fill(picture.v.begin(), picture.v.end(), chroma(128.0 + 60.0 * std::cos(a)));
}

void video_encode_loop(uint64_t monitor, std::shared_ptr<MonitorVideo> video, uint64_t token) {
  video_encode_loop(monitor, std::move(video), token, encode_loop_env());
}

void video_encode_loop(uint64_t monitor, std::shared_ptr<MonitorVideo> video, uint64_t token,
                       const EncodeLoopEnv& env) {
  try {
    // Holding a sender keeps the channel open while the thread runs.
    BroadcastSender<EncodedFrame> sender = video->frames_tx;
    MonitorVideoState& state = *video->state;
    EncodeThreadState thread_state;
    thread_state.retry_delay_ms = std::make_shared<std::atomic<uint64_t>>(env.timings.retry_min_ms);
    thread_state.token = token;
    uint32_t restore_failures = 0;
    for (;;) {
      std::optional<uint64_t> restore_epoch;
      if (state.restore_requested.exchange(false)) restore_epoch = state.restore_epoch.load();
      if (!restore_epoch && video->receiver_count() > 0) {
        if (run_pipeline(monitor, *video, sender, thread_state, env) == RunEnd::Retire) return;
        continue;
      }
      if (!restore_display_size(monitor, state, env)) {
        if (++restore_failures < env.timings.restore_attempts) {
          state.restore_requested.store(true);
          state.reconfigure_epoch.fetch_add(1);
          std::this_thread::sleep_for(env.timings.restore_retry);
          continue;
        }
        // The platform cannot put the mode back; keeping the thread alive
        // would not change that.
        state.saved_display_size.set(std::nullopt);
        LOG_WARN(kPeerLog, "monitor {}: display restore failed {} times; giving up", monitor, restore_failures);
      }
      restore_failures = 0;
      state.host_match_applied.set(std::nullopt);
      state.baseline_size.set(std::nullopt);
      state.host_match.store(env_is_set("TQ_HOST_MATCH"));
      state.capture_pixel_limit.store(0);
      if (restore_epoch) atomic_max(state.restore_acked_epoch, *restore_epoch);
      if (!retire_encode_thread(*video, token)) continue;
      LOG_INFO(kPeerLog, "monitor {}: capture worker retired — no viewers", monitor);
      return;
    }
  } catch (const std::exception& e) {
    // Nothing may escape the thread; free the pipeline for the next viewer.
    LOG_ERROR(kPeerLog, "monitor {}: encode thread failed: {}", monitor, e.what());
    std::lock_guard lock(video->encode_thread.mu);
    if (video->encode_thread.token == token) video->encode_thread.running = false;
  }
}

}  // namespace kelvo::agent
