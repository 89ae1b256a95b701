#pragma once
// MonitorVideo: everything that belongs to the video of one monitor, shared
// by its encode thread, capture worker, the sessions' forwarders and
// control channels, and the health report. One record per monitor for the
// life of the process (see pipeline_registry.h); the counters keep
// counting across encode threads and capture runs.
//
// Fields are atomics read and written relaxed unless they sit under a lock
// of their own (Locked<>); none of those locks is taken while another is
// held. Lock order around the record: the encode-thread record's lock
// before the broadcast channel's lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/capture/capture_state.h"
#include "agent/capture/encoded_frame.h"
#include "common/broadcast.h"

namespace kelvo::agent {

inline constexpr size_t kFrameBroadcastCapacity = 64;
// The encoder cap of the software encoder: 1920 × 1080.
inline constexpr uint64_t kSoftwarePixelCap = 2'073'600;
inline constexpr uint64_t kNoPixelCap = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t kInitialBitrate = 2'500'000;
inline constexpr uint32_t kInitialFps = 30;

// A value under a lock of its own, held only for a copy or a few writes.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The capture size a viewer asked for before (or while) it watches.
// Pending: set for a session being admitted; Manual: set by the viewer's
// "setres"; None: nothing to apply. A run consumes it (back to None).
enum class ResolutionPhase : uint8_t { Pending = 0, Manual = 1, None = 2 };

struct RequestedResolution {
  uint64_t monitor = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  ResolutionPhase phase = ResolutionPhase::None;
};

struct DisplaySize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DisplaySize&) const = default;
};

struct HostMatchMode {
  uint64_t monitor = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const HostMatchMode&) const = default;
};

// One RTP viewer's receiver feedback. Times are uptime_ms, 0 = never.
struct RtpFeedback {
  uint32_t remb_bps = 0;
  uint64_t remb_at_ms = 0;
  uint64_t remb_seq = 0;
  uint8_t loss_q8 = 0;  // fraction lost, in 256ths
  uint64_t loss_at_ms = 0;
  uint64_t loss_seq = 0;
};

// The viewer's painted-rate report as the controller consumes it.
struct PaintReport {
  uint32_t has_sample = 0;  // 1 while not yet taken
  uint32_t fps = 0;
};

// Why frames of one analysis window did not reach a viewer.
enum class DeliveryOutcome : uint8_t { None = 0, Shed = 1, NoKey = 2, Blocked = 3, Dark = 4 };

std::string_view to_string(DeliveryOutcome outcome);

enum class EncoderBackend : uint8_t { None = 0, MediaFoundation = 1, OpenH264 = 2 };

// The shared state record. The capture worker's fields (profile_index,
// capturing, locked, reconfigure_epoch and the capture counters) come from
// CapturePipelineState, so the worker can hold the record as that.
struct MonitorVideoState : CapturePipelineState {
  MonitorVideoState(uint64_t pixel_cap_value, bool host_match_value)
      : pixel_cap(pixel_cap_value), host_match(host_match_value) {}

  // Viewer requests and display modes.
  Locked<RequestedResolution> requested_resolution;  // the main lock
  Locked<std::optional<HostMatchMode>> host_match_applied;
  Locked<std::optional<DisplaySize>> saved_display_size;  // to restore
  Locked<std::optional<DisplaySize>> baseline_size;
  Locked<std::string> quality_mode{std::string("auto")};
  std::atomic<bool> prefer_sharpness{false};

  // Pipeline.
  const uint64_t pixel_cap;  // largest frame the encoder takes; kNoPixelCap = none
  std::atomic<bool> host_match;
  std::atomic<uint64_t> capture_pixel_limit{0};  // 0 = none
  std::atomic<bool> restore_requested{false};
  std::atomic<uint64_t> restore_epoch{0};
  std::atomic<uint64_t> restore_acked_epoch{0};

  // Tier and profile.
  std::atomic<uint64_t> tier{1};
  std::atomic<uint64_t> tier_floor{0};
  std::atomic<uint64_t> tier_ceiling{3};
  std::atomic<uint64_t> tier_floor_relief{0};  // steps the controller lowers the floor by
  std::atomic<uint64_t> tier_hold{0};
  std::atomic<uint64_t> pick_grace{0};
  std::atomic<bool> native_reached{false};
  std::atomic<bool> profile_auto{true};
  std::atomic<uint8_t> profile_flag{0};

  // Rate state.
  std::atomic<uint32_t> encoder_bitrate_bps{kInitialBitrate};  // the bitrate target
  std::atomic<uint32_t> encoder_fps{kInitialFps};              // the frame-rate target
  std::atomic<uint32_t> target_bitrate{0};  // carried rate belief ("carryBps"), 0 = unknown
  std::atomic<uint32_t> clean_bitrate{0};   // last loss-free rate ("cleanBps")
  std::atomic<uint32_t> refused_at_bps{0};
  std::atomic<uint64_t> refused_age{0};
  std::atomic<uint32_t> rtt_ms{0};
  Locked<std::deque<uint32_t>> queue_delay_samples;  // at most 30, milliseconds
  std::atomic<uint64_t> bad_windows{0};
  std::atomic<uint64_t> dark_windows{0};
  std::atomic<uint64_t> starving_shed{0};
  std::atomic<uint64_t> starving_no_key{0};
  std::atomic<uint64_t> starving_blocked{0};

