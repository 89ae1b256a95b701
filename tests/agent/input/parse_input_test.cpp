// What the "input" channel's parser lets through to the injector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/input/input_message.h"

namespace kelvo::agent {
namespace {

std::optional<InputCommand> parse(const std::string& text, bool is_text = true, bool paste_allowed = true) {
  return parse_input_message(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), is_text,
                             paste_allowed);
}

std::optional<InputMsg> msg(const std::string& text) {
  auto c = parse(text);
  if (!c || !std::holds_alternative<InputMsg>(*c)) return std::nullopt;
  return std::get<InputMsg>(*c);
}

struct Case {
  const char* text;
  std::optional<InputMsg> expected;  // nothing: dropped
};

TEST(ParseInputMessage, AcceptsAndRefusesByTheTable) {
  const std::vector<Case> cases = {
      {R"({"type":"mouse","action":"move","x":0.5,"y":0.5})", MouseInput{"move", 0, 0.5, 0.5}},
      {R"({"type":"mouse","action":"down","button":2,"x":1,"y":0})", MouseInput{"down", 2, 1, 0}},
      {R"({"type":"mouse","action":"down","button":-7,"x":0,"y":0})", MouseInput{"down", -7, 0, 0}},
      {R"({"type":"mouse","action":"down","button":9223372036854775807,"x":0,"y":0})",
       MouseInput{"down", INT64_MAX, 0, 0}},
      {R"({"type":"mouse","action":"down","button":9223372036854775808,"x":0,"y":0})", std::nullopt},
      {R"({"type":"mouse","action":"down","button":2.0,"x":1,"y":0})", std::nullopt},
      {R"({"type":"mouse","action":"down","button":1e0,"x":1,"y":0})", std::nullopt},
      {R"({"type":"mouse","action":"down","button":"1","x":1,"y":0})", std::nullopt},
      {R"({"type":"mouse","action":"down","button":true,"x":1,"y":0})", std::nullopt},
      {R"({"type":"mouse","action":"down","button":null,"x":1,"y":0})", std::nullopt},
      {R"({"type":"mouse","action":"move","x":1e2,"y":-2.5E-1})", MouseInput{"move", 0, 100, -0.25}},
      {R"({"type":"mouse","action":"move","x":0.5})", std::nullopt},
      {R"({"type":"mouse","action":"move","x":"0.5","y":0.5})", std::nullopt},
      {R"({"type":"mouse","action":"wiggle","x":0.5,"y":0.5,"extra":null})", MouseInput{"wiggle", 0, 0.5, 0.5}},
      {R"({"type":"mouse","action":"move","x":0.1,"y":0.5,"x":0.9})", MouseInput{"move", 0, 0.9, 0.5}},
      {R"({"type":"wheel","dx":1,"dy":-2})", WheelInput{1, -2}},
      {R"({"type":"wheel","dx":1})", std::nullopt},
      {R"({"type":"wheel","dx":1,"dy":null})", std::nullopt},
      {R"({"type":"key","action":"down","code":"KeyA"})", KeyInput{"down", "KeyA", "", false, false, false, false}},
      {R"({"type":"key","action":"down","code":"KeyA","key":"A","shift":true,"meta":false})",
       KeyInput{"down", "KeyA", "A", false, false, false, true}},
      {R"({"type":"key","action":"down"})", std::nullopt},
      {R"({"type":"key","action":"down","code":"KeyA","ctrl":null})", std::nullopt},
      {R"({"type":"key","action":"down","code":"KeyA","ctrl":1})", std::nullopt},
      {R"({"type":"Mouse","action":"move","x":0.5,"y":0.5})", std::nullopt},
      {R"({"type":"touch","x":0.5,"y":0.5})", std::nullopt},
      {R"({"action":"move","x":0.5,"y":0.5})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      // Array form: values in declared order, defaulted ones only left off at the end.
      {R"(["key","up","ShiftLeft"])", KeyInput{"up", "ShiftLeft", "", false, false, false, false}},
      {R"(["key","down","KeyA","a",false,true])", KeyInput{"down", "KeyA", "a", false, true, false, false}},
      {R"(["key","down","KeyA","a",false,false,false,false,false])", std::nullopt},
      {R"(["mouse","move",0,0.25,0.75])", MouseInput{"move", 0, 0.25, 0.75}},
      {R"(["mouse","move",0.5,0.5])", std::nullopt},
      {R"(["wheel",3,4])", WheelInput{3, 4}},
      {R"(["wheel",3])", std::nullopt},
      {R"(["paste","x","down","KeyV","",false,false,false,false])", std::nullopt},
      {R"([])", std::nullopt},
      // One JSON value with white space around it, nothing else.
      {" \t\r\n{\"type\":\"wheel\",\"dx\":0,\"dy\":1}\n ", WheelInput{0, 1}},
      {R"({"type":"wheel","dx":0,"dy":1} {})", std::nullopt},
      {R"({"type":"wheel","dx":0,"dy":1)", std::nullopt},
      {R"("mouse")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(msg(c.text), c.expected);
  }
}

TEST(ParseInputMessage, SizeAndTextChecksComeFirst) {
  const std::string head = R"({"type":"wheel","dx":0,"dy":1,"pad":")";
  const std::string tail = R"("})";
  std::string at_limit = head + std::string(kMaxInputMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), 15999u);
  EXPECT_TRUE(msg(at_limit));
  std::string over = head + std::string(16000 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(over.size(), 16000u);
  EXPECT_FALSE(parse(over));
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse(R"({"type":"mouse","action":"move","x":0.5,"y":0.5})", /*is_text=*/false));
}

