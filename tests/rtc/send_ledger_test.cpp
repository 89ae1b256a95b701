#include <gtest/gtest.h>

#include <map>

#include "rtc/send_ledger.h"

namespace kelvo::rtc {
namespace {

constexpr uint64_t kBuf = 4 << 20;

// Replays events against the ledger and tracks per-stream buffered amounts
// the way the engine does (added on send, credited by the ledger).
struct Replay {
  SendLedger ledger;
  std::map<uint16_t, uint64_t> buffered;
  std::map<std::string, uint32_t> ids;

  void apply(const SendLedger::Credits& credits) {
    for (auto [sid, bytes] : credits) {
      ASSERT_GE(buffered[sid], bytes) << "stream " << sid << " credited more than it sent";
      buffered[sid] -= bytes;
    }
  }
  void send(const std::string& name, uint16_t sid, uint64_t bytes) {
    const uint64_t wire = bytes == 0 ? 1 : bytes;
    buffered[sid] += bytes;
    ids[name] = ledger.handed(sid, wire, bytes);
  }
  void sack(uint64_t used) { apply(ledger.on_buffer_free(kBuf, kBuf - used)); }
};

TEST(SendLedger, CreditsAcknowledgedBytesInHandOffOrder) {
  Replay r;
  r.send("a1", 1, 1000);
  r.send("b1", 3, 500);
  r.send("a2", 1, 2000);
  EXPECT_EQ(r.ledger.outstanding(), 3500u);

  struct Step {
    uint64_t used_after;
    uint64_t a, b;
  };
  // SACKs free the buffer in uneven steps that straddle messages.
  const std::vector<Step> steps = {
      {3500, 3000, 500}, {2600, 2100, 500}, {2000, 2000, 0}, {1252, 1252, 0}, {0, 0, 0},
  };
  for (const Step& s : steps) {
    r.sack(s.used_after);
    EXPECT_EQ(r.buffered[1], s.a) << "used " << s.used_after;
    EXPECT_EQ(r.buffered[3], s.b) << "used " << s.used_after;
  }
  EXPECT_TRUE(r.ledger.empty());
}

TEST(SendLedger, AbandonedMessageIsCountedOnce) {
  Replay r;
  r.send("video1", 1, 16005);
  r.send("files1", 9, 15999);
  r.apply(r.ledger.abandoned(r.ids["video1"]));
  EXPECT_EQ(r.buffered[1], 0u);
  EXPECT_EQ(r.ledger.outstanding(), 15999u);
  // The buffer then shows only the files message in flight, later none.
  r.sack(15999);
  EXPECT_EQ(r.buffered[9], 15999u);
  r.sack(0);
  EXPECT_EQ(r.buffered[9], 0u);
  // Abandoning an unknown or already credited message changes nothing.
  r.apply(r.ledger.abandoned(r.ids["video1"]));
  r.apply(r.ledger.abandoned(12345));
  EXPECT_EQ(r.buffered[1], 0u);
}

TEST(SendLedger, EmptyMessagesAndDry) {
  Replay r;
  r.send("empty", 5, 0);  // one byte on the wire, nothing buffered
  r.send("text", 5, 10);
  EXPECT_EQ(r.buffered[5], 10u);
  r.sack(10);  // the empty message's byte acknowledged
  EXPECT_EQ(r.buffered[5], 10u);
  r.send("more", 7, 100);
  // Dry: everything acknowledged even though no SACK said so.
  r.apply(r.ledger.dry());
  EXPECT_EQ(r.buffered[5], 0u);
  EXPECT_EQ(r.buffered[7], 0u);
  EXPECT_EQ(r.ledger.outstanding(), 0u);
  // A later report of a buffer that is still "used" by other data credits nothing.
  r.send("late", 7, 50);
  r.sack(kBuf);
  EXPECT_EQ(r.buffered[7], 50u);
}

}  // namespace
}  // namespace kelvo::rtc
