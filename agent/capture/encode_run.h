#pragma once
// One pipeline run of the encode thread: capture worker and encoder built
// for the current tier and viewers, then the frame loop until the viewers,
// the tier or the pipeline generation change.

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/capture/encode_loop.h"
#include "agent/capture/rate_controller.h"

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

RunEnd run_pipeline(uint64_t monitor, MonitorVideo& video, const BroadcastSender<EncodedFrame>& sender,
                    EncodeThreadState& thread_state, const EncodeLoopEnv& env);

}  // namespace kelvo::agent
