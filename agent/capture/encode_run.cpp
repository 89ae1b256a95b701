#include "agent/capture/encode_run.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/capture/encode_display_modes.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/encoder.h"
#include "agent/capture/error_log_gate.h"
#include "agent/capture/keyframe_policy.h"
#include "agent/capture/tier_pick.h"
#include "agent/capture/video_tiers.h"
#include "agent/log_targets.h"
#include "common/clock.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t sat32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// One line for a recurring error, when the gate lets it through.
void log_recurring_error(ErrorLogGate& errors, std::string_view kind, uint64_t monitor, std::string_view what,
                         const std::string& detail) {
  const std::optional<uint64_t> held = errors.admit(kind, Clock::now());
  if (!held) return;
  if (*held == 0) {
    LOG_ERROR(kPeerLog, "monitor {}: {}: {}", monitor, what, detail);
  } else {
    LOG_ERROR(kPeerLog, "monitor {}: {}: {} ({} more since the last report)", monitor, what, detail, *held);
  }
}

const char* backend_name(const VideoEncoder& enc) {
  return enc.is_hardware() ? "Media Foundation (hardware)" : "OpenH264 (software)";
}

void store_encoder(MonitorVideoState& state, const VideoEncoder& enc) {
  state.encoder_backend.store(static_cast<uint8_t>(enc.is_hardware() ? EncoderBackend::MediaFoundation
                                                                     : EncoderBackend::OpenH264));
  state.encoded_width.store(sat32(enc.width()));
  state.encoded_height.store(sat32(enc.height()));
}

I420Frame blank_picture(uint64_t w, uint64_t h) {
  I420Frame p;
  p.width = w;
  p.height = h;
  p.y.assign(w * h, 0);
  p.u.assign(((w + 1) / 2) * ((h + 1) / 2), 0);
  p.v.assign(p.u.size(), 0);
  return p;
}

void stop_worker(uint64_t monitor, CaptureThread& worker, std::atomic<bool>& stop, const EncodeLoopEnv& env,
                 const char* error_line) {
  stop.store(true);
  CaptureTimings t = env.capture.timings;
  t.join_timeout = env.timings.worker_join;
  if (!join_capture_worker(worker, t)) LOG_ERROR(kPeerLog, fmt::runtime(error_line), monitor);
}

// The figures of one encoded access unit, then its publication.
void account_and_send(uint64_t monitor, MonitorVideoState& state, const BroadcastSender<EncodedFrame>& sender,
                      Result<std::vector<uint8_t>> out, uint64_t took_us, double& avg_ms, bool& have_avg,
                      KeyframePolicy& policy, uint64_t& window_keyframes, ErrorLogGate& errors) {
  state.encode_attempts.fetch_add(1);
  state.encode_total_us.fetch_add(took_us);
  uint64_t max = state.encode_max_us.load();
  while (took_us > max && !state.encode_max_us.compare_exchange_weak(max, took_us)) {
  }
  state.encode_last_us.store(took_us);
  double sample = static_cast<double>(took_us) / 1000.0;
  avg_ms = have_avg ? 0.8 * avg_ms + 0.2 * sample : sample;
  have_avg = true;
  if (!out) {
    state.encode_errors.fetch_add(1);
    log_recurring_error(errors, "encode", monitor, "encoding a frame failed", out.error().message());
    return;
  }
  if (out->empty()) {
    state.encode_empty.fetch_add(1);
    return;
  }
  const uint64_t len = out->size();
  EncodedFrame frame = make_encoded_frame(std::move(*out));
  state.encode_frames.fetch_add(1);
  state.encode_bytes.fetch_add(len);
  if (frame.keyframe) {
    state.encode_keyframes.fetch_add(1);
    state.keyframe_size_estimate.store(policy.note_keyframe_output(len));
    state.last_keyframe_at_ms.store(uptime_ms());
    ++window_keyframes;
  }
  sender.send(std::move(frame));
}

// The frame rate's tick has passed: start on the next captured frame as soon
// as it is published instead of on a fixed beat that lags the capture by up
// to a whole interval. Without one by `latest` the current picture is encoded
// again, as on a tick.
void wait_for_publication(FrameSlot& slot, Clock::time_point latest) {
  std::unique_lock lock(slot.mu);
  slot.published.wait_until(lock, latest, [&] { return slot.published_seq != slot.taken_seq; });
}

struct Encoding {
  VideoEncoder enc;
  uint32_t bitrate = 0;
  uint32_t fps = 0;
};

