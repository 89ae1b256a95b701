#pragma once
// How the forwarders account for delivery in the monitor's record (totals
// since creation plus the controller's window) and in the session's own
// record, and how the controller takes a window's figures.

#include <cstdint>
#include <optional>

#include "agent/capture/monitor_video.h"
#include "agent/capture/session_stats.h"

namespace kelvo::agent {

enum class DeliveryEvent {
  Received,  // taken from the broadcast channel for delivery
  Sent,      // delivered completely
  Shed,      // dropped instead of sent (send queue too full)
  NoKey,     // a delta frame dropped while the viewer waits for a keyframe
};

// One frame: the monitor's total and window counter and the session's share.
void count_delivery(MonitorVideoState& state, SessionStats& session, DeliveryEvent event);

void add_bytes_written(MonitorVideoState& state, uint64_t bytes);  // window and total
void add_bytes_shed(MonitorVideoState& state, uint64_t bytes);     // window

// A reading of the send queue: raises the window's peak, lowers its floor,
// and becomes the bytes buffered now.
void note_send_queue(MonitorVideoState& state, uint64_t buffered);

// Keyframe delivery measurement, which turns the time a keyframe takes to
// leave the send queue into a burst rate. Start (unless one is pending):
// baseline = bytes written so far less what is still buffered.
void start_keyframe_measure(MonitorVideoState& state, uint64_t buffered, uint64_t now_us);
// After the keyframe's last chunk was written: the measurement completes
// once the bytes written total, less what is buffered, reaches this.
void set_keyframe_measure_target(MonitorVideoState& state);
// With a queue reading: when the target has drained, raises the burst peak
// rate to (target − baseline) × 8 × 10^6 / elapsed µs (at most 2^32 − 1;
// 0 with no bytes or no time) and ends the measurement. Returns the rate
// when it completed.
std::optional<uint32_t> complete_keyframe_measure(MonitorVideoState& state, uint64_t buffered, uint64_t now_us);

// A window's figures, each window counter swapped back to its start value.
struct DeliveryWindow {
  uint64_t queue_peak = 0;
  uint64_t queue_floor = 0;  // no reading reads as 0
  uint64_t bytes_written = 0;
  uint64_t bytes_shed = 0;
  uint64_t received = 0;
  uint64_t sent = 0;
  uint64_t shed = 0;
  uint64_t no_key = 0;
};
DeliveryWindow take_delivery_window(MonitorVideoState& state);

}  // namespace kelvo::agent
