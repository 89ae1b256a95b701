#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtp.h"

namespace kelvo::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpHeader, RoundTripsEveryField) {
  Header h;
  h.marker = true;
  h.payload_type = 96;
  h.sequence = 0xfffe;
  h.timestamp = 0xdeadbeef;
  h.ssrc = 0x01020304;
  h.csrcs = {0x11111111, 0x22222222};
  h.extension_profile = 0xbede;
  h.extension_data = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes payload = {0x65, 0xaa, 0xbb};

  for (uint8_t padding : {0, 1, 4}) {
    auto bytes = serialize(h, payload, padding);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 12 + 8 + 4 + 8 + payload.size() + padding);
    auto p = parse(*bytes);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->header, h);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
    EXPECT_EQ(p->padding_size, padding);
    EXPECT_EQ(p->header_size, header_size(h));
  }
}

TEST(RtpHeader, ParsesKnownBytes) {
  // V=2 M=1 PT=96 seq=0x1234 ts=0x00015f90 ssrc=0xcafebabe, two payload bytes.
  const Bytes wire = {0x80, 0xe0, 0x12, 0x34, 0x00, 0x01, 0x5f, 0x90,
                      0xca, 0xfe, 0xba, 0xbe, 0x7c, 0x85};
  auto p = parse(wire);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 96);
  EXPECT_EQ(p->header.sequence, 0x1234);
  EXPECT_EQ(p->header.timestamp, 90000u);
  EXPECT_EQ(p->header.ssrc, 0xcafebabeu);
  EXPECT_EQ(p->payload.size(), 2u);

  Bytes out(12);
  write_basic_header(out.data(), true, 96, 0x1234, 90000, 0xcafebabe);
  EXPECT_EQ(out, Bytes(wire.begin(), wire.begin() + 12));
}

TEST(RtpHeader, RejectsMalformedPackets) {
  const Bytes base = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [&](std::initializer_list<uint8_t> first, Bytes tail = {}) {
    Bytes b = base;
    std::copy(first.begin(), first.end(), b.begin());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the fixed header", Bytes(base.begin(), base.begin() + 11)},
      {"version 1", with({0x40})},
      {"CSRC count past the end", with({0x82}, {0, 0, 0, 1})},
      {"extension header missing", with({0x90}, {0xbe})},
      {"extension length past the end", with({0x90}, {0xbe, 0xde, 0, 2, 1, 2, 3, 4})},
      {"padding count zero", with({0xa0}, {1, 2, 0})},
      {"padding larger than the payload", with({0xa0}, {1, 2, 4})},
      {"padding bit with no payload", with({0xa0})},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse(c.bytes).ok()) << c.name;
}

TEST(RtpHeader, WriteRefusesOutOfRangeFields) {
  Header h;
  h.payload_type = 128;
  EXPECT_FALSE(serialize(h, {}).ok());
  h.payload_type = 96;
  h.csrcs.assign(16, 1);
  EXPECT_FALSE(serialize(h, {}).ok());
  h.csrcs.clear();
  h.extension_profile = 1;
  h.extension_data = {1, 2, 3};
  EXPECT_FALSE(serialize(h, {}).ok());
  Bytes small(11);
  h.extension_profile.reset();
  EXPECT_FALSE(write_header(h, small).ok());
}

TEST(RtpHeader, SenderStampKeepsSequenceTimestampAndMarker) {
  Bytes pkt(20, 0xee);
  write_basic_header(pkt.data(), true, 0, 65535, 123456, 0);
  ASSERT_TRUE(set_ssrc_and_payload_type(pkt, 0xabcdef01, 102).ok());
  auto p = parse(pkt);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 102);
  EXPECT_EQ(p->header.sequence, 65535);
  EXPECT_EQ(p->header.timestamp, 123456u);
  EXPECT_EQ(p->header.ssrc, 0xabcdef01u);
  EXPECT_EQ(sequence_number(pkt), 65535);

  Bytes short_pkt(11, 0x80);
  EXPECT_FALSE(set_ssrc_and_payload_type(short_pkt, 1, 96).ok());
  EXPECT_FALSE(sequence_number(short_pkt).has_value());
  EXPECT_FALSE(set_ssrc_and_payload_type(pkt, 1, 200).ok());
}

}  // namespace
}  // namespace kelvo::rtc::rtp
