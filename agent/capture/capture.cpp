#include "agent/capture/capture.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "agent/log_targets.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/saturating.h"

namespace kelvo::agent {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t micros_since(Clock::time_point t0) {
  auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  return d > 0 ? uint64_t(d) : 0;
}

void raise_max(std::atomic<uint64_t>& cell, uint64_t value) {
  uint64_t cur = cell.load();
  while (cur < value && !cell.compare_exchange_weak(cur, value)) {
  }
}

// Frame counts of one run, flushed into the pipeline after every frame.
struct LocalCounters {
  uint64_t taken = 0, converted = 0, errors = 0, total_us = 0, max_us = 0, last_us = 0;

  void flush(CapturePipelineState& p, platform::ScreenCapturer* capturer) {
    if (taken) p.capture_received.fetch_add(taken);
    if (converted) p.conversion_frames.fetch_add(converted);
    if (errors) p.conversion_errors.fetch_add(errors);
    if (total_us) p.conversion_total_us.fetch_add(total_us);
    raise_max(p.conversion_max_us, max_us);
    if (taken) p.conversion_last_us.store(last_us);
    if (capturer) {
      if (uint64_t dropped = capturer->take_dropped()) p.capture_callback_dropped.fetch_add(dropped);
    }
    *this = {};
  }
};

// Pictures handed back by their last holder (the slot or an encoder) for
// the capture thread to convert later frames into, so publishing hands over
// the converted planes instead of copying them. Hand-back and take both go
// through the lock: a holder's last reads of a picture happen before the
// capture thread writes new samples over it. (A reference count seen at 1
// orders nothing: the count is read without acquiring.)
class FrameRecycler : public std::enable_shared_from_this<FrameRecycler> {
 public:
  // The converter's planes as a picture to publish: they leave by exchange
  // with a handed-back picture of the same size, or by copy when none is.
  std::shared_ptr<const I420Frame> take(FrameConverter& converter) {
    const I420Planes& now = converter.planes();
    std::unique_ptr<I420Frame> picture;
    {
      std::lock_guard lock(mu_);
      // Pictures of an earlier size will not fit again.
      std::erase_if(free_, [&](const auto& f) { return f->width != now.width || f->height != now.height; });
      if (!free_.empty()) {
        picture = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!picture || !converter.exchange_planes(*picture)) picture = std::make_unique<I420Frame>(now);
    // The deleter keeps the recycler alive: a picture may outlive the run.
    return std::shared_ptr<const I420Frame>(picture.release(), [self = shared_from_this()](const I420Frame* f) {
      self->give_back(const_cast<I420Frame*>(f));
    });
  }

 private:
  // As many as a run holds at once: the slot's, the encoder's, the last one.
  static constexpr size_t kKept = 3;

  void give_back(I420Frame* f) {
    std::unique_ptr<I420Frame> picture(f);
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(picture));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<I420Frame>> free_;
};

struct StartedCapture {
  std::unique_ptr<platform::ScreenCapturer> capturer;
  uint64_t width = 0, height = 0;  // delivered size
};

Result<StartedCapture> start_capture(const CaptureRequest& req, const CaptureEnv& env) {
  platform::ScreenCaptureLayer& layer = env.inventory->layer();
  uint32_t fps = profile_capture_fps(req.monitor_video->profile_index.load());
  if (!layer.supported()) return Error(layer.unsupported_reason());

  std::vector<DisplayInfo> displays = env.inventory->cached();
  std::optional<DisplayInfo> entry;
  if (!(displays.empty() && req.monitor == 0)) {
    if (req.monitor >= displays.size())
      return make_error("requested display {} is outside the current display list", req.monitor);
    entry = displays[req.monitor];
  }
  std::optional<platform::MonitorTarget> target;
  for (const platform::MonitorTarget& t : layer.targets()) {
    if (!entry || t.handle == entry->native_handle) {
      target = t;
      break;
    }
  }
  if (!target) return make_error("requested display {} is no longer connected", req.monitor);

  auto built = layer.build(*target, platform::CaptureOptions{fps, req.output_class});
  if (!built) return make_error("capturer build: {}", built.error().message());
  StartedCapture started{std::move(*built)};
  if (auto s = started.capturer->start(); !s) return make_error("capturer start: {}", s.error().message());
  auto [w, h] = started.capturer->output_size();
  uint64_t ew = w & ~1u, eh = h & ~1u;
  auto [dw, dh] = budget_size(ew, eh, req.pixel_budget);
  if (dw != ew || dh != eh)
    LOG_INFO(kCaptureLog, "capture {}x{} → {}x{} ({}, budget {} px)", ew, eh, dw, dh, "box filter", req.pixel_budget);
  started.width = dw;
  started.height = dh;
  return started;
}

void capture_teardown(std::unique_ptr<platform::ScreenCapturer>& capturer, DisplayInventory& inventory) {
  try {
    capturer->stop();
  } catch (...) {
    LOG_WARN(kCaptureLog, "capturer stop panicked during teardown — ignored");
  }
  inventory.capture_ended();
  capturer.reset();
}

void start_failed(const CaptureRequest& req, const CaptureEnv& env, const std::string& line) {
  LOG_WARN(kCaptureLog, "{}", line);
  CapturePipelineState& p = *req.monitor_video;
  p.locked.store(false);
  LOG_WARN(kCaptureLog, "normal screen capture unavailable; secure fallback refused");
  p.capturing.store(false);
  req.size_tx->send(1280, 720);
  capture_retry_wait(*req.stop, p, *req.retry_delay_ms, "normal screen capture is unavailable", env.timings);
}

// Streams until stop, until the layer stops delivering, or until an
// unexpected failure; the capturer is then torn down.
void stream(const CaptureRequest& req, const CaptureEnv& env, StartedCapture& run) {
  CapturePipelineState& p = *req.monitor_video;
  FrameConverter converter;
  converter.resize(run.width, run.height);
  p.locked.store(false);
  LOG_INFO(kCaptureLog, "capturing display {} at {}x{} ({})", req.monitor, run.width, run.height, req.tier_name);
  p.capturing.store(false);
  req.size_tx->send(run.width, run.height);

  LocalCounters counters;
  bool warned_empty = false;
  auto recycler = std::make_shared<FrameRecycler>();
  std::shared_ptr<const I420Frame> last;
  try {
    while (!req.stop->load()) {
      platform::CapturedFrame frame;
      platform::NextFrame got = run.capturer->next_frame(Clock::now() + env.timings.frame_wait, frame);
      if (got == platform::NextFrame::TimedOut) continue;
      if (got == platform::NextFrame::Stopped) {
        LOG_ERROR(kCaptureLog, "capture error: {}", "recv frame: channel disconnected");
        break;
      }
      Clock::time_point t0 = Clock::now();
      bool bgra = frame.format == platform::PixelFormat::Bgra;
      if (bgra && (frame.width <= 0 || frame.height <= 0)) {
        // A frame without pixels is never converted nor published.
        if (!warned_empty) {
          LOG_WARN(kCaptureLog, "capture: dropped a frame of {}x{} pixels", frame.width, frame.height);
          warned_empty = true;
        }
        bgra = false;
      } else if (bgra) {
        uint64_t sw = uint64_t(frame.width) & ~1ULL, sh = uint64_t(frame.height) & ~1ULL;
        auto [dw, dh] = budget_size(sw, sh, req.pixel_budget);
        if (dw && dh && (dw != converter.planes().width || dh != converter.planes().height)) converter.resize(dw, dh);
        // A short frame leaves samples as they were: those of the last
        // published picture, not of the recycled planes.
        if (sw && frame.size / 4 / sw < sh && last && last->width == dw && last->height == dh) {
          I420Planes previous = *last;
          converter.exchange_planes(previous);
        }
        if (sw && sh && dw && dh) converter.convert(BgraFrame{frame.data, frame.size, frame.width, frame.height}, sw, sh);
      }
      uint64_t t = micros_since(t0);
      ++counters.taken;
      if (bgra) {
        ++counters.converted;
      } else {
        ++counters.errors;
      }
      counters.total_us = saturating_add(counters.total_us, t);
      counters.max_us = std::max(counters.max_us, t);
      counters.last_us = t;
      if (!bgra) {
        counters.flush(p, run.capturer.get());
        continue;
      }
      Clock::time_point c0 = Clock::now();
      std::shared_ptr<const I420Frame> published = recycler->take(converter);
      last = published;
      uint64_t copy_us = micros_since(c0);
      counters.total_us = saturating_add(counters.total_us, copy_us);
      counters.last_us = saturating_add(counters.last_us, copy_us);
      counters.max_us = std::max(counters.max_us, counters.last_us);
      req.retry_delay_ms->store(env.timings.retry_min_ms);
      counters.flush(p, run.capturer.get());
      publish_frame(*req.frame_slot, p, std::move(published));
      p.capturing.store(true);
    }
  } catch (const std::exception&) {
    LOG_ERROR(kCaptureLog, "capture panicked; secure screen confirmed={}", false);
  } catch (...) {
    LOG_ERROR(kCaptureLog, "capture panicked; secure screen confirmed={}", false);
  }
  counters.flush(p, run.capturer.get());
  capture_teardown(run.capturer, *env.inventory);
  p.capturing.store(false);
}

}  // namespace

uint32_t profile_capture_fps(uint8_t profile_index) {
  static constexpr uint32_t kFps[] = {30, 30, 30, 15};
  return kFps[profile_index < 4 ? profile_index : 0];
}

void publish_frame(FrameSlot& slot, CapturePipelineState& pipeline, std::shared_ptr<const I420Frame> frame) {
  pipeline.capture_frames.fetch_add(1);
  std::shared_ptr<const I420Frame> old;
  {
    std::lock_guard lock(slot.mu);
    if (slot.frame && slot.published_seq != slot.taken_seq) pipeline.capture_dropped.fetch_add(1);
    slot.published_seq += 1;
    old = std::exchange(slot.frame, std::move(frame));
    pipeline.last_frame_ms.store(std::max<uint64_t>(uptime_ms(), 1));
  }
  slot.published.notify_all();
}

void capture_retry_wait(const std::atomic<bool>& stop, CapturePipelineState& pipeline,
                        std::atomic<uint64_t>& retry_delay_ms, const char* reason, const CaptureTimings& timings) {
  uint64_t d = retry_delay_ms.load();
  uint64_t delay = std::clamp(d, timings.retry_min_ms, timings.retry_max_ms);
  while (!retry_delay_ms.compare_exchange_weak(d, std::min(2 * delay, timings.retry_max_ms))) {
    delay = std::clamp(d, timings.retry_min_ms, timings.retry_max_ms);
  }
  LOG_WARN(kCaptureLog, "capture retry in {} ms: {}", delay, reason);
  auto until = Clock::now() + std::chrono::milliseconds(delay);
  while (!stop.load()) {
    auto now = Clock::now();
    if (now >= until) {
      pipeline.reconfigure_epoch.fetch_add(1);
      return;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(timings.stop_slice, until - now));
  }
}

void capture_worker(CaptureRequest req, const CaptureEnv& env) {
  Result<StartedCapture> started = make_error("not started");
  try {
    started = start_capture(req, env);
  } catch (...) {
    start_failed(req, env, fmt::format("screen capture start panicked; secure screen confirmed={}", false));
    return;
  }
  if (!started) {
    start_failed(req, env,
                 fmt::format("screen capture start failed: {}; secure screen confirmed={}", started.error().message(), false));
    return;
  }
  env.inventory->capture_started();
  stream(req, env, *started);
  if (req.stop->load()) return;
  req.monitor_video->locked.store(false);
  capture_retry_wait(*req.stop, *req.monitor_video, *req.retry_delay_ms, "normal screen capture ended unexpectedly",
                     env.timings);
}

void capture_worker(CaptureRequest request) {
  CaptureEnv env{&display_inventory_state(), {}};
  capture_worker(std::move(request), env);
}

CaptureThread::~CaptureThread() {
  if (thread_.joinable()) thread_.detach();
}

CaptureThread start_capture_worker(CaptureRequest request, CaptureEnv env) {
  CaptureThread t;
  t.done_ = std::make_shared<std::atomic<bool>>(false);
  t.thread_ = std::thread([req = std::move(request), env, done = t.done_]() mutable {
    try {
      capture_worker(std::move(req), env);
    } catch (...) {
      // Nothing may escape the thread; the worker already logged what it knew.
    }
    done->store(true);
  });
  return t;
}

bool join_capture_worker(CaptureThread& t, const CaptureTimings& timings) {
  if (!t.thread_.joinable()) return true;
  auto until = Clock::now() + timings.join_timeout;
  while (!t.done_->load()) {
    if (Clock::now() >= until) {
      t.thread_.detach();
      return false;
    }
    std::this_thread::sleep_for(timings.join_poll);
  }
  t.thread_.join();
  return true;
}

}  // namespace kelvo::agent