// End of a measurement window: the controller, the tier pick and the new
// targets. False when the run must end.
bool apply_window(uint64_t monitor, MonitorVideo& video, ControllerLoop& loop, Encoding& e, uint64_t run_tier, uint64_t generation,
                  uint64_t window_ms, uint64_t& window_keyframes, double avg_ms, const EncodeLoopEnv& env) {
  MonitorVideoState& state = *video.state;
  if (env.controller) {
    ControllerWindowFacts facts{window_ms, window_keyframes, avg_ms, e.bitrate, e.fps};
    env.controller(video, facts);
  } else {
    WindowInputs inputs{window_ms, e.fps, avg_ms, window_keyframes, run_tier, uptime_ms()};
    controller_window(state, loop, inputs);
  }
  pick_video_tier(state);
  if (effective_tier(state) != run_tier || state.reconfigure_epoch.load() != generation) return false;
  const QualityProfile& profile = quality_profile(state.profile_index.load());
  const VideoTier& tier = video_tier(run_tier);
  uint32_t fps = std::clamp(state.encoder_fps.load(), profile.min_fps, profile.max_fps);
  uint32_t bitrate = std::min(state.encoder_bitrate_bps.load(), profile.bitrate_cap);
  uint64_t floor = state.window_queue_floor.load();
  if (floor == std::numeric_limits<uint64_t>::max()) floor = 0;
  // Both backends take new rate targets in place; the software encoder keeps
  // its hysteresis so small wobbles of the controller leave it alone.
  bool wanted = e.enc.is_hardware() ? (fps != e.fps || bitrate != e.bitrate)
                                    : software_rebuild_wanted(e.bitrate, e.fps, bitrate, fps);
  if (wanted) {
    if (!e.enc.retune(bitrate, fps)) {
      LOG_WARN(kPeerLog, "live retune rejected; leaving encoder at {}", kbps_text(e.bitrate));
    } else {
      e.bitrate = bitrate;
      e.fps = fps;
      LOG_DEBUG(kPeerLog, "quality → {} {}fps {} (live, buf {} KB, enc {:.1f}ms)", tier.name, fps, kbps_text(bitrate),
                floor / 1024, avg_ms);
    }
  }
  (void)monitor;
  window_keyframes = 0;
  return true;
}

}  // namespace

