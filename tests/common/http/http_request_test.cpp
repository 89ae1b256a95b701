// The general HTTPS client against the service double over TLS: headers both
// ways, the body cap and the sink, the stall and overall limits, and the
// redirect rules (same origin over https only, "authorization" dropped, at
// most five hops).

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::ServiceDouble;

class HttpRequestTest : public ::testing::Test {
 protected:
  HttpRequestTest() : service(test::Options{.tls = true}) { profile.extra_ca_file = service.ca_file().string(); }

  Result<HttpResult> get(const std::string& path, HttpHeaders headers = {}) {
    HttpCall call;
    call.url = service.http_url() + path;
    call.headers = std::move(headers);
    return http_request(call, profile);
  }

  ServiceDouble service;
  HttpProfile profile = default_service_profile();
};

TEST_F(HttpRequestTest, GetSendsHeadersAndReadsTheAnswersHeaders) {
  service.route("GET", "/api/machines", HttpReply{.status = 200, .body = R"({"machines":[]})"});
  auto r = get("/api/machines", {{"authorization", "Bearer tok"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"machines":[]})");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->content_length(), 15u);
  auto recs = service.records();
  ASSERT_EQ(recs.requests.size(), 1u);
  EXPECT_EQ(recs.requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(recs.requests[0].method, "GET");
}

TEST_F(HttpRequestTest, PostCarriesAJsonBody) {
  service.route("POST", "/api/remove", HttpReply{.status = 204, .body = ""});
  HttpCall call{.method = "POST", .url = service.http_url() + "/api/remove", .body = R"({"deviceId":"d1"})"};
  auto r = http_request(call, profile);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  auto recs = service.records();
  ASSERT_EQ(recs.requests.size(), 1u);
  EXPECT_EQ(recs.requests[0].body, R"({"deviceId":"d1"})");
  EXPECT_EQ(recs.requests[0].header("content-type"), "application/json");
}

TEST(HttpContentLength, DecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{"0", 0},       {"42", 42},         {"+42", 42},          {"", std::nullopt},
                        {"+", std::nullopt}, {"-1", std::nullopt}, {"4 2", std::nullopt}, {"abc", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.want) << c.text;
}

TEST_F(HttpRequestTest, LyingOrNonNumericContentLength) {
  // Shorter body than announced: the transfer is incomplete, a failure.
  service.route("GET", "/short", HttpReply{.status = 200, .body = "abc", .content_length = "10"});
  auto shorter = get("/short");
  EXPECT_FALSE(shorter);
  // A length that is no number: the answer cannot be framed, a failure too.
  service.route("GET", "/nan", HttpReply{.status = 200, .body = "abc", .content_length = "lots"});
  EXPECT_FALSE(get("/nan"));
  // A longer body than announced: only the announced bytes are the answer.
  service.route("GET", "/long", HttpReply{.status = 200, .body = "abcdef", .content_length = "3"});
  auto longer = get("/long");
  ASSERT_TRUE(longer) << longer.error().message();
  EXPECT_EQ(longer->body, "abc");
}

TEST_F(HttpRequestTest, BodyPastTheCapFails) {
  service.route("GET", "/big", HttpReply{.status = 200, .body = std::string(5000, 'x')});
  profile.max_body_bytes = 4096;
  auto r = get("/big");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("larger than 4096"), std::string::npos) << r.error().message();
  profile.max_body_bytes = 5000;
  EXPECT_TRUE(get("/big"));
}

TEST_F(HttpRequestTest, SinkReceivesTheBodyPastTheCap) {
  service.route("GET", "/file", HttpReply{.status = 200, .body = std::string(100000, 'y')});
  profile.max_body_bytes = 10;
  std::string got;
  HttpCall call{.url = service.http_url() + "/file"};
  auto r = http_request(call, profile, [&](std::string_view chunk) {
    got += chunk;
    return true;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got.size(), 100000u);
  EXPECT_TRUE(r->body.empty());
  auto refused = http_request(call, profile, [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "aborted by the receiver");
}

TEST_F(HttpRequestTest, HeadIsSeenBeforeTheBodyAndMayRefuseIt) {
  service.route("GET", "/file", HttpReply{.status = 404, .body = "gone", .headers = {{"X-Kind", "a"}}});
  service.route("GET", "/empty", HttpReply{.status = 204, .body = ""});
  std::vector<std::string> seen;
  HttpCall call{.url = service.http_url() + "/file"};
  call.on_head = [&](long status, const HttpHeaders& headers) {
    seen.push_back(std::to_string(status) + (headers.empty() ? "" : " " + headers.front().first));
    return status < 400;
  };
  bool body = false;
  auto refused = http_request(call, profile, [&](std::string_view) { return body = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "aborted by the receiver");
  EXPECT_FALSE(body);
  // Without a body the head is seen once the answer has ended.
  call.url = service.http_url() + "/empty";
  EXPECT_TRUE(http_request(call, profile));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("404 ")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("204")) << seen[1];
}

TEST_F(HttpRequestTest, StallAfterHeadersEndsTheCall) {
  service.route("GET", "/stall", HttpReply{.status = 200, .body = "late", .stall_after_headers = 10s});
  profile.stall_timeout = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get("/stall");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST_F(HttpRequestTest, OverallLimitEndsASlowAnswer) {
  service.route("GET", "/slow", HttpReply{.status = 200, .body = "late", .delay = 10s});
  profile.stall_timeout = 0ms;
  profile.overall_timeout = 300ms;
  auto r = get("/slow");
  EXPECT_FALSE(r);
}

TEST_F(HttpRequestTest, ClosedPortIsATransportFailure) {
  HttpCall call{.url = "https://127.0.0.1:1/api/machines"};
  EXPECT_FALSE(http_request(call, profile));
}

TEST_F(HttpRequestTest, SameOriginRedirectDropsAuthorization) {
  service.route("GET", "/old", HttpReply{.status = 302, .body = "", .headers = {{"Location", "/api/machines"}}});
  service.route("GET", "/api/machines", HttpReply{.status = 200, .body = "{}"});
  auto r = get("/old", {{"authorization", "Bearer tok"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  auto recs = service.records();
  ASSERT_EQ(recs.requests.size(), 2u);
  EXPECT_EQ(recs.requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(recs.requests[1].target, "/api/machines");
  EXPECT_EQ(recs.requests[1].header("authorization"), std::nullopt);
}

TEST_F(HttpRequestTest, PostKeepsItsBodyThrough307AndBecomesGetAfter303) {
  service.route("POST", "/a", HttpReply{.status = 307, .body = "", .headers = {{"Location", "/b"}}});
  service.route("POST", "/b", HttpReply{.status = 303, .body = "", .headers = {{"Location", "/c"}}});
  service.route("GET", "/c", HttpReply{.status = 200, .body = "done"});
  HttpCall call{.method = "POST", .url = service.http_url() + "/a", .body = R"({"x":1})"};
  auto r = http_request(call, profile);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
  auto recs = service.records();
  ASSERT_EQ(recs.requests.size(), 3u);
  EXPECT_EQ(recs.requests[1].body, R"({"x":1})");
  EXPECT_EQ(recs.requests[2].method, "GET");
}

TEST_F(HttpRequestTest, RefusedRedirects) {
  const std::string port = std::to_string(service.port());
  struct Case {
    const char* name;
    std::string location;
  };
  const Case cases[] = {
      {"other host", "https://127.0.0.1:" + port + "/x"},
      {"plain http", "http://localhost:" + port + "/x"},
      {"other port", "https://localhost:1/x"},
      {"foreign", "https://example.invalid/x"},
  };
  for (const auto& c : cases) {
    service.route("GET", "/r", HttpReply{.status = 301, .body = "", .headers = {{"Location", c.location}}});
    service.route("GET", "/x", HttpReply{.status = 200, .body = "x"});
    auto r = get("/r", {{"authorization", "Bearer tok"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find("refused a redirect"), std::string::npos) << r.error().message();
  }
  for (const auto& req : service.records().requests) EXPECT_EQ(req.target, "/r");
}

TEST_F(HttpRequestTest, FiveRedirectsFollowedTheSixthRefused) {
  for (int i = 0; i < 6; ++i) {
    service.route("GET", "/h" + std::to_string(i),
                  HttpReply{.status = 302, .body = "", .headers = {{"Location", "/h" + std::to_string(i + 1)}}});
  }
  service.route("GET", "/h6", HttpReply{.status = 200, .body = "end"});
  auto six = get("/h0");
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().message().find("too many redirects"), std::string::npos);
  auto five = get("/h1");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->body, "end");
}

TEST_F(HttpRequestTest, UpdateProfileHandsBackTheRedirect) {
  service.route("GET", "/dl", HttpReply{.status = 302, .body = "", .headers = {{"Location", "https://elsewhere/"}}});
  profile = update_download_profile();
  profile.extra_ca_file = service.ca_file().string();
  auto r = get("/dl");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "https://elsewhere/");
}

}  // namespace
}  // namespace kelvo
