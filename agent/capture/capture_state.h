#pragma once
// What a capture run shares with its encode thread: the pipeline's capture
// fields (held by the monitor's video record), the latest-frame slot and the
// size report of one run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/capture/frame_convert.h"

namespace kelvo::agent {

// Immutable once published; shared between the slot and the encoder.
using I420Frame = I420Planes;

// The fields of a monitor's video record that the capture worker reads and
// writes. The record embeds one of these.
struct CapturePipelineState {
  std::atomic<uint8_t> profile_index{0};
  std::atomic<bool> capturing{false};
  std::atomic<bool> locked{false};
  std::atomic<uint64_t> reconfigure_epoch{0};
  std::atomic<uint64_t> capture_frames{0};
  std::atomic<uint64_t> capture_dropped{0};
  std::atomic<uint64_t> capture_callback_dropped{0};
  std::atomic<uint64_t> last_frame_ms{0};
  std::atomic<uint64_t> capture_received{0};
  std::atomic<uint64_t> conversion_frames{0};
  std::atomic<uint64_t> conversion_errors{0};
  std::atomic<uint64_t> conversion_total_us{0};
  std::atomic<uint64_t> conversion_max_us{0};
  std::atomic<uint64_t> conversion_last_us{0};
};

// The newest converted frame. The encoder takes it by copying the reference;
// the frame stays in the slot.
struct FrameSlot {
  std::mutex mu;
  std::shared_ptr<const I420Frame> frame;
  uint64_t published_seq = 0;
  uint64_t taken_seq = 0;
  // Signalled on every publication, so the encoder can start on a frame the
  // moment it is there.
  std::condition_variable published;

  // The frame when one was published since the last take, else nullptr.
  std::shared_ptr<const I420Frame> take_new() {
    std::lock_guard lock(mu);
    if (published_seq == taken_seq) return nullptr;
    taken_seq = published_seq;
    return frame;
  }
};

// The size one capture run reports, exactly once.
class CaptureSizeReport {
 public:
  void send(uint64_t width, uint64_t height) {
    {
      std::lock_guard lock(mu_);
      size_ = {width, height};
    }
    cv_.notify_all();
  }
  std::optional<std::pair<uint64_t, uint64_t>> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return size_.has_value(); });
    return size_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<uint64_t, uint64_t>> size_;
};

}  // namespace kelvo::agent
