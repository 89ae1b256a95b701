#include "agent/capture/video_chunk.h"

#include <algorithm>

namespace kelvo::agent {

size_t video_chunk_count(size_t frame_bytes) {
  return std::max<size_t>(1, (frame_bytes + kVideoChunkDataBytes - 1) / kVideoChunkDataBytes);
}

std::vector<uint8_t> build_video_chunk(std::span<const uint8_t> frame, bool keyframe, uint16_t frame_number,
                                       uint16_t index) {
  size_t begin = std::min(frame.size(), size_t(index) * kVideoChunkDataBytes);
  size_t end = std::min(frame.size(), begin + kVideoChunkDataBytes);
  bool last = size_t(index) + 1 >= video_chunk_count(frame.size());
  std::vector<uint8_t> out;
  out.reserve(kVideoChunkHeaderBytes + (end - begin));
  out.push_back(uint8_t(kChunkFlagMarker | (last ? kChunkFlagLast : 0) | (keyframe ? kChunkFlagKeyframe : 0)));
  out.push_back(uint8_t(frame_number >> 8));
  out.push_back(uint8_t(frame_number));
  out.push_back(uint8_t(index >> 8));
  out.push_back(uint8_t(index));
  out.insert(out.end(), frame.begin() + begin, frame.begin() + end);
  return out;
}

std::vector<std::vector<uint8_t>> chunk_video_frame(std::span<const uint8_t> frame, bool keyframe,
                                                    uint16_t frame_number) {
  std::vector<std::vector<uint8_t>> chunks;
  size_t n = video_chunk_count(frame.size());
  chunks.reserve(n);
  for (size_t i = 0; i < n; ++i) chunks.push_back(build_video_chunk(frame, keyframe, frame_number, uint16_t(i)));
  return chunks;
}

Result<VideoChunkView> parse_video_chunk(std::span<const uint8_t> message) {
  if (message.size() < kVideoChunkHeaderBytes) return make_error("video chunk of {} bytes is too short", message.size());
  if (message.size() > kVideoChunkMaxBytes) return make_error("video chunk of {} bytes is too long", message.size());
  uint8_t flags = message[0];
  if ((flags & kChunkFlagMarker) == 0) return make_error("video chunk without its marker bit (flags {:#04x})", flags);
  if ((flags & ~(kChunkFlagMarker | kChunkFlagLast | kChunkFlagKeyframe)) != 0) {
    return make_error("video chunk with unknown flags {:#04x}", flags);
  }
  VideoChunkView v;
  v.keyframe = (flags & kChunkFlagKeyframe) != 0;
  v.last = (flags & kChunkFlagLast) != 0;
  v.frame_number = uint16_t((message[1] << 8) | message[2]);
  v.chunk_index = uint16_t((message[3] << 8) | message[4]);
  v.data = message.subspan(kVideoChunkHeaderBytes);
  return v;
}

Result<std::optional<ReassembledFrame>> VideoChunkReassembler::add(std::span<const uint8_t> message) {
  auto parsed = parse_video_chunk(message);
  if (!parsed) return parsed.error();
  const VideoChunkView& v = *parsed;
  if (v.chunk_index >= max_chunks_) return make_error("video chunk index {} is beyond the limit", v.chunk_index);
  if (!v.last && v.data.size() != kVideoChunkDataBytes) {
    return make_error("video chunk {} of frame {} is not full but not last", v.chunk_index, v.frame_number);
  }

  auto [it, opened] = frames_.try_emplace(v.frame_number);
  Partial& p = it->second;
  if (opened) {
    p.keyframe = v.keyframe;
    p.opened = ++opened_;
  } else if (p.keyframe != v.keyframe) {
    return make_error("frame {} mixes keyframe and delta chunks", v.frame_number);
  }
  if (v.last) {
    uint16_t count = uint16_t(v.chunk_index + 1);
    if ((p.count && *p.count != count) || (!p.chunks.empty() && p.chunks.rbegin()->first >= count)) {
      frames_.erase(it);
      return make_error("frame {} has chunks past its last", v.frame_number);
    }
    p.count = count;
  } else if (p.count && v.chunk_index >= *p.count) {
    frames_.erase(it);
    return make_error("frame {} has chunks past its last", v.frame_number);
  }
  p.chunks.try_emplace(v.chunk_index, v.data.begin(), v.data.end());  // a duplicate keeps the first copy

  if (p.count && p.chunks.size() == *p.count) {
    ReassembledFrame frame{v.frame_number, p.keyframe, {}};
    for (auto& [index, bytes] : p.chunks) frame.data.insert(frame.data.end(), bytes.begin(), bytes.end());
    frames_.erase(it);
    return std::optional<ReassembledFrame>(std::move(frame));
  }
  while (frames_.size() > max_pending_) {
    auto oldest = std::min_element(frames_.begin(), frames_.end(),
                                   [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; });
    frames_.erase(oldest);
    ++dropped_;
  }
  return std::optional<ReassembledFrame>();
}

}  // namespace kelvo::agent
