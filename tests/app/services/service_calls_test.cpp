// The service calls of the request worker against the TLS service double:
// each call's answers (success, 401, 403, 409, 500 with an "error", not JSON,
// closed port, stall) become the page's texts and replies; the bearer; the
// reauth race; idempotency keys; the fleet table.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <set>

#include <unistd.h>

#include "app/services/request_handlers.h"
#include "tests/app/services/fake_account.h"
#include "tests/support/desktop/stuck_opener.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpReply;

class ServiceCalls : public ::testing::Test {
 protected:
  ServiceCalls() : service(test::Options{.tls = true}) {
    deps.endpoint.base_url = service.http_url();
    deps.endpoint.service.extra_ca_file = service.ca_file().string();
    deps.endpoint.service.stall_timeout = 1s;
    deps.endpoint.fleet.extra_ca_file = service.ca_file().string();
    deps.endpoint.fleet.overall_timeout = 1500ms;
    deps.account = &account;
    deps.tray_refresh = [this] { ++refreshes; };
    deps.this_device_id = [this] { return device_id; };
    deps.open_url = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      if (!open_error.empty()) return Error(open_error);
      return success();
    };
  }

  json handle(const Req& r) {
    auto reply = handle_service_request(r, deps);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(json());
  }

  test::ServiceDouble service;
  FakeAccount account;
  ServiceHandlerDeps deps;
  int refreshes = 0;
  std::string device_id;
  std::vector<std::string> opened;
  std::string open_error;
};

json err(const std::string& text) { return {{"ok", false}, {"error", text}}; }

const json kReauth = {{"ok", false}, {"reauth", true}, {"error", "your saved sign-in expired — sign in again"}};

TEST_F(ServiceCalls, HostsAnswers) {
  const std::string list =
      R"({"machines":[{"deviceId":"me","name":"Desk"},{"deviceId":"a","name":"A","online":false},{"name":"Desk"},{"x":1}]})";
  struct Case {
    const char* name;
    HttpReply reply;
    json want;
    const char* prefix;
  };
  const Case cases[] = {
      {"ok", {.status = 200, .body = list},
       {{"ok", true}, {"machines", json::parse(R"([{"deviceId":"a","name":"A","online":false},{"name":"Desk"},{"x":1}])")}},
       ""},
      {"no machines member", {.status = 200, .body = "{}"}, {{"ok", true}, {"machines", json::array()}}, ""},
      {"403 as other", {.status = 403, .body = "{}"}, nullptr, "couldn't reach the server: "},
      {"500", {.status = 500, .body = R"({"error":"boom"})"}, nullptr, "couldn't reach the server: "},
      {"not json", {.status = 200, .body = "<html>"}, nullptr, "bad response: "},
      {"stall", {.status = 200, .body = list, .stall_after_headers = 10s}, nullptr, "couldn't reach the server: "},
  };
  device_id = "me";
  for (const auto& c : cases) {
    service.route("GET", "/api/machines", c.reply);
    const json got = handle(req::Hosts{});
    if (!c.want.is_null()) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_EQ(got["ok"], false) << c.name;
      EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.prefix)) << c.name << ": " << got.dump();
    }
  }
  for (const auto& r : service.records().requests) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(account.retired, 0);
}

TEST_F(ServiceCalls, HostsWithoutEnrollmentDropsByName) {
  service.route("GET", "/api/machines",
                HttpReply{.status = 200, .body = R"({"machines":[{"name":"Desk"},{"deviceId":"b"},{"name":"desk"}]})"});
  EXPECT_EQ(handle(req::Hosts{})["machines"], json::parse(R"([{"deviceId":"b"},{"name":"desk"}])"));
}

TEST_F(ServiceCalls, SignedOutMakesNoRequest) {
  account.session.clear();
  EXPECT_EQ(handle(req::Hosts{}), err("sign in again to list your machines"));
  EXPECT_EQ(handle(req::RemoveHost{"a"}), err("sign in again to change your machines"));
  EXPECT_EQ(handle(req::PowerHost{"a", "restart"}), err("sign in again to change your machines"));
  EXPECT_EQ(handle(req::Fleet{"stats", json::object()}), err("sign in again to use this"));
  EXPECT_TRUE(service.records().requests.empty());
}

