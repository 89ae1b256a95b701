#pragma once
// The data-channel form of the rate controller: with no receiver
// estimate, it keeps its own belief of what the link carries (carry_bps),
// measures the send queue's delay, compares what reached the wire with
// what the viewer painted, and cuts or raises bitrate, frame rate and tier.
//
// Entry point (called by controller_window while no RTP session is
// registered; pure apart from its log lines):
//
//   void dc_rate_controller(RateFields& f, ControllerLoop& loop, const WindowMeasurements& m,
//                           const DcWindowInputs& in);

#include <cstdint>
#include <deque>
#include <optional>

#include "agent/capture/rate_controller.h"

namespace kelvo::agent {

struct DcWindowInputs {
  bool paint_fresh = false;
  uint32_t painted = 0;        // frames per second the viewer painted
  uint32_t burst_peak_bps = 0;  // swapped out of the record for this window
  // The queue-delay ring (at most 30 samples); a new sample is pushed here.
  std::deque<uint32_t>* rtt_ring = nullptr;
};

struct DcWindowOutput {
  std::optional<uint32_t> rtt_sample;  // pushed into the ring this window
  DeliveryOutcome cause = DeliveryOutcome::None;
  bool starving = false;
  bool congested = false;
};

inline constexpr size_t kRttRingSize = 30;
inline constexpr uint32_t kRttCapMs = 1200;

// Pushes a sample (dropping the oldest beyond 30); the new RTT estimate is
// the ring's smallest sample, at most 1200 ms.
uint32_t push_rtt_sample(std::deque<uint32_t>& ring, uint32_t sample);

DcWindowOutput dc_rate_controller(RateFields& f, ControllerLoop& loop, const WindowMeasurements& m,
                                  const DcWindowInputs& in);

}  // namespace kelvo::agent