  // Receiver feedback, keyed by full session id.
  Locked<std::unordered_map<std::string, RtpFeedback>> rtp_feedback;
  std::atomic<uint64_t> rtp_consumers{0};
  std::atomic<uint64_t> remb_counter{0};
  std::atomic<uint64_t> loss_counter{0};
  std::atomic<uint64_t> last_remb_seq{0};
  std::atomic<uint64_t> last_loss_seq{0};

  // Viewer reports.
  std::atomic<uint64_t> viewer_area{0};  // pixels, 0 = unknown
  std::atomic<uint32_t> viewer_painted_fps{0};
  Locked<PaintReport> paint_report;
  std::atomic<uint64_t> paint_report_at_ms{0};
  std::atomic<uint32_t> viewer_paint_age_ms{0};
  std::atomic<uint32_t> viewer_stall_count{0};  // consecutive reports that painted nothing

  // Delivery: totals since creation, and the controller's window.
  std::atomic<uint64_t> delivery_received{0};
  std::atomic<uint64_t> delivery_sent{0};
  std::atomic<uint64_t> delivery_shed{0};
  std::atomic<uint64_t> delivery_no_key{0};
  std::atomic<uint64_t> window_received{0};
  std::atomic<uint64_t> window_sent{0};
  std::atomic<uint64_t> window_shed{0};
  std::atomic<uint64_t> window_no_key{0};
  std::atomic<uint64_t> window_bytes_written{0};
  std::atomic<uint64_t> bytes_written_total{0};
  std::atomic<uint64_t> window_bytes_shed{0};
  std::atomic<uint64_t> window_queue_peak{0};
  std::atomic<uint64_t> window_queue_floor{std::numeric_limits<uint64_t>::max()};
  std::atomic<uint64_t> sctp_buffered_bytes{0};  // bytes buffered now
  std::atomic<uint64_t> dc_forwarders_attached{0};
  std::atomic<uint64_t> dc_forwarders_flowing{0};
  std::atomic<uint32_t> burst_peak_bps{0};
  // Keyframe delivery measurement: start in µs since the media clock
  // origin (0 = none), delivered-bytes baseline, target in bytes written
  // (0 = not yet known).
  std::atomic<uint64_t> keyframe_measure_start_us{0};
  std::atomic<uint64_t> keyframe_measure_baseline{0};
  std::atomic<uint64_t> keyframe_measure_target{0};

  // Encoding, written by the encode thread.
  std::atomic<uint64_t> encode_attempts{0};
  std::atomic<uint64_t> encode_frames{0};
  std::atomic<uint64_t> encode_empty{0};
  std::atomic<uint64_t> encode_errors{0};
  std::atomic<uint64_t> encode_bytes{0};
  std::atomic<uint64_t> encode_keyframes{0};
  std::atomic<uint64_t> encode_total_us{0};
  std::atomic<uint64_t> encode_max_us{0};
  std::atomic<uint64_t> encode_last_us{0};
  std::atomic<uint8_t> encoder_backend{0};  // EncoderBackend
  std::atomic<uint32_t> encoded_width{0};
  std::atomic<uint32_t> encoded_height{0};
  std::atomic<uint64_t> keyframe_size_estimate{0};  // bytes, 0 = none yet
  std::atomic<uint64_t> last_keyframe_at_ms{0};     // uptime_ms, 0 = never
};

// Guards the handshake that keeps at most one encode thread per monitor.
// The token names the thread that owns the pipeline; it is never 0.
struct EncodeThreadRecord {
  std::mutex mu;
  uint64_t token = 0;
  bool running = false;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The record of one monitor (its "pipeline handle").
struct MonitorVideo {
  MonitorVideo(uint64_t pixel_cap, bool host_match);

  // Every encoded access unit; forwarders subscribe. The record keeps this
  // sender, so the channel stays open for the life of the process.
  BroadcastSender<EncodedFrame> frames_tx;
  // Keyframe requests, taken by the encode thread by swapping in false:
  // connect_keyframe - a viewer or RTP path joined (reason "join");
  // rtcp_keyframe - picture loss or full intra request (reason "requested");
  // keyframe_request - the viewer's "keyreq" (waits out the request gap);
  // stall_refresh - the viewer paints nothing (honoured at once).
  SharedFlag connect_keyframe;
  SharedFlag rtcp_keyframe;
  SharedFlag keyframe_request;
  SharedFlag stall_refresh;
  std::shared_ptr<MonitorVideoState> state;
  EncodeThreadRecord encode_thread;

  // Viewers subscribed right now (read under the channel's lock).
  size_t receiver_count() const { return frames_tx.receiver_count(); }
};

using MonitorPipeline = MonitorVideo;

// Adds one to the starvation total of the outcome (Shed, NoKey, Blocked).
void count_starving_window(MonitorVideoState& state, DeliveryOutcome outcome);

// The viewer's paint report: stamps its time (now, at least 1) and, under
// the report's lock, marks a fresh sample holding viewer_painted_fps.
void note_paint_report(MonitorVideoState& state, uint64_t now_ms);
inline void record_viewer_paint(MonitorVideoState& state, uint64_t now_ms) { note_paint_report(state, now_ms); }

// (fresh, painted) of the last report; clears fresh.
std::pair<uint32_t, uint32_t> take_paint_report(MonitorVideoState& state);

}  // namespace kelvo::agent

template <>
struct fmt::formatter<kelvo::agent::DeliveryOutcome> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(kelvo::agent::DeliveryOutcome outcome, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kelvo::agent::to_string(outcome), ctx);
  }
};
