#pragma once
// Puts access units back together from the "video" data channel's chunk
// messages: flags (bit 7 always set, bit 1 last chunk, bit 0 keyframe),
// u16 frame number, u16 chunk index (both big-endian), then up to 16,000
// bytes of the frame.
//
// The channel is unordered and partially reliable, so chunks come in any
// order and some never come. Frames go to the decoder in frame-number order
// only: a frame that cannot complete in time is given up, and delta frames
// after it wait for the next keyframe, so the decoder never sees a broken
// reference chain.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvo::viewer {

class ChunkAssembler {
 public:
  struct Frame {
    uint16_t number = 0;
    bool keyframe = false;
    std::vector<uint8_t> data;
  };

  static constexpr size_t kHeaderBytes = 5;
  static constexpr size_t kMaxDataBytes = 16000;

  // `max_pending`: frames newer than the last delivered one that may wait
  // for missing chunks before the oldest of them is given up.
  explicit ChunkAssembler(size_t max_pending = 8) : max_pending_(max_pending) {}

  // Adds one message; frames now deliverable are appended to `ready` in
  // order. Returns an error text for a malformed message (which is dropped).
  std::optional<std::string> add(std::span<const uint8_t> message, std::vector<Frame>& ready);

  uint64_t given_up() const { return given_up_; }

 private:
  struct Partial {
    uint64_t arrival = 0;  // order of the frame's first chunk
    bool keyframe = false;
    std::optional<uint16_t> last_index;
    std::map<uint16_t, std::vector<uint8_t>> chunks;
    bool complete() const { return last_index && chunks.size() == size_t(*last_index) + 1; }
  };
  void deliver(std::vector<Frame>& ready);
  Frame take(uint16_t number);

  size_t max_pending_;
  std::map<uint16_t, Partial> frames_;  // by frame number
  bool synced_ = false;
  bool delivered_any_ = false;
  uint16_t last_ = 0;  // the last frame delivered or given up
  uint64_t arrivals_ = 0;
  uint64_t given_up_ = 0;
};

}  // namespace kelvo::viewer
