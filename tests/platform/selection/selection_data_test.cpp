#include "platform/linux/selection_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::platform::x11 {
namespace {

Property bytes_property(AtomId type, std::string_view text) {
  Property p;
  (void)append_property_piece(p, type, 8, reinterpret_cast<const unsigned char*>(text.data()), text.size(), 1 << 20);
  return p;
}

TEST(SelectionData, LatinOneSurvivesUtf8AndBack) {
  std::vector<uint8_t> all;
  for (int b = 1; b < 256; ++b) all.push_back(uint8_t(b));
  const std::string utf8 = latin1_to_utf8(all);
  EXPECT_EQ(utf8_to_latin1(utf8), std::string(all.begin(), all.end()));
  struct Case {
    std::string utf8;
    std::string latin1;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xE2\x9C\x93 ok", "? ok"},       // outside Latin-1
      {"cut \xC3", "cut ?"},             // a sequence cut short
      {"\xF0\x9F\x98\x80!", "?!"},       // four bytes, one character
      {"\x80\xBF", "??"},                // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_latin1(c.utf8), c.latin1) << c.utf8;
}

TEST(SelectionData, PiecesAddUpAndCountOffsetsInLongs) {
  Property p;
  const std::string first(8, 'a'), second(3, 'b');
  EXPECT_EQ(append_property_piece(p, 5, 8, reinterpret_cast<const unsigned char*>(first.data()), 8, 100), 2);
  EXPECT_EQ(append_property_piece(p, 5, 8, reinterpret_cast<const unsigned char*>(second.data()), 3, 100), 0);
  EXPECT_EQ(std::string(p.bytes.begin(), p.bytes.end()), "aaaaaaaabbb");
  EXPECT_FALSE(p.too_large);

  const unsigned long longs[] = {7, 9};
  Property items;
  EXPECT_EQ(append_property_piece(items, 6, 32, reinterpret_cast<const unsigned char*>(longs), 2, 100), 2);
  EXPECT_EQ(items.items, (std::vector<unsigned long>{7, 9}));

  Property big;
  const std::string many(101, 'x');
  (void)append_property_piece(big, 5, 8, reinterpret_cast<const unsigned char*>(many.data()), many.size(), 100);
  EXPECT_TRUE(big.too_large);
}

TEST(SelectionData, IncrStepsUntilTheEmptyOneWithinTheLimit) {
  Property announce;
  const unsigned long size = 11;
  (void)append_property_piece(announce, 1, 32, reinterpret_cast<const unsigned char*>(&size), 1, 16);
  IncrAssembly incoming(16);
  ASSERT_TRUE(incoming.start(announce));
  EXPECT_EQ(incoming.add(bytes_property(3, "hello ")).value(), false);
  EXPECT_EQ(incoming.add(bytes_property(3, "world")).value(), false);
  EXPECT_EQ(incoming.add(bytes_property(3, "")).value(), true);
  EXPECT_EQ(incoming.type(), 3u);
  const auto data = incoming.take();
  EXPECT_EQ(std::string(data.begin(), data.end()), "hello world");

  // Too large when announced, and when the steps bring more than the limit.
  Property huge;
  const unsigned long claimed = 17;
  (void)append_property_piece(huge, 1, 32, reinterpret_cast<const unsigned char*>(&claimed), 1, 16);
  EXPECT_FALSE(IncrAssembly(16).start(huge));
  IncrAssembly flood(16);
  ASSERT_TRUE(flood.start(announce));
  EXPECT_EQ(flood.add(bytes_property(3, "0123456789")).value(), false);
  EXPECT_FALSE(flood.add(bytes_property(3, "0123456789")));
}

}  // namespace
}  // namespace kelvo::platform::x11
