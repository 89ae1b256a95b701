// What a log line quotes of a program's refusal: its first line, clipped
// between characters.

#include <gtest/gtest.h>

#include <string>

#include "agent/fleet/desktop_session.h"

namespace kelvo::agent {
namespace {

TEST(FirstErrorLine, FirstLineClippedBetweenCharacters) {
  const std::string a299(299, 'a'), a298(298, 'a'), a297(297, 'a');
  struct Case {
    std::string err;
    std::string line;
  } cases[] = {
      {"", ""},
      {" \n\t\r\n", ""},
      {"\n  Failed to lock session: Access denied\nsecond line", "Failed to lock session: Access denied"},
      {"one\r\ntwo", "one"},
      {std::string(300, 'a'), std::string(300, 'a')},
      // A character across the 300th byte is left out whole.
      {a299 + "\u00e9" + "tail", a299 + "\u2026 (305 bytes)"},
      {a298 + "\u20ac" + "tail", a298 + "\u2026 (305 bytes)"},
      {a297 + "\U0001F600" + "tail", a297 + "\u2026 (305 bytes)"},
      {a299 + "\u00e9\nnext", a299 + "\u2026 (301 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_error_line(c.err), c.line) << c.err;
}

}  // namespace
}  // namespace kelvo::agent
