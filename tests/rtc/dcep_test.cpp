#include <gtest/gtest.h>

#include "rtc/dcep.h"

namespace kelvo::rtc::dcep {
namespace {

using Bytes = std::vector<uint8_t>;

struct OpenCase {
  const char* name;
  DataChannelInit init;
  Bytes expected;  // label "ab", protocol from init
};

DataChannelInit make(bool ordered, std::optional<uint16_t> life, std::optional<uint16_t> rexmit,
                     std::string protocol = "") {
  DataChannelInit i;
  i.ordered = ordered;
  i.max_packet_life_time = life;
  i.max_retransmits = rexmit;
  i.protocol = std::move(protocol);
  return i;
}

TEST(Dcep, OpenForEveryChannelType) {
  const std::vector<OpenCase> cases = {
      {"reliable", make(true, {}, {}), {3, 0x00, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a', 'b'}},
      {"reliable unordered", make(false, {}, {}), {3, 0x80, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a', 'b'}},
      {"rexmit", make(true, {}, 3), {3, 0x01, 1, 0, 0, 0, 0, 3, 0, 2, 0, 0, 'a', 'b'}},
      {"rexmit unordered", make(false, {}, 0), {3, 0x81, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a', 'b'}},
      {"timed", make(true, 1000, {}), {3, 0x02, 1, 0, 0, 0, 0x03, 0xe8, 0, 2, 0, 0, 'a', 'b'}},
      {"timed unordered (video)", make(false, 200, {}), {3, 0x82, 1, 0, 0, 0, 0, 200, 0, 2, 0, 0, 'a', 'b'}},
      {"protocol", make(true, {}, {}, "x"), {3, 0x00, 1, 0, 0, 0, 0, 0, 0, 2, 0, 1, 'a', 'b', 'x'}},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_open(open_for("ab", c.init));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, c.expected);
    // And back: the peer sees the options we set.
    auto msg = decode(c.expected);
    ASSERT_TRUE(msg.ok()) << msg.error().message();
    const Open& o = std::get<Open>(*msg);
    EXPECT_EQ(o.label, "ab");
    DataChannelInit back = init_from(o);
    EXPECT_EQ(back.ordered, c.init.ordered);
    EXPECT_EQ(back.max_packet_life_time, c.init.max_packet_life_time);
    EXPECT_EQ(back.max_retransmits, c.init.max_retransmits);
    EXPECT_EQ(back.protocol, c.init.protocol);
  }
}

TEST(Dcep, Ack) {
  EXPECT_EQ(encode_ack(), Bytes{0x02});
  auto m = decode(Bytes{0x02});
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::holds_alternative<Ack>(*m));
}

TEST(Dcep, MalformedMessagesAreRefused) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"unknown type", {0x07}},
      {"ack with trailing byte", {0x02, 0x00}},
      {"truncated header", {3, 0, 1, 0, 0, 0, 0, 0, 0, 2}},
      {"label longer than message", {3, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'}},
      {"protocol longer than message", {3, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 9, 'a', 'b'}},
      {"trailing garbage", {3, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'}},
      {"unknown channel type", {3, 0x05, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode(bytes).ok()) << name;
}

TEST(Dcep, LongLabelsAreCheckedBothWays) {
  Open o;
  o.label.assign(65535, 'l');
  auto bytes = encode_open(o);
  ASSERT_TRUE(bytes.ok());
  auto back = decode(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<Open>(*back).label.size(), 65535u);
  o.label.push_back('l');
  EXPECT_FALSE(encode_open(o).ok());
}

}  // namespace
}  // namespace kelvo::rtc::dcep
