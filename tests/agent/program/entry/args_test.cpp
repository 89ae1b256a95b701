#include "agent/program/args.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "agent/program/resolution.h"
#include "tests/common/scratch.h"

namespace kelvo::agent {
namespace {

using nlohmann::json;

using test_support::ScopedEnv;

TEST(Args, NumberParsers) {
  constexpr auto kNone = std::nullopt;
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {std::nullopt, kNone, kNone},
      {"", kNone, kNone},
      {"0", 0, 0},
      {"007", 7, 7},
      {"+1920", 1920, 1920},
      {"+", kNone, kNone},
      {"++1", kNone, kNone},
      {"+-1", kNone, kNone},
      {"-", kNone, kNone},
      {"-1", kNone, kNone},
      {"-0", kNone, kNone},
      {" 1", kNone, kNone},
      {"1 ", kNone, kNone},
      {"1\n", kNone, kNone},
      {"1a", kNone, kNone},
      {"0x10", kNone, kNone},
      {"1e3", kNone, kNone},
      {"1.0", kNone, kNone},
      {"\xEF\xBC\x91", kNone, kNone},  // fullwidth digit one
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", kNone, 4294967296u},
      {"18446744073709551615", kNone, 18446744073709551615u},
      {"18446744073709551616", kNone, kNone},
      {"99999999999999999999999", kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(absent)");
    EXPECT_EQ(parse_u32_arg(c.text), c.u32);
    EXPECT_EQ(parse_count_arg(c.text), c.count);
  }
}

TEST(Args, ParseJsonArg) {
  const struct {
    std::optional<std::string_view> text;
    std::optional<json> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"{}", json::object()},
      {" \n{\"path\":\"/tmp\",\"n\":1}\r\n\t", json{{"path", "/tmp"}, {"n", 1}}},
      {"[1,2]", json::array({1, 2})},
      {"5", json(5)},
      {"\"s\"", json("s")},
      {"null", json(nullptr)},  // a JSON null is a value, not a failure
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"{'a':1}", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"/* c */ {}", std::nullopt},
      {"stats", std::nullopt},
      {"\"\xFF\"", std::nullopt},  // invalid UTF-8 inside a string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(absent)");
    EXPECT_EQ(parse_json_arg(c.text), c.expected);
  }
}

// No depth limit: nesting as deep as one command-line argument can hold
// parses (and is released) without exhausting the stack.
TEST(Args, ParseJsonArgDeepNesting) {
  constexpr std::size_t kDepth = 60000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto value = parse_json_arg(text);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_array());
}

TEST(Args, OptionValue) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    const char* option;
    std::optional<std::string> expected;
  } cases[] = {
      {{"tq-agent", "enroll", "--server", "https://s"}, "--server", "https://s"},
      {{"tq-agent", "enroll", "--server"}, "--server", std::nullopt},
      {{"tq-agent", "--name", "a", "--name", "b"}, "--name", "a"},
      // The value is taken whatever it holds, another option included.
      {{"tq-agent", "--server", "--name", "n"}, "--server", "--name"},
      {{"tq-agent", "--password", "--server", "--server", "s"}, "--server", "--server"},
      {{"tq-agent", "--name", ""}, "--name", ""},
      // Only exact matches.
      {{"tq-agent", "--server=https://s"}, "--server", std::nullopt},
      {{"tq-agent", "--Server", "x"}, "--server", std::nullopt},
      {{"tq-agent", " --server", "x"}, "--server", std::nullopt},
      {{}, "--server", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(option_value(c.args, c.option), c.expected);
  }
}

TEST(Args, HasAccountSessionArg) {
  EXPECT_TRUE(has_account_session_arg({"tq-agent", "enroll", "--server", "s", "--account-session-stdout"}));
  EXPECT_FALSE(has_account_session_arg({}));
  EXPECT_FALSE(has_account_session_arg(
      {"tq-agent", "enroll", "--account-session-stdout=1", " --account-session-stdout", "--ACCOUNT-SESSION-STDOUT"}));
}

TEST(Args, HostNameFromEnvironment) {
  const struct {
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string expected;
  } cases[] = {
      {std::nullopt, "box", "box"},
      {std::nullopt, std::nullopt, "My PC"},
      {"PC-1", "box", "PC-1"},
      {"", "box", "My PC"},  // an empty COMPUTERNAME does not fall through
      {std::nullopt, "", "My PC"},
      {"\xFF", "box", "box"},  // invalid UTF-8 counts as unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.computername.value_or("(unset)") + " / " + c.hostname.value_or("(unset)"));
    ScopedEnv computer("COMPUTERNAME", c.computername);
    ScopedEnv host("HOSTNAME", c.hostname);
    EXPECT_EQ(host_name(), c.expected);
  }
}

TEST(Args, VersionAndBuildFromEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::string version;
    std::string build;
  } cases[] = {
      {std::nullopt, "", "202609070144"},
      {"", "", "202609070144"},
      {"\xFF", "", "202609070144"},
      {"1.4.2", "1.4.2", "1.4.2"},
      {" ", " ", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv version("TQ_APP_VERSION", c.value);
    ScopedEnv build("TQ_APP_BUILD", c.value);
    EXPECT_EQ(app_version(), c.version);
    EXPECT_EQ(app_build(), c.build);
  }
}

TEST(Resolution, Parse) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  const struct {
    std::string_view text;
    std::optional<Size> expected;
  } cases[] = {
      {"1920x1080", Size{1920, 1080}},
      {" 1280 X 720 ", Size{1280, 720}},
      {"\t1280\n\xC2\xA0x\xE3\x80\x80" "720\xE2\x80\xA8", Size{1280, 720}},  // NBSP, ideographic space, LS
      {"+800x+600", Size{800, 600}},
      {"0x0", Size{0, 0}},
      {"4294967295x4294967295", Size{4294967295u, 4294967295u}},
      {"1920x", std::nullopt},
      {"x1080", std::nullopt},
      {"1920x \xE2\x80\x83", std::nullopt},  // only white space after the x
      {"1920x1080x1", std::nullopt},
      {"-1x5", std::nullopt},
      {"4294967296x1", std::nullopt},
      {"1920*1080", std::nullopt},
      {"", std::nullopt},
      {"+ 800x600", std::nullopt},
      {"1920x1080p", std::nullopt},
      {"1\xE2\x80\x8B" "920x1080", std::nullopt},  // zero-width space is not white space
      {"\xC0\xA0" "1920x1080", std::nullopt},      // an overlong blank is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_resolution(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kelvo::agent
