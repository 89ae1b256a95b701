#pragma once
// The display-mode steps of the encode thread: fitting the host's mode to
// the viewer before a run, and putting the saved mode back afterwards.

#include <cstdint>

#include "agent/capture/encode_loop.h"
#include "agent/capture/video_tiers.h"

namespace kelvo::agent {

// Host matching, then the viewer's pre-connect size; run before a capture
// run starts. `budget` is the run's pixel budget (kNoPixelLimit: none).
void apply_display_modes(uint64_t monitor, MonitorVideoState& state, const VideoTier& tier, uint64_t budget,
                         const EncodeLoopEnv& env);

// Puts back a saved display size. False when the platform refused and the
// saved size was put back for another try.
bool restore_display_size(uint64_t monitor, MonitorVideoState& state, const EncodeLoopEnv& env);

}  // namespace kelvo::agent