std::string paste_text(const std::string& members) { return "{\"type\":\"paste\"," + members + "}"; }
const std::string kGoodMembers =
    R"("text":"hello","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false)";

TEST(ParseInputMessage, PasteOnlyWithEveryRule) {
  auto accepted = parse(paste_text(kGoodMembers));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(std::holds_alternative<PasteRequest>(*accepted));
  EXPECT_EQ(std::get<PasteRequest>(*accepted), (PasteRequest{"hello", false, true, false, false}));

  // Without the clipboard capability it is dropped whole, never a key event.
  EXPECT_FALSE(parse(paste_text(kGoodMembers), true, /*paste_allowed=*/false));

  const std::vector<std::string> refused = {
      R"("text":"hello","action":"up","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false)",
      R"("text":"hello","action":"down","code":"KeyC","key":"","meta":false,"ctrl":true,"alt":false,"shift":false)",
      R"("text":"hello","action":"down","code":"KeyV","key":"v","meta":false,"ctrl":true,"alt":false,"shift":false)",
      R"("text":"","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false)",
      R"("text":"hello","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false)",
      kGoodMembers + R"(,"extra":1)",
      R"("text":"hello","action":"down","code":"KeyV","key":"","meta":false,"ctrl":1,"alt":false,"shift":false)",
      R"("text":null,"action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false)",
  };
  for (const auto& members : refused) {
    SCOPED_TRACE(members);
    EXPECT_FALSE(parse(paste_text(members)));
  }

  // A text of 15,999 bytes cannot fit in a message with its eight other
  // members, so the message cap is what bounds it; the longest that fits passes.
  std::string frame = paste_text(R"("text":"","action":"down","code":"KeyV","key":"","meta":false,"ctrl":false,)"
                                 R"("alt":false,"shift":false)");
  std::string longest(kMaxInputMessageBytes - frame.size(), 'p');
  std::string message = paste_text("\"text\":\"" + longest +
                                   R"(","action":"down","code":"KeyV","key":"","meta":false,"ctrl":false,)"
                                   R"("alt":false,"shift":false)");
  ASSERT_EQ(message.size(), kMaxInputMessageBytes);
  auto big = parse(message);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<PasteRequest>(*big).text.size(), longest.size());
}

}  // namespace
}  // namespace kelvo::agent
