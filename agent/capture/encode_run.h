#pragma once
// One pipeline run of the encode thread: capture worker and encoder built
// for the current tier and viewers, then the frame loop until the viewers,
// the tier or the pipeline generation change.

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/capture/encode_loop.h"
#include "agent/capture/rate_controller.h"
#include "agent/capture/video_tiers.h"

namespace kelvo::agent {

// Kept by the thread across runs.
struct EncodeThreadState {
  // Shared with every capture worker, so capture and encoder retries back
  // off together.
  std::shared_ptr<std::atomic<uint64_t>> retry_delay_ms;
  uint64_t token = 0;  // this thread's, for retire_encode_thread
  ControllerLoop controller;  // the good-window count lives across runs
};

enum class RunEnd { NextPass, Retire };

// Largest picture (in pixels) a run captures and encodes: the tier's, the
// viewer's area and a requested size narrow it, and the encoder's pixel cap
// always bounds it (a requested size larger than the cap is fitted within).
uint64_t pixel_budget(const MonitorVideoState& state, const VideoTier& tier);

RunEnd run_pipeline(uint64_t monitor, MonitorVideo& video, const BroadcastSender<EncodedFrame>& sender,
                    EncodeThreadState& thread_state, const EncodeLoopEnv& env);

}  // namespace kelvo::agent
