#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "agent/build_info.h"
#include "agent/program/logging.h"
#include "common/log_filter.h"

namespace kelvo::agent {
namespace {

using log::Level;

// Sets or unsets environment variables for one scope.
class EnvScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first, it->second->c_str(), 1) : ::unsetenv(it->first);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(AgentLogFilter, DefaultAndTqLog) {
  struct Case {
    std::optional<std::string> tq_log;
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      // unset: the default filter
      {std::nullopt, Level::Debug, "tq_agent::capture", true},
      {std::nullopt, Level::Debug, "tq_agent", true},
      {std::nullopt, Level::Trace, "tq_agent", false},
      {std::nullopt, Level::Info, "rtc", true},
      {std::nullopt, Level::Debug, "rtc", false},
      {std::nullopt, Level::Info, "rtc::ice", true},
      {std::nullopt, Level::Debug, "rtc::ice", false},
      {std::nullopt, Level::Warn, "rtc::mdns", false},
      {std::nullopt, Level::Error, "rtc::mdns", true},
      {std::nullopt, Level::Info, "rtc::dtls", false},
      {std::nullopt, Level::Warn, "rtc::sctp", true},
      {std::nullopt, Level::Info, "curl", false},
      {std::nullopt, Level::Error, "miniupnpc", false},
      // not valid UTF-8 counts as unset
      {"tq_agent=off\xFF", Level::Debug, "tq_agent", true},
      // set, even empty: used unchanged, the default is gone
      {"", Level::Error, "tq_agent", false},
      {"rtc::ice=trace", Level::Trace, "rtc::ice", true},
      {"rtc::ice=trace", Level::Error, "tq_agent", false},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.set("TQ_LOG", c.tq_log);
    EXPECT_EQ(log::Filter::parse(log_filter_text()).allows(c.level, c.target), c.passes)
        << "TQ_LOG=" << c.tq_log.value_or("(unset)") << " target " << c.target;
  }
}

TEST(AgentLogBanner, VersionAndBuildFallBackWhenUnsetOrEmpty) {
  struct Case {
    std::optional<std::string> version, build;
    std::string shown_version, shown_build;
  } cases[] = {
      {std::nullopt, std::nullopt, "version unknown", "202609070144"},
      {"", "", "version unknown", "202609070144"},
      {"0.14.28", "202612170101", "0.14.28", "202612170101"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.set("TQ_APP_VERSION", c.version);
    env.set("TQ_APP_BUILD", c.build);
    EXPECT_EQ(start_banner(), fmt::format("=== tq-agent {} (build {}, commit {}) starting (pid {}) ===",
                                          c.shown_version, c.shown_build, build::kCommit, ::getpid()));
  }
}

}  // namespace
}  // namespace kelvo::agent
