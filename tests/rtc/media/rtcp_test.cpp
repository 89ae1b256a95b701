#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rtc/rtcp.h"

namespace kelvo::rtc::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Wire fixtures, written out by hand from the RFC layouts.
const Bytes kSr = {0x80, 0xc8, 0x00, 0x06, 0x12, 0x34, 0x56, 0x78,   // SR, sender SSRC
                   0xe9, 0x8b, 0x2a, 0x00, 0x80, 0x00, 0x00, 0x00,   // NTP
                   0x00, 0x01, 0x5f, 0x90,                           // RTP timestamp
                   0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x30, 0x39};  // packets, octets
const Bytes kRr = {0x81, 0xc9, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,   // RR, one block
                   0x12, 0x34, 0x56, 0x78,                           // source
                   0x40, 0xff, 0xff, 0xfe,                           // 64/256, -2 lost
                   0x00, 0x01, 0x00, 0x05,                           // ext. highest seq
                   0x00, 0x00, 0x00, 0x20,                           // jitter
                   0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x10, 0x00};  // LSR, DLSR
const Bytes kSdes = {0x81, 0xca, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                     0x01, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00};
const Bytes kPli = {0x81, 0xce, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
const Bytes kFir = {0x84, 0xce, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                    0x12, 0x34, 0x56, 0x78, 0x07, 0x00, 0x00, 0x00};
// PID 65534 with BLP bits 0 and 15 (65535 and 14 after the wrap), then PID 100.
const Bytes kNack = {0x81, 0xcd, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78,
                     0xff, 0xfe, 0x80, 0x01, 0x00, 0x64, 0x00, 0x00};
// One SSRC, exponent 4, mantissa 156250: 2,500,000 bit/s.
const Bytes kRemb = {0x8f, 0xce, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                     'R',  'E',  'M',  'B',  0x01, 0x12, 0x62, 0x5a, 0x12, 0x34, 0x56, 0x78};
// Packets the engine skips: BYE, an APP packet, transport-wide feedback
// (RTPFB FMT 15) and application feedback that is not REMB.
const Bytes kBye = {0x81, 0xcb, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
const Bytes kApp = {0x80, 0xcc, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'k', 'l', 'v', 'o'};
const Bytes kTwcc = {0x8f, 0xcd, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78,
                     0x00, 0x01, 0x00, 0x00};
const Bytes kOtherAfb = {0x8f, 0xce, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                         'X',  'Y',  'Z',  'W'};

const SenderReport kSrValue{0x12345678, 0xe98b2a0080000000ull, 90000, 10, 12345, {}};
const ReportBlock kBlock{0x12345678, 64, -2, 65541, 32, 0x11223344, 0x1000};

TEST(RtcpParse, EachKindFromWireBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Packet expected;
  };
  const Case cases[] = {
      {"SR", kSr, kSrValue},
      {"RR", kRr, ReceiverReport{1, {kBlock}}},
      {"PLI", kPli, PictureLossIndication{1, 0x12345678}},
      {"FIR", kFir, FullIntraRequest{1, {{0x12345678, 7}}}},
      {"NACK", kNack, Nack{1, 0x12345678, {65534, 65535, 14, 100}}},
      {"REMB", kRemb, Remb{1, 2'500'000, {0x12345678}}},
  };
  for (const Case& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ(r->front(), c.expected) << c.name;
    EXPECT_TRUE(looks_like_rtcp(c.bytes)) << c.name;
  }
}

TEST(RtcpParse, CompoundKeepsOrderAndSkipsUnusedKinds) {
  SenderReport sr_with_block = kSrValue;
  sr_with_block.reports = {kBlock};
  Bytes sr1 = kSr;
  sr1[0] = 0x81;
  sr1[3] = 0x0c;
  sr1.insert(sr1.end(), kRr.begin() + 8, kRr.end());

  const Bytes compound = cat({sr1, kSdes, kBye, kApp, kTwcc, kOtherAfb, kPli, kRemb, kNack});
  auto r = parse(compound);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], Packet(sr_with_block));
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>((*r)[1]));
  EXPECT_TRUE(std::holds_alternative<Remb>((*r)[2]));
  EXPECT_TRUE(std::holds_alternative<Nack>((*r)[3]));
}

TEST(RtcpParse, PaddingIsStripped) {
  // A PLI with 4 bytes of padding (P bit, last byte = count).
  const Bytes padded = {0xa1, 0xce, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                        0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x04};
  auto r = parse(padded);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->front(), Packet(PictureLossIndication{1, 0x12345678}));
}

TEST(RtcpParse, RembBitrateSaturatesInsteadOfOverflowing) {
  Bytes remb = kRemb;
  remb[17] = 0xff;  // exponent 63, mantissa 0x3625a
  auto r = parse(remb);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<Remb>(r->front()).bitrate, UINT64_MAX);
}

