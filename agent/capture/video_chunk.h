#pragma once
// VideoChunk: one binary message of the "video" data channel.
//
//   offset 0  flags: bit 7 always set, bit 1 last chunk of the frame,
//             bit 0 keyframe, other bits 0
//   offset 1  frame number, u16 big-endian
//   offset 3  chunk index, u16 big-endian (0 for the frame's first chunk)
//   offset 5  up to 16,000 bytes of the access unit: bytes
//             [index × 16,000, min((index + 1) × 16,000, L))
//
// A frame of L bytes is max(1, ⌈L / 16,000⌉) chunks; an empty frame is one
// 5-byte chunk with the last bit set. The channel is unordered and
// partially reliable, so the reassembler accepts chunks in any order and
// forgets frames that never complete.
//
// Entry points: video_chunk_count, build_video_chunk (one chunk, as the
// forwarder sends them between pacer waits), chunk_video_frame (all of a
// frame), parse_video_chunk, VideoChunkReassembler.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace kelvo::agent {

inline constexpr size_t kVideoChunkHeaderBytes = 5;
inline constexpr size_t kVideoChunkDataBytes = 16'000;
inline constexpr size_t kVideoChunkMaxBytes = kVideoChunkHeaderBytes + kVideoChunkDataBytes;
inline constexpr uint8_t kChunkFlagMarker = 0x80;
inline constexpr uint8_t kChunkFlagLast = 0x02;
inline constexpr uint8_t kChunkFlagKeyframe = 0x01;

size_t video_chunk_count(size_t frame_bytes);

// Chunk `index` of the frame (index < video_chunk_count(frame.size())).
std::vector<uint8_t> build_video_chunk(std::span<const uint8_t> frame, bool keyframe, uint16_t frame_number,
                                       uint16_t index);

std::vector<std::vector<uint8_t>> chunk_video_frame(std::span<const uint8_t> frame, bool keyframe,
                                                    uint16_t frame_number);

struct VideoChunkView {
  bool keyframe = false;
  bool last = false;
  uint16_t frame_number = 0;
  uint16_t chunk_index = 0;
  std::span<const uint8_t> data;
};

// Rejects a message shorter than 5 bytes, without the marker bit, with
// unknown flag bits, or with more than 16,000 data bytes.
Result<VideoChunkView> parse_video_chunk(std::span<const uint8_t> message);

struct ReassembledFrame {
  uint16_t frame_number = 0;
  bool keyframe = false;
  std::vector<uint8_t> data;
};

// Puts frames back together from chunks in any order. A frame completes
// when its last chunk and every chunk before it arrived; frames left
// incomplete are dropped once more than `max_pending` frames are open.
class VideoChunkReassembler {
 public:
  explicit VideoChunkReassembler(size_t max_pending = 8, uint16_t max_chunks_per_frame = 4096)
      : max_pending_(max_pending), max_chunks_(max_chunks_per_frame) {}

  // A completed frame, nothing (more chunks needed), or an error for a
  // malformed chunk or one that contradicts its frame's other chunks.
  Result<std::optional<ReassembledFrame>> add(std::span<const uint8_t> message);

  size_t pending() const { return frames_.size(); }
  uint64_t dropped_frames() const { return dropped_; }

 private:
  struct Partial {
    bool keyframe = false;
    std::optional<uint16_t> count;  // known once the last chunk arrived
    std::map<uint16_t, std::vector<uint8_t>> chunks;
    uint64_t opened = 0;
  };
  size_t max_pending_;
  uint16_t max_chunks_;
  uint64_t opened_ = 0;
  uint64_t dropped_ = 0;
  std::map<uint16_t, Partial> frames_;
};

}  // namespace kelvo::agent
