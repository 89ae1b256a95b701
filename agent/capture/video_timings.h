#pragma once
// Time constants of the video pipeline's shared record, quality tiers and
// keyframe policy. Tests shorten them; the defaults are the product's.

#include <cstdint>

namespace kelvo::agent {

struct VideoTimings {
  // A viewer's REMB or loss report counts for this long.
  uint64_t feedback_fresh_ms = 3500;
  // Least time between two keyframes a viewer asked for.
  uint64_t keyframe_request_gap_ms = 4000;
  // A new run inherits the age of the last keyframe, up to this.
  uint64_t keyframe_inherited_age_max_ms = 60000;
  // The periodic schedule's floor: short for the first seconds after the
  // schedule (re)started, long afterwards.
  uint64_t keyframe_early_window_s = 2;
  uint64_t keyframe_early_floor_s = 6;
  uint64_t keyframe_late_floor_s = 15;
  // The periodic interval's ceiling with and without a carried bitrate.
  uint64_t keyframe_max_interval_carried_s = 300;
  uint64_t keyframe_max_interval_uncarried_s = 30;
};

}  // namespace kelvo::agent
