#pragma once
// The bitrate, frame-rate and tier controller of one monitor.
//
// Entry point for the encode thread, once per measurement window:
//
//   ControllerWindowResult controller_window(MonitorVideoState& state, ControllerLoop& loop,
//                                            const WindowInputs& inputs);
//
// It takes the window's counters from the record (swapping them back),
// the viewers' feedback and paint report, runs the RTP form (while an RTP
// session is registered) or the data-channel form (dc_rate_controller.h),
// and writes the new targets into the record: encoder_bitrate_bps,
// encoder_fps, tier and the controller's own bookkeeping. The caller then
// runs pick_video_tier and applies bitrate, frame rate and tier.
//
// `ControllerLoop` is the encode thread's own memory across windows (the
// good-window counter and the buffered amount at the last window's end):
// create it when the thread starts and keep it for the thread's life.
//
// The decisions themselves are pure functions of a copy of the record's
// fields (`RateFields`) and the window's figures (`WindowMeasurements`):
// measure_window, rtp_rate_controller, dc_rate_controller.

#include <cstdint>
#include <deque>
#include <optional>

#include "agent/capture/monitor_video.h"
#include "agent/capture/rtp_feedback.h"

namespace kelvo::agent {

inline constexpr uint32_t kFloorBitrate = 150'000;
inline constexpr uint32_t kBitrateStep = 750'000;

// What the encode loop knows about the window that just ended.
struct WindowInputs {
  uint64_t elapsed_ms = 0;     // since the window began
  uint32_t encoder_fps = 0;    // the encoder's frame rate
  double encode_ms_avg = 0;    // the encode-time average
  uint64_t keyframes = 0;      // keyframes the run produced in the window
  uint64_t run_tier = 0;       // the effective tier the run was built for
  uint64_t now_ms = 0;         // uptime_ms at the window's end
};

// Kept by the encode thread across windows and runs.
struct ControllerLoop {
  uint32_t good_windows = 0;
  uint64_t buffered_at_window_end = 0;
};

// A copy of the record's controller fields. The controller changes the
// copy; the glue writes back what changed.
struct RateFields {
  uint32_t bitrate = kInitialBitrate;
  uint32_t fps = kInitialFps;
  uint64_t tier = 1, tier_floor = 0, tier_ceiling = 3;
  uint64_t floor_relax = 0, tier_hold = 0, pick_grace = 0;
  bool native_reached = false;
  uint8_t profile_index = 0, profile_flag = 0;
  uint32_t carry_bps = 0, clean_bps = 0, refused_at_bps = 0;
  uint64_t refused_age = 0;
  uint32_t rtt_ms = 0;
  uint64_t bad_windows = 0, dark_windows = 0;
  uint64_t starve_shed = 0, starve_no_key = 0, starve_blocked = 0;
  uint64_t last_remb_seq = 0, last_loss_seq = 0;
  // Read only here.
  uint64_t idr_size = 0, last_keyframe_ms = 0, report_time_ms = 0;
  uint32_t paint_age_ms = 0;
  uint64_t dc_attached = 0, dc_flowing = 0;

  bool operator==(const RateFields&) const = default;
};

RateFields load_rate_fields(const MonitorVideoState& state);
// Writes each field that differs from `before`, and only while the record
// still holds the value read at the window's start: a quality pick or a
// controller reset that lands during the window wins over this window.
void store_rate_fields(MonitorVideoState& state, const RateFields& before, const RateFields& after);

// The raw figures taken from the record for one window.
struct WindowCounters {
  uint64_t queue_peak = 0, queue_floor = 0;
  uint64_t bytes_written = 0, bytes_shed = 0;
  uint64_t received = 0, sent = 0, shed = 0, no_key = 0;
  // The engine's buffered amount of the "video" channel: bytes queued and
  // not yet acknowledged by the viewer, so written − Δbuffered is what the
  // link acknowledged.
  uint64_t buffered_now = 0;
};

struct WindowMeasurements {
  uint64_t peak = 0, floor = 0;
  bool overloaded = false;
  double secs = 0.001;
  uint64_t offered = 0, acked = 0;  // bit/s
  bool queue_grew = false;
  uint64_t sent = 0, shed = 0, received = 0, no_key = 0;
  uint32_t wire_fps = 0;
  uint64_t now_ms = 0, since_keyframe_ms = 0;
  uint64_t keyframes = 0;
  uint64_t tier = 0;  // the run's tier
  uint64_t effective_floor = 0;
  bool grace = false;
};

// The measurements common to both forms. Updates the loop's buffered
// amount, clears the floor relax once the tier is back at the floor and
// counts the pick grace down.
WindowMeasurements measure_window(const WindowInputs& in, const WindowCounters& counters, RateFields& f,
                                  ControllerLoop& loop);

// The RTP form, from the viewers' feedback snapshot at the window's end.
void rtp_rate_controller(RateFields& f, ControllerLoop& loop, const WindowMeasurements& m,
                         const FeedbackSnapshot& feedback, uint64_t rtp_consumers);

enum class ControllerForm { Rtp, DataChannel };

struct ControllerWindowResult {
  ControllerForm form = ControllerForm::DataChannel;
  uint32_t bitrate = 0;
  uint32_t fps = 0;
  uint64_t tier = 0;
};

ControllerWindowResult controller_window(MonitorVideoState& state, ControllerLoop& loop, const WindowInputs& inputs);

}  // namespace kelvo::agent
