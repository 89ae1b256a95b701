#pragma once
// The NACK responder's memory: the last packets sent, by RTP sequence number.
// It keeps the SRTP-protected bytes, because protecting a sequence number a
// second time fails as a replay; a retransmission resends them unchanged.
// Not thread-safe: the sender guards it with its tx mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvo::rtc {

class NackHistory {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    size_t slots = 1024;  // slot = sequence number modulo this; at most 32768
    // A sequence number is resent at most once per this gap, so a burst of
    // NACKs for the same loss does not multiply the traffic.
    std::chrono::milliseconds resend_gap{100};
  };

  NackHistory() : NackHistory(Config{}) {}
  explicit NackHistory(Config config);

  // Starts the entry for `seq`, dropping what its slot held, and returns
  // `capacity` bytes for the caller to fill (e.g. protect in place). The
  // entry is found only after commit(); the span lives until the next
  // prepare() or store().
  std::span<uint8_t> prepare(uint16_t seq, size_t capacity);
  // Completes the prepared entry with its first `size` bytes (≤ capacity).
  // Entries are committed in sending order: the last one is the newest.
  void commit(uint16_t seq, size_t size);

  void store(uint16_t seq, std::span<const uint8_t> bytes);

  // The stored bytes of `seq`, if it is still within the last `slots`
  // sequence numbers sent.
  std::optional<std::span<const uint8_t>> find(uint16_t seq) const;

  // find(), but only when `seq` was not resent within the gap before `now`;
  // a hit records `now` as its last resend.
  std::optional<std::span<const uint8_t>> take_for_resend(uint16_t seq, Clock::time_point now);

  void clear();
  size_t slots() const { return slots_.size(); }

 private:
  struct Slot {
    std::vector<uint8_t> bytes;  // capacity reused across packets
    uint16_t seq = 0;
    bool valid = false;
    std::optional<Clock::time_point> last_resend;
  };
  Slot& slot_of(uint16_t seq) { return slots_[seq % slots_.size()]; }
  const Slot* live_slot(uint16_t seq) const;

  Config config_;
  std::vector<Slot> slots_;
  std::optional<uint16_t> newest_;
};

}  // namespace kelvo::rtc
