#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtc/h264_packetizer.h"
#include "rtc/rtp.h"

namespace kelvo::rtc::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of `size` bytes with the given header and non-zero filler.
Bytes nal(uint8_t header, size_t size) {
  Bytes n(size);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(1 + (i * 7 + header) % 250);
  return n;
}
const Bytes kSps = nal(0x67, 20);
const Bytes kPps = nal(0x68, 4);

Bytes annexb(const std::vector<Bytes>& nals, size_t start_code = 4) {
  Bytes out;
  for (const Bytes& n : nals) {
    if (start_code == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// A strict receiver: rebuilds the NAL units from payloads and fails on any
// malformed STAP-A or FU-A sequence.
::testing::AssertionResult depacketize(const PacketList& packets, std::vector<Bytes>& nals) {
  nals.clear();
  Bytes fu;
  bool in_fu = false;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto p = packets[i];
    if (p.empty()) return ::testing::AssertionFailure() << "empty payload " << i;
    const uint8_t type = p[0] & 0x1f;
    if (in_fu && type != kFuA) return ::testing::AssertionFailure() << "FU-A cut short at " << i;
    if (type >= 1 && type <= 23) {
      nals.emplace_back(p.begin(), p.end());
    } else if (type == kStapA) {
      size_t pos = 1, count = 0;
      uint8_t nri = 0;
      while (pos < p.size()) {
        if (p.size() - pos < 2) return ::testing::AssertionFailure() << "STAP-A size cut";
        const size_t len = size_t{p[pos]} << 8 | p[pos + 1];
        if (len == 0 || p.size() - pos - 2 < len) return ::testing::AssertionFailure() << "STAP-A length";
        nals.emplace_back(p.begin() + pos + 2, p.begin() + pos + 2 + len);
        nri = std::max<uint8_t>(nri, nals.back()[0] & 0x60);
        pos += 2 + len;
        ++count;
      }
      if (count < 2) return ::testing::AssertionFailure() << "STAP-A of " << count << " unit";
      if ((p[0] & 0x60) != nri) return ::testing::AssertionFailure() << "STAP-A NRI is not the maximum";
    } else if (type == kFuA) {
      if (p.size() < 3) return ::testing::AssertionFailure() << "FU-A without data";
      const bool start = p[1] & 0x80, end = p[1] & 0x40;
      if (start == in_fu) return ::testing::AssertionFailure() << "FU-A start bit at " << i;
      if (start) fu = {static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f))};
      if (!start && (fu[0] & 0x1f) != (p[1] & 0x1f)) return ::testing::AssertionFailure() << "FU-A type";
      fu.insert(fu.end(), p.begin() + 2, p.end());
      in_fu = !end;
      if (end) nals.push_back(fu);
    } else {
      return ::testing::AssertionFailure() << "packet type " << int(type);
    }
  }
  if (in_fu) return ::testing::AssertionFailure() << "FU-A never ended";
  return ::testing::AssertionSuccess();
}

std::vector<size_t> sizes(const PacketList& packets) {
  std::vector<size_t> out;
  for (size_t i = 0; i < packets.size(); ++i) out.push_back(packets[i].size());
  return out;
}

