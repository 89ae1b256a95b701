// The positioned JSON event reader: events in text order with duplicate
// members kept, integers apart from other numbers, positions (a number or a
// misplaced token is placed after the byte that ends it), and the
// descriptions used in refusal messages.
#include <gtest/gtest.h>

#include "common/json_events.h"

namespace kelvo {
namespace {

// Writes every event as a word, with the reader's position at keys.
class Recorder final : public JsonEvents {
 public:
  explicit Recorder(const JsonEventReader& reader) : reader_(reader) {}
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool integer(std::int64_t v) override { return add("i" + std::to_string(v)); }
  bool unsigned_integer(std::uint64_t v) override { return add("u" + std::to_string(v)); }
  bool floating(double v) override { return add("f" + describe_float(v)); }
  bool string(std::string& v) override { return add("s" + v); }
  bool begin_object() override { return add("{"); }
  bool key(std::string& k) override {
    const auto p = reader_.position();
    return add("k" + k + "@" + std::to_string(p.line) + ":" + std::to_string(p.column));
  }
  bool end_object() override { return add("}"); }
  bool begin_array() override { return add("["); }
  bool end_array() override { return add("]"); }
  std::string out;

 private:
  bool add(const std::string& w) {
    out += (out.empty() ? "" : " ") + w;
    return true;
  }
  const JsonEventReader& reader_;
};

TEST(JsonEventReader, EventsInTextOrderWithDuplicatesAndNumberKinds) {
  const std::string text = "{\"a\":1,\n \"a\":-2,\"b\":[2.5,1e2,18446744073709551615,18446744073709551616,null,true]}";
  JsonEventReader reader(text);
  Recorder rec(reader);
  ASSERT_TRUE(reader.read(rec));
  EXPECT_EQ(rec.out,
            "{ ka@1:4 u1 ka@2:4 i-2 kb@2:11 [ f2.5 f100.0 u18446744073709551615 f18446744073709552000.0 null true ] }");
}

TEST(JsonEventReader, SyntaxErrorsAndDepth) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 7"},
      {"[1 2]", "expected `,` or `]` at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"tru", "expected ident at line 1 column 3"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string(3, '['), "recursion limit exceeded at line 1 column 3"},
  };
  for (const auto& c : cases) {
    JsonEventReader reader(c.text, 3);
    Recorder rec(reader);
    auto read = reader.read(rec);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
  JsonEventReader two("[[]]", 3);
  Recorder rec(two);
  EXPECT_TRUE(two.read(rec));
}

TEST(Describe, FloatsAndStrings) {
  const std::pair<double, const char*> floats[] = {
      {1.5, "1.5"}, {2.0, "2.0"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000.0"}, {1e-7, "0.0000001"},
      {0.1, "0.1"}, {123456.789, "123456.789"}, {0.0, "0.0"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(describe_float(v), text) << text;
  EXPECT_EQ(describe_string("a\"b\\c\nd\te\x01"), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\"");
}

}  // namespace
}  // namespace kelvo
