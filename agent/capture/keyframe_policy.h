#pragma once
// When the encode thread forces a keyframe, and why. The encoders run
// without an intra period, so every keyframe comes from here: "join" (a
// viewer or RTP path joined, and the first frame of every run),
// "requested" (the viewer lost pictures, or paints nothing) and "periodic".
// The schedule and the least gap between requested keyframes follow the
// measured keyframe size and the carried bitrate, so keyframes take about
// 12 % of the link.
//
// Pure logic: the caller passes the time (uptime_ms) and the encoder's
// figures; one policy lives for one pipeline run.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/capture/monitor_video.h"
#include "agent/capture/video_timings.h"

namespace kelvo::agent {

enum class KeyframeReason { Join, Requested, Periodic };

std::string_view to_string(KeyframeReason reason);  // "join", "requested", "periodic"

// The shared flags and counters the decision reads and clears.
struct KeyframeSignals {
  std::atomic<bool>& connect;         // a viewer joined: at once
  std::atomic<bool>& rtcp;            // picture loss: waits out the request gap
  std::atomic<bool>& viewer_request;  // the viewer's "keyreq": treated as picture loss
  std::atomic<bool>& stall_refresh;   // the viewer paints nothing: at once
  std::atomic<uint32_t>& zero_paint;  // consecutive reports that painted nothing
  std::atomic<uint32_t>& carried_bps;  // the carried rate belief, 0 = unknown
};

KeyframeSignals keyframe_signals(MonitorVideo& video);

struct KeyframeSchedule {
  uint64_t idr_bytes = 0;  // measured, or estimated from the picture size
  bool measured = false;
  uint64_t floor_s = 0;
  uint64_t interval_s = 0;
  uint64_t interval_frames = 1;
  uint64_t request_gap_ms = 0;
  uint32_t carried_bps = 0;
};

struct KeyframeDecision {
  std::optional<KeyframeReason> reason;  // set: force a keyframe now
  KeyframeSchedule schedule;
  uint64_t since_last_ms = 0;  // up to this decision
};

class KeyframePolicy {
 public:
  // last_keyframe_at_ms: the record's last keyframe time (0 = never). The
  // run inherits its age, up to a minute.
  KeyframePolicy(uint64_t now_ms, uint64_t last_keyframe_at_ms, const VideoTimings& timings = {});

  // Once per frame-loop iteration, before the picture is encoded.
  // frame_counter: access units submitted in this run; fps and bitrate:
  // the encoder's; width and height: the encoder's picture size.
  KeyframeDecision decide(const KeyframeSignals& signals, uint64_t now_ms, uint64_t frame_counter, uint32_t fps,
                          uint32_t bitrate, uint64_t width, uint64_t height);

  // The encoder produced a keyframe of this many bytes; returns the run's
  // updated size estimate (for the record's keyframe_size_estimate).
  uint64_t note_keyframe_output(uint64_t length);

  KeyframeSchedule schedule(uint64_t now_ms, uint32_t fps, uint32_t bitrate, uint32_t carried, uint64_t width,
                            uint64_t height) const;

 private:
  uint64_t elapsed_since(int64_t instant, uint64_t now_ms) const;

  VideoTimings timings_;
  uint64_t idr_bytes_ = 0;  // this run's measurement, 0 = none yet
  int64_t last_keyframe_ms_;  // may lie before the clock origin
  int64_t schedule_ref_ms_;
};

// Estimated keyframe size of a picture: pixels × cost / 1000.
uint64_t estimated_idr_bytes(uint64_t width, uint64_t height);

// "keyframe [join] at frame 0 (60.0s since last; schedule: ...)".
std::string keyframe_log_line(const KeyframeDecision& decision, uint64_t frame_counter);

}  // namespace kelvo::agent