TEST(H264Packetizer, PayloadBoundaries) {
  struct Case {
    std::string name;
    std::vector<Bytes> nals;
    std::vector<size_t> payload_sizes;
    std::vector<uint8_t> packet_types;
  };
  const Case cases[] = {
      {"single NAL at exactly the payload size", {nal(0x41, 1188)}, {1188}, {1}},
      {"one byte over becomes two FU-A", {nal(0x41, 1189)}, {1188, 4}, {28, 28}},
      {"twice the payload size", {nal(0x65, 2376)}, {1188, 1188, 5}, {28, 28, 28}},
      {"FU-A data filling the last fragment", {nal(0x65, 1 + 2 * 1186)}, {1188, 1188}, {28, 28}},
      {"SPS and PPS aggregate ahead of a large IDR", {kSps, kPps, nal(0x65, 3000)},
       {1 + 22 + 6, 1188, 1188, 629}, {24, 28, 28, 28}},
      {"small IDR joins the parameter sets", {kSps, kPps, nal(0x65, 100)}, {1 + 22 + 6 + 102}, {24}},
      {"STAP-A exactly full", {nal(0x06, 600), nal(0x41, 1188 - 1 - 2 - 600 - 2)}, {1188}, {24}},
      {"one byte too many for a STAP-A", {nal(0x06, 600), nal(0x41, 1188 - 1 - 2 - 600 - 1)},
       {600, 584}, {6, 1}},
      {"small units after a fragmented one aggregate again",
       {nal(0x41, 1500), nal(0x41, 10), nal(0x41, 10)}, {1188, 315, 25}, {28, 28, 24}},
  };
  for (const Case& c : cases) {
    Packetizer packetizer;
    PacketList packets;
    auto r = packetizer.packetize(annexb(c.nals), packets);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(sizes(packets), c.payload_sizes) << c.name;
    std::vector<uint8_t> types;
    for (size_t i = 0; i < packets.size(); ++i) types.push_back(packets[i][0] & 0x1f);
    EXPECT_EQ(types, c.packet_types) << c.name;
    std::vector<Bytes> back;
    EXPECT_TRUE(depacketize(packets, back)) << c.name;
    EXPECT_EQ(back, c.nals) << c.name;
  }
}

TEST(H264Packetizer, FuAHeadersCarryTheNalHeader) {
  Packetizer packetizer(100);
  PacketList packets;
  const Bytes idr = nal(0xe5, 250);  // forbidden bit set, NRI 3, type 5
  ASSERT_TRUE(packetizer.packetize(annexb({idr}), packets).ok());
  ASSERT_EQ(packets.size(), 3u);
  const uint8_t fu_headers[] = {0x85, 0x05, 0x45};  // S, middle, E
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i][0], 0xe0 | 28) << i;
    EXPECT_EQ(packets[i][1], fu_headers[i]) << i;
  }
}

TEST(H264Packetizer, StartCodeVariantsGiveTheSameNalUnits) {
  const Bytes a = nal(0x67, 12), b = nal(0x68, 5), c = nal(0x65, 3000);
  auto body = [&](const Bytes& n) { return Bytes(n.begin(), n.end()); };
  Bytes mixed;  // leading zeros, 3- and 4-byte codes, trailing_zero_8bits
  for (auto part : {Bytes{0, 0, 0, 0, 1}, body(a), Bytes{0, 0, 0, 0, 0, 1}, body(b),
                    Bytes{0, 0, 1, 0, 0, 1}, body(c), Bytes{0, 0, 0}}) {
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  const Bytes streams[] = {annexb({a, b, c}, 4), annexb({a, b, c}, 3), mixed};
  for (const Bytes& s : streams) {
    auto nals = split_annexb(s);
    ASSERT_TRUE(nals.ok());
    ASSERT_EQ(nals->size(), 3u);
    EXPECT_EQ(Bytes((*nals)[0].begin(), (*nals)[0].end()), a);
    EXPECT_EQ(Bytes((*nals)[1].begin(), (*nals)[1].end()), b);
    EXPECT_EQ(Bytes((*nals)[2].begin(), (*nals)[2].end()), c);
  }
}

TEST(H264Packetizer, EmptyAccessUnitsGiveNoPackets) {
  const Bytes inputs[] = {{}, {0, 0}, {0, 0, 0, 0}, {0, 0, 1}, {0, 0, 0, 1, 0, 0, 1, 0, 0}};
  for (const Bytes& in : inputs) {
    Packetizer packetizer;
    PacketList packets;
    auto r = packetizer.packetize(in, packets);
    ASSERT_TRUE(r.ok()) << in.size();
    EXPECT_TRUE(packets.empty()) << in.size();
  }
}

TEST(H264Packetizer, RefusesWhatModeOneCannotCarry) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t max_payload;
  };
  const Case cases[] = {
      {"bytes before the first start code", Bytes{0x12, 0, 0, 1, 0x41, 1}, 1188},
      {"no start code at all", Bytes{0x41, 0x9a, 0x10}, 1188},
      {"NAL type 0", annexb({nal(0x00, 10)}), 1188},
      {"NAL type 24 in the stream", annexb({nal(0x78, 10)}), 1188},
      {"NAL type 28 in the stream", annexb({kSps, nal(0x7c, 10)}), 1188},
      {"payload too small for FU-A", annexb({nal(0x41, 10)}), 2},
  };
  for (const Case& c : cases) {
    Packetizer packetizer(c.max_payload);
    PacketList packets;
    ASSERT_TRUE(Packetizer().packetize(annexb({nal(0x41, 50)}), packets).ok());
    EXPECT_FALSE(packetizer.packetize(c.stream, packets).ok()) << c.name;
    EXPECT_TRUE(packets.empty()) << c.name << ": stale packets left behind";
  }
}

