#include "agent/capture/display_id.h"

#include <gtest/gtest.h>

namespace kelvo::agent {
namespace {

TEST(DisplayId, Fnv1aMatchesPublishedVectors) {
  struct Case {
    const char* input;
    uint64_t hash;
  };
  for (const Case& c : {Case{"", 0xcbf29ce484222325ULL}, Case{"a", 0xaf63dc4c8601ec8cULL},
                        Case{"foobar", 0x85944171f73967e8ULL}}) {
    EXPECT_EQ(fnv1a64(c.input), c.hash) << c.input;
  }
}

TEST(DisplayId, FormsOfTheId) {
  EXPECT_EQ(stable_display_id("foobar"), "win-monitor:85944171f73967e8");
  EXPECT_EQ(stable_display_id(""), "win-monitor:cbf29ce484222325");
  EXPECT_EQ(ephemeral_display_id(0x1a2b), "ephemeral-win:0000000000001a2b");
  EXPECT_EQ(collision_display_id(0xffffffffffffffffULL), "ephemeral-collision:ffffffffffffffff");
}

TEST(DisplayId, Validation) {
  struct Case {
    std::string id;
    bool valid;
  };
  for (const Case& c : {Case{"win-monitor:00ff", true}, Case{"a.b_c~d-e:f", true}, Case{"", false},
                        Case{std::string(128, 'x'), true}, Case{std::string(129, 'x'), false},
                        Case{"has space", false}, Case{"slash/", false}, Case{"\xc3\xa9", false}}) {
    EXPECT_EQ(valid_display_id(c.id), c.valid) << c.id;
  }
}

}  // namespace
}  // namespace kelvo::agent
