#include "agent/fleet/canonical_json.h"

#include <gtest/gtest.h>

#include "agent/fleet/idempotency.h"

namespace kelvo::agent::fleet {
namespace {

TEST(CanonicalJson, Table) {
  struct Case {
    const char* json;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({ "b" : 1, "a" : [true, null, "x"] })", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"b":{"d":1,"c":2},"B":0,"a":0,"ab":1})", R"({"B":0,"a":0,"ab":1,"b":{"c":2,"d":1}})"},
      {"1", "1"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", "1.0"},
      {"5e0", "5.0"},
      {"0.001234", "0.001234"},
      {"1.5e-5", "0.000015"},
      {"123456789.5", "123456789.5"},
      {"9999999999999998", "9999999999999998"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"1e30", "1e30"},
      {"1.234e33", "1.234e33"},
      {"-2.5e40", "-2.5e40"},
      {"1e-7", "1e-7"},
      {"1.25e-6", "1.25e-6"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {R"("a\"b\\c\n\t\b\f\r\u0001\u001f/é\u007f")", "\"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u0001\\u001f/é\x7f\""},
      {R"({"\u0000":"\u00e9"})", "{\"\\u0000\":\"é\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(nlohmann::json::parse(c.json)), c.canonical) << c.json;
  }
}

TEST(CanonicalJson, OneAndOnePointZeroDiffer) {
  EXPECT_NE(canonical_json(nlohmann::json::parse(R"({"n":1})")), canonical_json(nlohmann::json::parse(R"({"n":1.0})")));
}

TEST(IdempotencyVectors, BindingOfPowerLock) {
  const auto binding = idempotency_binding(
      "power", nlohmann::json::parse(R"({"action":"lock","idempotencyKey":"k-1","_idempotencyNamespace":"ns"})"));
  EXPECT_EQ(binding, nlohmann::json::parse(R"({"schema":2,"op":"power",
      "requestSha256":"438eda6d174423859ff24edbf3c0a5553af700359405983fb9b3415d10a9a765"})"));
  // The key and namespace never enter the binding.
  EXPECT_EQ(binding, idempotency_binding("power", nlohmann::json::parse(R"({"action":"lock"})")));
  // A value that is not an object is hashed as it is.
  EXPECT_EQ(idempotency_binding("kill", nlohmann::json::parse("[1]"))["requestSha256"],
            idempotency_binding("kill", nlohmann::json::parse("[ 1 ]"))["requestSha256"]);
}

TEST(IdempotencyVectors, RequestIds) {
  EXPECT_EQ(idempotency_request_id("dev-1", "legacy-server", "key-1"),
            "2f5d36380faca0d1ff9c74b75d9c3e63e5951fadc8302db04d808ac79e2e4390");
  EXPECT_EQ(idempotency_request_id("unenrolled-device", "ns-a", "k"),
            "8b8c7b201fb4e4e9cb827f34571742780fd485a95d869b35ab2909df53bdb5ab");
}

}  // namespace
}  // namespace kelvo::agent::fleet
