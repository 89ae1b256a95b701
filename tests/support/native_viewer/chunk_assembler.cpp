#include "chunk_assembler.h"

namespace kelvo::viewer {
namespace {

constexpr uint8_t kMarker = 0x80;
constexpr uint8_t kLast = 0x02;
constexpr uint8_t kKeyframe = 0x01;
constexpr uint16_t kMaxChunks = 4096;  // 64 MB: far beyond any access unit

// True when frame number a comes after b (serial number arithmetic).
bool after(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0; }

}  // namespace

std::optional<std::string> ChunkAssembler::add(std::span<const uint8_t> m, std::vector<Frame>& ready) {
  if (m.size() < kHeaderBytes) return "chunk shorter than its 5-byte header";
  const uint8_t flags = m[0];
  if (!(flags & kMarker) || (flags & ~(kMarker | kLast | kKeyframe))) return "chunk with unknown flags";
  const size_t data_size = m.size() - kHeaderBytes;
  if (data_size > kMaxDataBytes) return "chunk with more than 16,000 data bytes";
  const uint16_t number = static_cast<uint16_t>(m[1] << 8 | m[2]);
  const uint16_t index = static_cast<uint16_t>(m[3] << 8 | m[4]);
  const bool last = flags & kLast;
  if (index >= kMaxChunks) return "chunk index out of range";
  if (!last && data_size != kMaxDataBytes) return "a chunk before the last one must carry 16,000 bytes";
  // A frame already delivered or given up.
  if (delivered_any_ && !after(number, last_)) return std::nullopt;

  auto [it, fresh] = frames_.try_emplace(number);
  Partial& p = it->second;
  if (fresh) {
    p.arrival = arrivals_++;
    p.keyframe = flags & kKeyframe;
  } else if (p.keyframe != bool(flags & kKeyframe)) {
    frames_.erase(it);
    return "chunks of one frame disagree on the keyframe flag";
  }
  if (last) {
    if (p.last_index && *p.last_index != index) {
      frames_.erase(it);
      return "two different last chunks for one frame";
    }
    p.last_index = index;
  }
  if ((p.last_index && index > *p.last_index) || (p.last_index && !p.chunks.empty() && p.chunks.rbegin()->first > *p.last_index)) {
    frames_.erase(it);
    return "chunk index beyond the frame's last chunk";
  }
  p.chunks.try_emplace(index, m.begin() + kHeaderBytes, m.end());
  deliver(ready);
  return std::nullopt;
}

ChunkAssembler::Frame ChunkAssembler::take(uint16_t number) {
  auto it = frames_.find(number);
  Frame f{number, it->second.keyframe, {}};
  for (auto& [i, bytes] : it->second.chunks) f.data.insert(f.data.end(), bytes.begin(), bytes.end());
  frames_.erase(it);
  delivered_any_ = true;
  last_ = number;
  return f;
}

void ChunkAssembler::deliver(std::vector<Frame>& ready) {
  for (;;) {
    if (!synced_) {
      // Start (again) at the earliest complete keyframe; what came before it
      // can no longer be decoded.
      const Partial* best = nullptr;
      uint16_t key = 0;
      for (const auto& [n, p] : frames_)
        if (p.keyframe && p.complete() && (!best || p.arrival < best->arrival)) {
          best = &p;
          key = n;
        }
      if (!best) {
        // Bounded memory while waiting for a keyframe: forget the oldest.
        while (frames_.size() > 4 * max_pending_) {
          auto oldest = frames_.begin();
          for (auto it = frames_.begin(); it != frames_.end(); ++it)
            if (it->second.arrival < oldest->second.arrival) oldest = it;
          frames_.erase(oldest);
          ++given_up_;
        }
        return;
      }
      for (auto it = frames_.begin(); it != frames_.end();) {
        if (after(key, it->first)) {
          it = frames_.erase(it);
          ++given_up_;
        } else {
          ++it;
        }
      }
      ready.push_back(take(key));
      synced_ = true;
      continue;
    }
    const uint16_t next = static_cast<uint16_t>(last_ + 1);
    auto it = frames_.find(next);
    if (it != frames_.end() && it->second.complete()) {
      ready.push_back(take(next));
      continue;
    }
    if (frames_.size() <= max_pending_) return;
    // The next frame is overdue: give it up; deltas after it need a keyframe.
    if (it != frames_.end()) frames_.erase(it);
    ++given_up_;
    last_ = next;
    synced_ = false;
  }
}

}  // namespace kelvo::viewer