uint64_t pixel_budget(const MonitorVideoState& state, const VideoTier& tier) {
  uint64_t budget = tier.max_pixels;
  uint64_t area = state.viewer_area.load();
  uint64_t area2 = std::max<uint64_t>(area, 921'600);
  if (area != 0) budget = std::min(budget, area2);
  uint64_t limit = state.capture_pixel_limit.load();
  if (limit != 0) {
    uint64_t limit2 = area != 0 ? std::min(limit, area2) : limit;
    budget = state.tier_floor_relief.load() != 0 ? std::min(budget, limit2) : limit2;
  }
  // A requested size may replace the tier's limit, never the encoder's: a
  // software encoder refuses larger pictures (no video at all) or cannot
  // keep up with them.
  return std::min(budget, state.pixel_cap);
}

RunEnd run_pipeline(uint64_t monitor, MonitorVideo& video, const BroadcastSender<EncodedFrame>& sender,
                    EncodeThreadState& thread_state, const EncodeLoopEnv& env) {
  MonitorVideoState& state = *video.state;
  const EncodeLoopTimings& t = env.timings;
  const uint64_t run_tier = effective_tier(state);
  const VideoTier& tier = video_tier(run_tier);
  uint64_t budget = pixel_budget(state, tier);
  apply_display_modes(monitor, state, tier, budget, env);
  budget = pixel_budget(state, tier);  // a consumed pre-connect size sets the capture limit
  const uint64_t generation = state.reconfigure_epoch.load();

  auto slot = std::make_shared<FrameSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto size_tx = std::make_shared<CaptureSizeReport>();
  CaptureRequest request{size_tx, video.state, std::string(tier.name), stop, thread_state.retry_delay_ms, slot,
                         budget, monitor, static_cast<uint8_t>(tier.class_number)};
  CaptureEnv capture_env = env.capture;
  if (capture_env.inventory == nullptr) capture_env.inventory = &display_inventory_state();
  CaptureThread worker = start_capture_worker(std::move(request), capture_env);

  uint64_t width = 1280, height = 720;
  if (auto size = size_tx->wait_for(t.size_wait)) {
    width = size->first;
    height = size->second;
  } else {
    LOG_WARN(kPeerLog, "monitor {}: capture did not report dimensions within {} ({}); using bounded fallback", monitor,
             fmt::format("{}s", t.size_wait.count() / 1000.0), "timed out");
    state.capturing.store(false);
  }

  const QualityProfile& profile = quality_profile(state.profile_index.load());
  uint32_t fps = std::clamp(state.encoder_fps.load(), profile.min_fps, profile.max_fps);
  uint32_t bitrate = std::min(profile.bitrate_cap, state.encoder_bitrate_bps.load());
  Result<VideoEncoder> chosen = choose_encoder(width, height, bitrate, fps);
  if (!chosen) {
    state.encode_errors.fetch_add(1);
    LOG_ERROR(kPeerLog, "encoder init: {}", chosen.error().message());
    state.capturing.store(false);
    {
      std::lock_guard lock(slot->mu);
      slot->frame.reset();
      slot->taken_seq = slot->published_seq;
    }
    stop_worker(monitor, worker, *stop, env,
                "monitor {}: capture worker did not stop after encoder initialization failed");
    if (retire_encode_thread(video, thread_state.token)) {
      LOG_INFO(kPeerLog, "monitor {}: capture worker retired after encoder initialization failed", monitor);
      return RunEnd::Retire;
    }
    std::atomic<uint64_t>& cell = *thread_state.retry_delay_ms;
    uint64_t cur = cell.load();
    uint64_t d = std::clamp(cur, t.retry_min_ms, t.retry_max_ms);
    while (!cell.compare_exchange_weak(cur, std::min(2 * d, t.retry_max_ms))) {
      d = std::clamp(cur, t.retry_min_ms, t.retry_max_ms);
    }
    LOG_WARN(kPeerLog, "monitor {}: retrying encoder initialization in {} while viewers remain", monitor,
             fmt::format("{}ms", d));
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
    return RunEnd::NextPass;
  }

  Encoding e{std::move(*chosen), bitrate, fps};
  store_encoder(state, e.enc);
  LOG_INFO(kPeerLog, "monitor {}: encoding {}x{} with {}", monitor, e.enc.width(), e.enc.height(), backend_name(e.enc));
  I420Frame test_picture = blank_picture(e.enc.width(), e.enc.height());
  video.connect_keyframe->store(true);
  KeyframePolicy policy(uptime_ms(), state.last_keyframe_at_ms.load());
  KeyframeSignals signals = keyframe_signals(video);
  const Clock::time_point encoder_started = Clock::now();
  Clock::time_point window_start = encoder_started;
  uint64_t frame_counter = 0, test_frames = 0, window_keyframes = 0;
  double avg_ms = 0;
  bool have_avg = false;
  ErrorLogGate errors(t.error_log_period);

  for (;;) {
    if (video.receiver_count() == 0) break;
    if (effective_tier(state) != run_tier || state.reconfigure_epoch.load() != generation) break;
    const auto interval = std::chrono::milliseconds(1000 / std::max<uint32_t>(e.fps, 1));
    const Clock::time_point iter_start = Clock::now();

    KeyframeDecision decision =
        policy.decide(signals, uptime_ms(), frame_counter, e.fps, e.bitrate, e.enc.width(), e.enc.height());
    if (decision.reason) {
      e.enc.force_keyframe();
      LOG_INFO(kPeerLog, "{}", keyframe_log_line(decision, frame_counter));
    }

    std::shared_ptr<const I420Frame> picture;
    {
      std::lock_guard lock(slot->mu);
      picture = slot->frame;
      slot->taken_seq = slot->published_seq;
    }
    const I420Frame* source = picture.get();
    if (source != nullptr && (source->width != e.enc.width() || source->height != e.enc.height())) {
      Result<VideoEncoder> resized = choose_encoder(source->width, source->height, e.bitrate, e.fps);
      if (!resized) {
        state.encode_errors.fetch_add(1);
        log_recurring_error(errors, "resize", monitor, "encoder resize rebuild failed", resized.error().message());
      } else {
        e.enc = std::move(*resized);
        e.enc.force_keyframe();
        store_encoder(state, e.enc);
        LOG_INFO(kPeerLog, "capture size → {}x{}, encoder rebuilt", e.enc.width(), e.enc.height());
        test_picture = blank_picture(e.enc.width(), e.enc.height());
      }
    }
    if (source != nullptr && (source->width != e.enc.width() || source->height != e.enc.height())) {
      source = nullptr;  // the old encoder cannot take this picture
    } else if (source == nullptr) {
      if (Clock::now() - encoder_started < t.test_pattern_after) {
        std::this_thread::sleep_until(iter_start + interval);
        continue;
      }
      draw_test_pattern(test_picture, test_frames++);
      source = &test_picture;
    }

    if (source != nullptr) {
      const Clock::time_point before = Clock::now();
      Result<std::vector<uint8_t>> out = encode_frame(e.enc, source->y, source->u, source->v);
      uint64_t took_us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count());
      account_and_send(monitor, state, sender, std::move(out), took_us, avg_ms, have_avg, policy, window_keyframes,
                       errors);
      ++frame_counter;
    }

    const uint64_t window_ms = controller_window_ms(state.rtt_ms.load(), t);
    const auto in_window = Clock::now() - window_start;
    if (in_window >= std::chrono::milliseconds(window_ms)) {
      const uint64_t elapsed_ms =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(in_window).count());
      bool keep = apply_window(monitor, video, thread_state.controller, e, run_tier, generation, elapsed_ms,
                               window_keyframes, avg_ms, env);
      window_start = Clock::now();
      if (!keep) break;
    }
    std::this_thread::sleep_until(iter_start + interval);
    if (picture) wait_for_publication(*slot, iter_start + 2 * interval);
  }

  stop_worker(monitor, worker, *stop, env,
              "monitor {}: capture worker did not stop within 2s; detached after cancellation");
  if (video.receiver_count() == 0) LOG_INFO(kPeerLog, "no viewers — capture paused");
  return RunEnd::NextPass;
}

}  // namespace kelvo::agent
