#include "common/log_filter.h"

#include <gtest/gtest.h>

namespace kelvo::log {
namespace {

TEST(LogFilter, DecidesByMostSpecificCoveringDirective) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      // prefixes follow module-path boundaries
      {"tq_agent=debug", Level::Debug, "tq_agent", true},
      {"tq_agent=debug", Level::Debug, "tq_agent::capture", true},
      {"tq_agent=debug", Level::Debug, "tq_agent_x", false},
      {"tq_agent=debug", Level::Debug, "tq_agen", false},
      {"tq_agent=debug", Level::Trace, "tq_agent", false},
      {"tq_agent=debug", Level::Error, "tq_agent", true},
      // no covering directive: not logged
      {"tq_agent=debug", Level::Error, "curl", false},
      {"", Level::Error, "tq_agent", false},
      // the longer prefix wins whichever way round the entries come
      {"rtc=info,rtc::mdns=error", Level::Warn, "rtc::mdns", false},
      {"rtc::mdns=error,rtc=info", Level::Warn, "rtc::mdns", false},
      {"rtc::mdns=error,rtc=info", Level::Warn, "rtc::ice", true},
      {"rtc=warn,rtc::ice=trace", Level::Trace, "rtc::ice::agent", true},
      {"rtc=warn,rtc::ice=trace", Level::Info, "rtc", false},
      // a bare level covers every target not covered more specifically
      {"warn", Level::Warn, "anything::at_all", true},
      {"warn", Level::Info, "anything", false},
      {"warn,tq_agent=trace", Level::Trace, "tq_agent::x", true},
      {"trace,tq_agent=off", Level::Error, "tq_agent", false},
      {"trace,tq_agent=off", Level::Error, "tq_agents", true},
      // off, case-insensitive levels, blanks around entries
      {"off", Level::Error, "tq_agent", false},
      {" tq_agent = INFO , rtc=Warn ", Level::Info, "tq_agent", true},
      {" tq_agent = INFO , rtc=Warn ", Level::Warn, "rtc::sctp", true},
      // the same target twice: the later entry holds
      {"tq_agent=error,tq_agent=debug", Level::Debug, "tq_agent", true},
      {"tq_agent=debug,tq_agent=error", Level::Warn, "tq_agent", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).allows(c.level, c.target), c.passes)
        << '"' << c.filter << "\" level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, SkipsUnreadableEntriesWithANoteAndKeepsTheRest) {
  std::vector<std::string> notes;
  Filter filter = Filter::parse("tq_agent=loud,=debug,verbose,a b=info,rtc=info,,x=y=z", &notes);
  EXPECT_TRUE(filter.allows(Level::Info, "rtc::ice"));
  EXPECT_FALSE(filter.allows(Level::Error, "tq_agent"));  // its entry was unreadable
  EXPECT_FALSE(filter.allows(Level::Error, "other"));     // "verbose" is no global level
  ASSERT_EQ(notes.size(), 5u);  // the blank entry is no mistake
  EXPECT_NE(notes[0].find("\"tq_agent=loud\""), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("loud"), std::string::npos);
  EXPECT_NE(notes[1].find("\"=debug\""), std::string::npos) << notes[1];
  EXPECT_NE(notes[2].find("\"verbose\""), std::string::npos) << notes[2];
  EXPECT_NE(notes[3].find("\"a b=info\""), std::string::npos) << notes[3];
  EXPECT_NE(notes[4].find("\"x=y=z\""), std::string::npos) << notes[4];
}

}  // namespace
}  // namespace kelvo::log
