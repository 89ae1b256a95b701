#pragma once
// The encode thread of one monitor: owns the capture worker and the H.264
// encoder while viewers are subscribed, paces frames to the frame-rate
// target, decides keyframes, publishes each access unit on the monitor's
// broadcast channel, runs the rate controller once per window, and retires
// (after restoring any display mode it changed) when the viewers are gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agent/capture/capture.h"
#include "agent/capture/display_inventory.h"
#include "agent/capture/monitor_video.h"

namespace kelvo::agent {

struct EncodeLoopTimings {
  std::chrono::milliseconds size_wait{5000};          // capture worker's first report
  std::chrono::milliseconds test_pattern_after{3000};  // no picture yet: send the test pattern
  std::chrono::milliseconds worker_join{2000};
  std::chrono::milliseconds restore_retry{1000};
  // A restore the platform keeps refusing counts as done after this many
  // tries, so a lost mode change never holds the thread for ever.
  uint32_t restore_attempts = 5;
  uint64_t retry_min_ms = 500;
  uint64_t retry_max_ms = 8000;
  uint64_t window_min_ms = 1000;
  uint64_t window_max_ms = 5000;
  // Recurring encode errors: the first of each kind is logged, then one line per period.
  std::chrono::milliseconds error_log_period{60000};
};

// What the loop hands the rate controller at the end of a window.
struct ControllerWindowFacts {
  uint64_t window_ms = 0;
  uint64_t keyframes = 0;  // keyframes produced in the window
  double encode_ms_avg = 0;
  uint32_t encoder_bitrate = 0;
  uint32_t encoder_fps = 0;
};

// One controller window: reads the record's window counters and writes the
// new bitrate/frame-rate targets into it. Empty: the process's rate
// controller (controller_window).
using ControllerWindow = std::function<void(MonitorVideo& video, const ControllerWindowFacts& facts)>;

struct EncodeLoopEnv {
  EncodeLoopTimings timings;
  ControllerWindow controller;
  // Display mode access; empty means this machine's.
  std::function<bool(uint64_t monitor, uint32_t width, uint32_t height)> set_resolution;
  std::function<std::optional<RectF>(uint64_t monitor)> monitor_rect;
  CaptureEnv capture;  // inventory nullptr: this machine's
};

// The environment every encode thread started from now on uses (tests
// shorten the timings or plug in a controller).
void set_encode_loop_env(EncodeLoopEnv env);
EncodeLoopEnv encode_loop_env();

// The thread body: returns when the thread retires.
void video_encode_loop(uint64_t monitor, std::shared_ptr<MonitorVideo> video, uint64_t token);
void video_encode_loop(uint64_t monitor, std::shared_ptr<MonitorVideo> video, uint64_t token,
                       const EncodeLoopEnv& env);

// clamp(4 × RTT, min, max) milliseconds.
uint64_t controller_window_ms(uint32_t rtt_ms, const EncodeLoopTimings& timings = {});

// The tier a run is built for: the tier clamped into [floor − relief, ceiling].
uint64_t effective_tier(const MonitorVideoState& state);

// The software encoder is rebuilt for a new frame rate or a bitrate change
// of 20 % or more.
bool software_rebuild_wanted(uint32_t encoder_bitrate, uint32_t encoder_fps, uint32_t target_bitrate,
                             uint32_t target_fps);

// Frame n of the moving test pattern, drawn into a picture whose planes
// already have the picture's size.
void draw_test_pattern(I420Frame& picture, uint64_t n);

}  // namespace kelvo::agent
