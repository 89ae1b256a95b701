#include "rtc/nack_history.h"

#include <algorithm>
#include <cstring>

namespace kelvo::rtc {

NackHistory::NackHistory(Config config) : config_(config) {
  config_.slots = std::clamp<size_t>(config_.slots, 1, 32768);
  slots_.resize(config_.slots);
}

std::span<uint8_t> NackHistory::prepare(uint16_t seq, size_t capacity) {
  Slot& s = slot_of(seq);
  s.valid = false;
  s.seq = seq;
  s.last_resend.reset();
  s.bytes.resize(capacity);
  return s.bytes;
}

void NackHistory::commit(uint16_t seq, size_t size) {
  Slot& s = slot_of(seq);
  if (s.seq != seq || size > s.bytes.size()) return;  // not the prepared entry
  s.bytes.resize(size);
  s.valid = true;
  // Packets are stored in sending order, so the last one is the newest even
  // when the numbering jumped by more than half the 16-bit space.
  newest_ = seq;
}

void NackHistory::store(uint16_t seq, std::span<const uint8_t> bytes) {
  std::span<uint8_t> dst = prepare(seq, bytes.size());
  if (!bytes.empty()) std::memcpy(dst.data(), bytes.data(), bytes.size());
  commit(seq, bytes.size());
}

const NackHistory::Slot* NackHistory::live_slot(uint16_t seq) const {
  if (!newest_) return nullptr;
  // Beyond the window the slot may hold a packet from before a gap in the
  // numbering, or the request is for a number never sent.
  const uint16_t age = static_cast<uint16_t>(*newest_ - seq);
  if (age >= slots_.size()) return nullptr;
  const Slot& s = slots_[seq % slots_.size()];
  return s.valid && s.seq == seq ? &s : nullptr;
}

std::optional<std::span<const uint8_t>> NackHistory::find(uint16_t seq) const {
  const Slot* s = live_slot(seq);
  if (!s) return std::nullopt;
  return std::span<const uint8_t>(s->bytes);
}

std::optional<std::span<const uint8_t>> NackHistory::take_for_resend(uint16_t seq,
                                                                     Clock::time_point now) {
  Slot* s = const_cast<Slot*>(live_slot(seq));
  if (!s) return std::nullopt;
  if (s->last_resend && now - *s->last_resend < config_.resend_gap) return std::nullopt;
  s->last_resend = now;
  return std::span<const uint8_t>(s->bytes);
}

void NackHistory::clear() {
  for (Slot& s : slots_) {
    s.valid = false;
    s.last_resend.reset();
  }
  newest_.reset();
}

}  // namespace kelvo::rtc
