#include "common/log_format.h"

#include <gtest/gtest.h>

namespace kelvo::log {
namespace {

using namespace std::chrono;

TEST(LogEscape, NoControlCharacterSurvivesButTab) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\nTQ_UPDATE_NOW x", "\\nTQ_UPDATE_NOW x"},
      {"col\tumn", "col\tumn"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\x0b\x0c\x7f", "\\u{b}\\u{c}\\u{7f}"},
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},  // other bytes pass unchanged
      // C1 controls, which terminals act on as on ESC (U+009B is CSI).
      {"csi \xC2\x9B" "2J", "csi \\u{9b}2J"},
      {"\xC2\x80\xC2\x9F\xC2\x85", "\\u{80}\\u{9f}\\u{85}"},
      {"nbsp \xC2\xA0 \xC2\xA9 cut \xC2", "nbsp \xC2\xA0 \xC2\xA9 cut \xC2"},
      {"stray \x9B", "stray \x9B"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(LogLine, TimeLevelTargetAndMessage) {
  // 2026-12-17T01:02:03.045006Z
  const auto t = sys_days{year{2026} / 12 / 17} + hours{1} + minutes{2} + seconds{3} + microseconds{45006};
  EXPECT_EQ(format_line(t, Level::Info, "tq_agent", "hello"), "2026-12-17T01:02:03.045006Z  INFO tq_agent: hello\n");
  EXPECT_EQ(format_line(t, Level::Warn, "rtc::ice", "w"), "2026-12-17T01:02:03.045006Z  WARN rtc::ice: w\n");
  EXPECT_EQ(format_line(t, Level::Error, "a", "e"), "2026-12-17T01:02:03.045006Z ERROR a: e\n");
  EXPECT_EQ(format_line(t, Level::Debug, "a", "d"), "2026-12-17T01:02:03.045006Z DEBUG a: d\n");
  EXPECT_EQ(format_line(t, Level::Trace, "a", "t"), "2026-12-17T01:02:03.045006Z TRACE a: t\n");
  // sub-microsecond parts are cut, not rounded into the next second
  const auto late = sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + nanoseconds{999'999'999};
  EXPECT_EQ(format_line(late, Level::Info, "a", ""), "1999-12-31T23:59:59.999999Z  INFO a: \n");
  // a message with line breaks stays one line
  EXPECT_EQ(format_line(t, Level::Info, "a", "x\ny"), "2026-12-17T01:02:03.045006Z  INFO a: x\\ny\n");
}

}  // namespace
}  // namespace kelvo::log
