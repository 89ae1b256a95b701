#include "common/debug_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

TEST(ClipWireText, LongTextKeepsItsStartAndSaysHowLongItWas) {
  const std::string a512(512, 'a');
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {a512, a512},
      {a512 + "b", a512 + "\u2026 (513 bytes)"},
      {std::string(10 * 1024 * 1024, 'e'), std::string(512, 'e') + "\u2026 (10485760 bytes)"},
      // A character across the cut is left out whole.
      {std::string(511, 'a') + "\u00e9" + "tail", std::string(511, 'a') + "\u2026 (517 bytes)"},
      {std::string(510, 'a') + "\u20ac" + "tail", std::string(510, 'a') + "\u2026 (517 bytes)"},
      {std::string(509, 'a') + "\U0001F600" + "tail", std::string(509, 'a') + "\u2026 (517 bytes)"},
      // Text that is not UTF-8 keeps its start: at most three bytes go back.
      {std::string(600, '\x80'), std::string(509, '\x80') + "\u2026 (600 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_wire_text(c.text), c.logged) << c.text.size();
  EXPECT_EQ(clip_wire_text("abcdef", 3), "abc\u2026 (6 bytes)");
}

}  // namespace
}  // namespace kelvo
