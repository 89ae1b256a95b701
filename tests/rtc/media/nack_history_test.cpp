#include <gtest/gtest.h>

#include <vector>

#include "rtc/nack_history.h"

namespace kelvo::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes packet_for(uint16_t seq) { return {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0xaa}; }

bool holds(const NackHistory& h, uint16_t seq) {
  auto got = h.find(seq);
  return got && Bytes(got->begin(), got->end()) == packet_for(seq);
}

TEST(NackHistory, KeepsTheLast1024AcrossTheSequenceWrap) {
  NackHistory h;
  ASSERT_EQ(h.slots(), 1024u);
  uint16_t seq = 65000;
  for (int i = 0; i < 1036; ++i, ++seq) h.store(seq, packet_for(seq));
  // seq is now 500: 65012 .. 499 are the newest 1024.
  EXPECT_TRUE(holds(h, 499));
  EXPECT_TRUE(holds(h, 0));
  EXPECT_TRUE(holds(h, 65535));
  EXPECT_TRUE(holds(h, 65012));
  EXPECT_FALSE(h.find(65011)) << "evicted by 499";
  EXPECT_FALSE(h.find(500)) << "never sent";
  EXPECT_FALSE(h.find(1500)) << "never sent";
}

TEST(NackHistory, JumpInNumberingHidesStaleSlots) {
  NackHistory h;
  h.store(100, packet_for(100));
  h.store(40000, packet_for(40000));
  // Slot 100 still holds its packet, but it is 39,900 numbers old.
  EXPECT_FALSE(h.find(100));
  EXPECT_TRUE(holds(h, 40000));
  // Numbering that restarts lower hides what was sent before the restart.
  h.store(90, packet_for(90));
  EXPECT_FALSE(h.find(40000));
  EXPECT_TRUE(holds(h, 90));
}

TEST(NackHistory, PreparedEntryCountsOnlyOnceCommitted) {
  NackHistory h;
  h.store(7, packet_for(7));
  auto buf = h.prepare(7 + 1024, 64);  // same slot, e.g. protected in place
  ASSERT_EQ(buf.size(), 64u);
  EXPECT_FALSE(h.find(7)) << "slot is being reused";
  EXPECT_FALSE(h.find(7 + 1024)) << "not committed yet";
  buf[0] = 0x80;
  buf[1] = 0x60;
  h.commit(7 + 1024, 2);
  auto got = h.find(7 + 1024);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{0x80, 0x60}));
  h.commit(7, 1);  // not the prepared number: ignored
  EXPECT_FALSE(h.find(7));
}

TEST(NackHistory, ResendsEachNumberAtMostOncePerGap) {
  NackHistory h;
  const auto t0 = NackHistory::Clock::time_point{} + 10s;
  h.store(5, packet_for(5));
  EXPECT_TRUE(h.take_for_resend(5, t0));
  EXPECT_FALSE(h.take_for_resend(5, t0 + 99ms));
  EXPECT_TRUE(h.take_for_resend(5, t0 + 100ms));
  EXPECT_FALSE(h.take_for_resend(6, t0 + 1s)) << "never sent";
  // A new packet in the slot starts with a clean resend record.
  h.store(5 + 1024, packet_for(5 + 1024));
  EXPECT_TRUE(h.take_for_resend(5 + 1024, t0 + 101ms));

  h.clear();
  EXPECT_FALSE(h.find(5 + 1024));
}

}  // namespace
}  // namespace kelvo::rtc