TEST(RtcpParse, MalformedDatagramsAreRejected) {
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {0x81, 0xce, 0x00}},
      {"version 1", with(kPli, 0, 0x41)},
      {"length runs past the datagram", with(kPli, 3, 0x03)},
      {"length far past the datagram", with(kRemb, 2, 0xff)},
      {"SR length too short for sender info", with(Bytes(kSr.begin(), kSr.begin() + 12), 3, 0x02)},
      {"SR claims a report block it lacks", with(kSr, 0, 0x81)},
      {"RR claims two blocks, holds one", with(kRr, 0, 0x82)},
      {"RR without sender SSRC", {0x80, 0xc9, 0x00, 0x00}},
      {"PLI without media SSRC", {0x81, 0xce, 0x00, 0x01, 0, 0, 0, 1}},
      {"NACK without FCI", with(Bytes(kNack.begin(), kNack.begin() + 12), 3, 0x02)},
      {"FIR entry cut in half", cat({with(Bytes(kFir.begin(), kFir.end() - 4), 3, 0x03)})},
      {"REMB lists more SSRCs than it holds", with(kRemb, 16, 0x03)},
      {"padding count zero", with(with(kPli, 0, 0xa1), 11, 0x00)},
      {"padding larger than the body", with(with(kPli, 0, 0xa1), 11, 0x09)},
      {"stray bytes after a valid packet", cat({kPli, {0x81, 0xce}})},
      {"valid packet then a lying one", cat({kRr, with(kPli, 3, 0x09)})},
  };
  for (const Case& c : cases) {
    auto r = parse(c.bytes);
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

// Every prefix and many single-byte corruptions of a compound datagram:
// parsing either succeeds or fails, never reads outside the buffer (run
// under ASan to see that) and never claims more than the bytes allow.
TEST(RtcpParse, TruncationsAndCorruptionsNeverOverrun) {
  const Bytes compound = cat({kSr, kRr, kSdes, kPli, kFir, kNack, kRemb});
  for (size_t n = 0; n < compound.size(); ++n) {
    // A heap copy of exactly n bytes so ASan flags any read past it.
    const Bytes prefix(compound.begin(), compound.begin() + static_cast<std::ptrdiff_t>(n));
    (void)parse(prefix);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = compound;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    b.resize(rng() % (b.size() + 1));
    auto r = parse(b);
    if (r.ok()) {
      for (const Packet& p : *r) {
        if (auto* nack = std::get_if<Nack>(&p)) {
          EXPECT_LE(nack->sequence_numbers.size(), b.size() * 4);
        }
        if (auto* remb = std::get_if<Remb>(&p)) {
          EXPECT_LE(remb->ssrcs.size() * 4, b.size());
        }
      }
    }
  }
}

TEST(RtcpBuild, WritesTheWireFixtures) {
  EXPECT_EQ(build_sr(kSrValue), kSr);
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  Bytes rr, sdes, pli, fir, nack, remb;
  append_rr(rr, ReceiverReport{1, {kBlock}});
  append_sdes_cname(sdes, 1, "abc");
  append_pli(pli, PictureLossIndication{1, 0x12345678});
  append_fir(fir, FullIntraRequest{1, {{0x12345678, 7}}});
  append_nack(nack, Nack{1, 0x12345678, {65534, 65535, 14, 100}});
  append_remb(remb, Remb{1, 2'500'000, {0x12345678}});
  const Case cases[] = {
      {"RR", rr, kRr},       {"SDES", sdes, kSdes}, {"PLI", pli, kPli},
      {"FIR", fir, kFir},    {"NACK", nack, kNack}, {"REMB", remb, kRemb},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(RtcpBuild, SenderReportCompoundWithCnameParsesBack) {
  SenderReport sr{0xabcdef01, ntp_time(std::chrono::system_clock::time_point{}), 12345, 100, 118800,
                  {kBlock, ReportBlock{2, 255, 0x7fffff, 1, 2, 3, 4}}};
  Bytes compound = build_sr(sr);
  append_sdes_cname(compound, sr.ssrc, "0123456789abcdef");
  ASSERT_EQ(compound.size() % 4, 0u);
  auto r = parse(compound);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(), Packet(sr));
}

TEST(RtcpBuild, RembRoundsDownToWhatTheFormatCarries) {
  // 18-bit mantissa: above 2^18 the low bits are lost, never rounded up.
  struct Case {
    uint64_t bitrate, carried;
  };
  const Case cases[] = {{0, 0},
                        {262143, 262143},
                        {262144, 262144},
                        {1'000'001, 1'000'000},
                        {2'499'999, 2'499'984},
                        {UINT64_MAX, 0x3ffffull << 46}};
  for (const Case& c : cases) {
    Bytes b;
    append_remb(b, Remb{1, c.bitrate, {}});
    auto r = parse(b);
    ASSERT_TRUE(r.ok()) << c.bitrate;
    const uint64_t got = std::get<Remb>(r->front()).bitrate;
    EXPECT_EQ(got, c.carried) << c.bitrate;
  }
}

TEST(RtcpBuild, NackPacksNearbyNumbersIntoOneBitmask) {
  struct Case {
    std::vector<uint16_t> seqs;
    size_t pairs;
  };
  const Case cases[] = {
      {{100}, 1},
      {{100, 101, 116}, 1},        // 116 is the 16th bit
      {{100, 117}, 2},             // 17 away: a new pair
      {{65535, 0, 15}, 1},         // across the wrap
      {{200, 100}, 2},             // older number after a newer one
      {{65534, 10}, 1},            // 12 after 65534 once the numbers wrap
  };
  for (const Case& c : cases) {
    Bytes b;
    append_nack(b, Nack{1, 2, c.seqs});
    EXPECT_EQ(b.size(), 12 + 4 * c.pairs);
    auto r = parse(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<Nack>(r->front()).sequence_numbers, c.seqs);
  }
}

TEST(RtcpBuild, NtpTimeFromWallClock) {
  using namespace std::chrono;
  EXPECT_EQ(ntp_time(system_clock::time_point{}), 2'208'988'800ull << 32);
  EXPECT_EQ(ntp_time(system_clock::time_point{milliseconds(1500)}),
            (2'208'988'801ull << 32) | 0x80000000u);
}

}  // namespace
}  // namespace kelvo::rtc::rtcp
