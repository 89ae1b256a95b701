#pragma once
// The capture worker: one thread per pipeline build of a monitor. It finds
// the monitor in the display inventory, captures it, converts every frame
// to I420 within the pixel budget, publishes the newest one, and on failure
// reports the 1280x720 fallback size, waits with back-off and ends, so the
// encode thread rebuilds the pipeline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "agent/capture/capture_state.h"
#include "agent/capture/display_inventory.h"

namespace kelvo::agent {

struct CaptureTimings {
  std::chrono::milliseconds frame_wait{50};
  std::chrono::milliseconds stop_slice{50};
  uint64_t retry_min_ms = 500;
  uint64_t retry_max_ms = 8000;
  std::chrono::milliseconds join_timeout{2000};
  std::chrono::milliseconds join_poll{10};
  // How long the encode thread waits for a run's size report.
  std::chrono::milliseconds size_wait{5000};
};

// Frame rates of the quality profiles ("balanced", "crisp-text",
// "smooth-motion", "data-saver"); an index of 4 or more counts as 0.
uint32_t profile_capture_fps(uint8_t profile_index);

struct CaptureRequest {
  std::shared_ptr<CaptureSizeReport> size_tx;
  std::shared_ptr<CapturePipelineState> monitor_video;
  std::string tier_name;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> retry_delay_ms;
  std::shared_ptr<FrameSlot> frame_slot;
  uint64_t pixel_budget = kNoPixelBudget;
  uint64_t monitor = 0;
  uint8_t output_class = 1;
};

// Where the worker finds its monitors. The inventory (and its layer) must
// outlive every worker, also one left running detached.
struct CaptureEnv {
  DisplayInventory* inventory = nullptr;
  CaptureTimings timings;
};

// The body of the capture thread.
void capture_worker(CaptureRequest request, const CaptureEnv& env);
void capture_worker(CaptureRequest request);  // this machine's inventory

void publish_frame(FrameSlot& slot, CapturePipelineState& pipeline, std::shared_ptr<const I420Frame> frame);

void capture_retry_wait(const std::atomic<bool>& stop, CapturePipelineState& pipeline,
                        std::atomic<uint64_t>& retry_delay_ms, const char* reason, const CaptureTimings& timings = {});

// A running capture thread.
class CaptureThread {
 public:
  CaptureThread() = default;
  CaptureThread(CaptureThread&&) = default;
  CaptureThread& operator=(CaptureThread&&) = default;
  // A thread still owned here is given up (left to finish on its own).
  ~CaptureThread();

  bool joinable() const { return thread_.joinable(); }

 private:
  friend CaptureThread start_capture_worker(CaptureRequest, CaptureEnv);
  friend bool join_capture_worker(CaptureThread&, const CaptureTimings&);
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

CaptureThread start_capture_worker(CaptureRequest request, CaptureEnv env);

// After `stop` was set: waits up to the join timeout for the thread to end.
// True when it ended (and was joined); false when it is still stuck, in
// which case it runs on detached.
bool join_capture_worker(CaptureThread& thread, const CaptureTimings& timings = {});

}  // namespace kelvo::agent
