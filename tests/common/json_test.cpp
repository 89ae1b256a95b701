#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

using nlohmann::json;

TEST(ToWire, CompactWithKeysSortedBytewiseAtEveryLevel) {
  json value = json::parse(R"({"b":1,"a":{"d":[1,{"z":0,"Y":1}],"C":null},"\u00e9":2,"B":"x y"})");
  // Upper case sorts before lower case, and a multi-byte UTF-8 key after ASCII.
  EXPECT_EQ(to_wire(value), "{\"B\":\"x y\",\"a\":{\"C\":null,\"d\":[1,{\"Y\":1,\"z\":0}]},\"b\":1,\"\xC3\xA9\":2}");
}

TEST(ToWire, InvalidUtf8IsReplacedNotThrown) {
  json value = {{"t", std::string("ok\xFF\xC3")}};
  std::string wire;
  ASSERT_NO_THROW(wire = to_wire(value));
  EXPECT_EQ(wire, "{\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(ToIndented, KeepsFieldOrderWithTwoSpaceIndentAndNoFinalLineEnd) {
  nlohmann::ordered_json record;
  record["z"] = 1;
  record["a"] = {{"k", "v\"q"}};
  record["e"] = nlohmann::ordered_json::array();
  EXPECT_EQ(to_indented(record), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": \"v\\\"q\"\n  },\n  \"e\": []\n}");
}

TEST(ParseJsonStrict, AcceptsExactlyOneDocument) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":[1,2.5,\"x\",null,true]} \n\t\r", true},
      {"\"just a string\"", true},
      {"42", true},
      {"", false},
      {" \n ", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {"1 2", false},
      {R"({"a":1,})", false},
      {"nul", false},
      {"\xEF\xBB\xBF{}", false},           // byte-order mark
      {"{\"a\":\"\xFF\"}", false},         // invalid UTF-8 inside a string
      {"{\"a\":1}\f", false},              // form feed is not JSON whitespace
      {std::string("{}\0", 3), false},     // NUL after the document
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << "text: " << c.text << (parsed.ok() ? "" : " error: " + parsed.error().message());
  }
  auto parsed = parse_json_strict(R"( {"b":[1,{"c":"d"}],"a":-1} )");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, json::parse(R"({"a":-1,"b":[1,{"c":"d"}]})"));
}

TEST(ParseJsonStrict, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json_strict(nested(128, '[', ']')).ok());
  auto deep = parse_json_strict(nested(129, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("128"), std::string::npos) << deep.error().message();

  EXPECT_TRUE(parse_json_strict(R"({"a":[1]})", 2).ok());
  EXPECT_FALSE(parse_json_strict(R"({"a":[[1]]})", 2).ok());
  EXPECT_FALSE(parse_json_strict(R"([{"a":{}}])", 2).ok());
  // Far past any stack: refused early, no crash.
  EXPECT_FALSE(parse_json_strict(nested(1'000'000, '[', ']')).ok());
}

TEST(ParseJsonStrict, ErrorsDoNotEchoTheInput) {
  // A broken secret must not reach an error line.
  auto parsed = parse_json_strict(R"({"key":"s3cr3t\q"})");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message().find("s3cr3t"), std::string::npos) << parsed.error().message();
  EXPECT_NE(parsed.error().message().find("invalid JSON"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