TEST_F(ServiceCalls, UnauthorizedRetiresTheSessionOnce) {
  service.route("GET", "/api/machines", HttpReply{.status = 401, .body = "{}"});
  EXPECT_EQ(handle(req::Hosts{}), kReauth);
  EXPECT_EQ(account.retired, 1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(account.token(), "");
}

TEST_F(ServiceCalls, UnauthorizedAfterANewSignInKeepsTheNewSession) {
  service.route("GET", "/api/machines", [this](const test::HttpRequest&) {
    std::lock_guard lock(account.mu);
    account.session = "tok-2";  // the user signed in again during the call
    return HttpReply{.status = 401, .body = "{}"};
  });
  EXPECT_EQ(handle(req::Hosts{}), err("your sign-in changed — try again"));
  EXPECT_EQ(account.token(), "tok-2");
  EXPECT_EQ(refreshes, 0);
}

TEST_F(ServiceCalls, RemoveAndPowerAnswers) {
  struct Case {
    unsigned status;
    json remove, power;
  };
  const Case cases[] = {
      {200, {{"ok", true}}, {{"ok", true}}},
      {403, err("that isn't one of your machines"), err("that isn't one of your machines")},
      {409, nullptr, err("that machine is offline")},
      {500, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    service.route("POST", "/api/remove", HttpReply{.status = c.status, .body = R"({"error":"x"})"});
    service.route("POST", "/api/power", HttpReply{.status = c.status, .body = R"({"error":"x"})"});
    const json r = handle(req::RemoveHost{"dev"});
    const json p = handle(req::PowerHost{"dev", "restart"});
    const auto check = [&](const json& got, const json& want) {
      if (want.is_null()) {
        EXPECT_EQ(got["error"], "couldn't reach the server: the server answered with status " + std::to_string(c.status));
      } else {
        EXPECT_EQ(got, want) << c.status;
      }
    };
    check(r, c.remove);
    check(p, c.power);
  }
  const auto recs = service.records().requests;
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(json::parse(recs[0].body), json({{"deviceId", "dev"}}));
  const json power = json::parse(recs[1].body);
  EXPECT_EQ(power["action"], "restart");
  EXPECT_TRUE(std::regex_match(power["idempotencyKey"].get<std::string>(),
                               std::regex("windows:power:[0-9]+:[0-9]+:[0-9]+")));
}

TEST_F(ServiceCalls, ClosedPortIsCouldntReach) {
  deps.endpoint.base_url = "https://127.0.0.1:1";
  EXPECT_TRUE(handle(req::Hosts{})["error"].get<std::string>().starts_with("couldn't reach the server: "));
  EXPECT_TRUE(handle(req::RemoveHost{"d"})["error"].get<std::string>().starts_with("couldn't reach the server: "));
}

TEST_F(ServiceCalls, FleetAnswers) {
  struct Case {
    const char* name;
    HttpReply reply;
    json want;
  };
  const Case cases[] = {
      {"object", {.status = 200, .body = R"({"ok":true,"n":3})"}, {{"ok", true}, {"n", 3}}},
      {"error text", {.status = 400, .body = R"({"error":"too many"})"}, err("too many")},
      {"error not text", {.status = 500, .body = R"({"error":5})"}, err("request failed (500)")},
      {"failure not json", {.status = 502, .body = "gateway"}, err("request failed (502)")},
      {"401", {.status = 401, .body = "{}"}, kReauth},
      {"array", {.status = 200, .body = "[1]"},
       err("bad response: the service's answer is not a JSON object")},
  };
  for (const auto& c : cases) {
    account.session = "tok-1";
    service.route("GET", "/api/fleet/stats", c.reply);
    EXPECT_EQ(handle(req::Fleet{"stats", json::object()}), c.want) << c.name;
  }
  service.route("GET", "/api/fleet/stats", HttpReply{.status = 200, .body = "{not json"});
  EXPECT_TRUE(handle(req::Fleet{"stats", json::object()})["error"].get<std::string>().starts_with("bad response: "));
  service.route("GET", "/api/fleet/stats", HttpReply{.status = 200, .body = "{}", .delay = 5s});
  EXPECT_TRUE(
      handle(req::Fleet{"stats", json::object()})["error"].get<std::string>().starts_with("couldn't reach the server: "));
  for (const auto& r : service.records().requests) EXPECT_EQ(r.body, "") << "GET ops send no body";
}

TEST_F(ServiceCalls, FleetKeysAndTable) {
  service.route("POST", "/api/fleet/throw", HttpReply{.status = 200, .body = "{}"});
  service.route("POST", "/api/fleet/send", HttpReply{.status = 200, .body = "{}"});
  service.route("POST", "/api/wake", HttpReply{.status = 200, .body = "{}"});
  // Every call here is answered: only a hung test meets these limits.
  deps.endpoint.service.stall_timeout = test::ServiceDouble::kCeiling;
  deps.endpoint.fleet.overall_timeout = test::ServiceDouble::kCeiling;
  for (const auto& [op, args] : {std::pair{"throw", json{{"idempotencyKey", "page-key"}, {"a", 1}}},
                                 std::pair{"send", json{{"a", 1}}}, std::pair{"send", json::array({1})},
                                 std::pair{"wake", json{{"deviceId", "x"}}}}) {
    const json reply = handle(req::Fleet{op, args});
    EXPECT_FALSE(reply.contains("error")) << op << ": " << reply.dump();
  }
  EXPECT_EQ(handle(req::Fleet{"format", json::object()}), err("unknown fleet op: format"));
  const auto recs = service.records().requests;
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(json::parse(recs[0].body)["idempotencyKey"], "page-key");
  EXPECT_TRUE(json::parse(recs[1].body)["idempotencyKey"].get<std::string>().starts_with("windows:send:"));
  EXPECT_EQ(json::parse(recs[2].body), json::array({1}));
  EXPECT_FALSE(json::parse(recs[3].body).contains("idempotencyKey"));
  for (const auto& r : recs) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
}

TEST(IdempotencyKey, FormAndDistinct) {
  const std::string pid = std::to_string(::getpid());
  std::set<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.insert(idempotency_key_at("power", 5));
  EXPECT_EQ(keys.size(), 100u);
  EXPECT_TRUE(idempotency_key_at("throw", -7).starts_with("windows:throw:" + pid + ":0:"));
  EXPECT_TRUE(std::regex_match(new_idempotency_key("send"), std::regex("windows:send:" + pid + ":[1-9][0-9]{18}:[0-9]+")));
}

TEST_F(ServiceCalls, OpenHome) {
  EXPECT_EQ(handle(req::OpenHome{}), json({{"ok", true}}));
  EXPECT_EQ(opened, std::vector<std::string>{service.http_url() + "/"});
  open_error = "cannot start xdg-open: No such file or directory (os error 2)";
  EXPECT_EQ(handle(req::OpenHome{}),
            err("couldn't open the Kelvo home page: cannot start xdg-open: No such file or directory (os error 2)"));
  EXPECT_FALSE(handle_service_request(req::SignOut{}, deps).has_value());
}

// Outside GNOME and KDE xdg-open runs the browser until it ends: the reply
// must not wait for it, or every later request would time out behind it.
TEST_F(ServiceCalls, OpenHomeDoesNotWaitForTheBrowser) {
  test::StuckOpener opener;
  deps.open_url = desktop_service_deps(deps.endpoint.base_url).open_url;
  auto reply = std::async(std::launch::async, [&] { return handle(req::OpenHome{}); });
  const bool answered = reply.wait_for(10s) == std::future_status::ready;
  opener.end();
  EXPECT_TRUE(answered) << "the home page request waited for xdg-open";
  EXPECT_EQ(reply.get(), json({{"ok", true}}));
}

TEST_F(ServiceCalls, OpenHomeWithoutAnOpenerSaysWhy) {
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  deps.open_url = desktop_service_deps(deps.endpoint.base_url).open_url;
  const json reply = handle(req::OpenHome{});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(reply["error"], "couldn't open the Kelvo home page: cannot start xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvo::app
