#include "common/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/paths.h"

namespace kelvo {
namespace {

TEST(Utf8, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},               // truncated
      {"\xC0\xAF", false},           // overlong
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Env, InvalidUtf8CountsAsUnsetAndEmptyStays) {
  setenv("KELVO_TEST_VAR", "\xFF", 1);
  EXPECT_FALSE(env_var("KELVO_TEST_VAR"));
  setenv("KELVO_TEST_VAR", "", 1);
  EXPECT_EQ(env_var("KELVO_TEST_VAR"), std::optional<std::string>(""));
  setenv("KELVO_TEST_VAR", " 1", 1);
  EXPECT_FALSE(env_flag_exactly_one("KELVO_TEST_VAR"));
  setenv("KELVO_TEST_VAR", "1", 1);
  EXPECT_TRUE(env_flag_exactly_one("KELVO_TEST_VAR"));
  unsetenv("KELVO_TEST_VAR");
  EXPECT_FALSE(env_is_set("KELVO_TEST_VAR"));
}

TEST(Paths, AppDataWinsEvenWhenEmptyElseXdg) {
  setenv("APPDATA", "/tmp/appdata-x", 1);
  EXPECT_EQ(platform::agent_data_dir(), std::filesystem::path("/tmp/appdata-x/Kelvo"));
  setenv("APPDATA", "", 1);
  EXPECT_EQ(platform::agent_data_dir(), std::filesystem::path("Kelvo"));
  unsetenv("APPDATA");
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-y", 1);
  EXPECT_EQ(platform::agent_data_dir(), std::filesystem::path("/tmp/xdg-y/Kelvo"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/tmp/home-z", 1);
  EXPECT_EQ(platform::agent_data_dir(), std::filesystem::path("/tmp/home-z/.config/Kelvo"));
}

}  // namespace
}  // namespace kelvo