TEST(H264Packetizer, ParameterSetsWaitForTheNextPicture) {
  Packetizer packetizer;
  PacketList packets;
  ASSERT_TRUE(packetizer.packetize(annexb({kSps, kPps}), packets).ok());
  EXPECT_TRUE(packets.empty());
  // A failed call keeps them too.
  EXPECT_FALSE(packetizer.packetize(annexb({nal(0x78, 4)}), packets).ok());

  // The next access unit repeats them: they go out once, then the picture.
  const Bytes idr = nal(0x65, 2000);
  ASSERT_TRUE(packetizer.packetize(annexb({kSps, kPps, idr}), packets).ok());
  std::vector<Bytes> back;
  ASSERT_TRUE(depacketize(packets, back));
  EXPECT_EQ(back, (std::vector<Bytes>{kSps, kPps, idr}));

  // Nothing is carried into the access unit after that.
  const Bytes delta = nal(0x41, 300);
  ASSERT_TRUE(packetizer.packetize(annexb({delta}), packets).ok());
  ASSERT_TRUE(depacketize(packets, back));
  EXPECT_EQ(back, std::vector<Bytes>{delta});
}

TEST(H264Packetizer, RtpPacketsNumberOnAcrossTheWrapWithMarkerLast) {
  const Bytes au = annexb({kSps, kPps, nal(0x65, 5000)});
  Packetizer payloads, full;
  PacketList expected, packets;
  ASSERT_TRUE(payloads.packetize(au, expected).ok());
  ASSERT_TRUE(full.packetize_rtp(au, RtpStamp{65533, 0xfffffff0, 0x11223344, 96}, packets).ok());
  ASSERT_EQ(packets.size(), expected.size());
  ASSERT_GE(packets.size(), 4u);
  for (size_t i = 0; i < packets.size(); ++i) {
    auto p = rtp::parse(packets[i]);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->header.sequence, static_cast<uint16_t>(65533 + i));
    EXPECT_EQ(p->header.timestamp, 0xfffffff0u);
    EXPECT_EQ(p->header.ssrc, 0x11223344u);
    EXPECT_EQ(p->header.payload_type, 96);
    EXPECT_EQ(p->header.marker, i + 1 == packets.size()) << i;
    EXPECT_TRUE(std::equal(p->payload.begin(), p->payload.end(), expected[i].begin(), expected[i].end()));
  }
}

// Random access units against small payload sizes, where every boundary is
// hit many times: every payload fits and the receiver gets the units back.
TEST(H264Packetizer, RandomAccessUnitsRoundTrip) {
  std::mt19937 rng(42);
  for (size_t max_payload : {3u, 4u, 7u, 16u, 64u}) {
    Packetizer packetizer(max_payload);
    PacketList packets;
    for (int round = 0; round < 300; ++round) {
      std::vector<Bytes> nals;
      const size_t count = 1 + rng() % 6;
      for (size_t i = 0; i < count; ++i) {
        const uint8_t types[] = {1, 5, 6, 9};
        nals.push_back(nal(static_cast<uint8_t>(0x60 | types[rng() % 4]), 1 + rng() % (3 * max_payload)));
      }
      ASSERT_TRUE(packetizer.packetize(annexb(nals, 3 + rng() % 2), packets).ok());
      std::vector<Bytes> back;
      ASSERT_TRUE(depacketize(packets, back)) << "max " << max_payload << " round " << round;
      EXPECT_EQ(back, nals) << "max " << max_payload << " round " << round;
      for (size_t i = 0; i < packets.size(); ++i) ASSERT_LE(packets[i].size(), max_payload);
    }
  }
}

}  // namespace
}  // namespace kelvo::rtc::h264
