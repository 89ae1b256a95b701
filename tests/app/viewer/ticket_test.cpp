// The viewer ticket against the TLS service double: every answer of the
// service becomes a credential, "unauthorized" or the exact failure text; the
// openViewer reply with its reauth rule; the viewer address; the service
// origin test.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "app/viewer/open_viewer.h"
#include "app/viewer/service_origin.h"
#include "app/viewer/viewer_ticket.h"
#include "tests/app/services/fake_account.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpReply;

constexpr const char* kGood =
    R"({"ticket":"T1","deviceId":"dev-1","refreshId":"R1","refreshToken":"S1","refreshExpiresAt":1700000000,"extra":[1]})";

class Ticket : public ::testing::Test {
 protected:
  Ticket() : service(test::Options{.tls = true}) {
    endpoint.base_url = service.http_url();
    endpoint.service.extra_ca_file = service.ca_file().string();
    endpoint.service.stall_timeout = 1s;
  }
  test::ServiceDouble service;
  ServiceEndpoint endpoint;
};

std::string failure_of(const TicketResult& r) {
  if (auto* f = std::get_if<TicketFailure>(&r)) return f->text;
  if (std::holds_alternative<TicketUnauthorized>(r)) return "<unauthorized>";
  return "<credential>";
}

TEST_F(Ticket, AnswersBecomeCredentialsOrTexts) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;  // failure text, or "<credential>" / "<unauthorized>"
    bool prefix = false;
  };
  const Case cases[] = {
      {"good", {.status = 200, .body = kGood}, "<credential>"},
      {"empty device id accepted",
       {.status = 200, .body = R"({"ticket":"T","deviceId":"","refreshId":"R","refreshToken":"S","refreshExpiresAt":1.5})"},
       "<credential>"},
      {"401", {.status = 401, .body = R"({"error":"nope"})"}, "<unauthorized>"},
      {"403 with error text", {.status = 403, .body = R"({"error":"not your machine"})"}, "not your machine"},
      {"empty error text", {.status = 400, .body = R"({"error":""})"}, ""},
      {"error not a text", {.status = 403, .body = R"({"error":5})"}, "session authorization failed (403)"},
      {"502 html", {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "session authorization failed (502)"},
      {"500 empty", {.status = 500, .body = ""}, "session authorization failed (500)"},
      {"not json", {.status = 200, .body = "<html>"}, "the server returned an unreadable session ticket: ", true},
      {"trailing text", {.status = 200, .body = std::string(kGood) + " x"},
       "the server returned an unreadable session ticket: ", true},
      {"not an object", {.status = 200, .body = "[1]"}, "the server returned an incomplete session credential: ", true},
      {"missing expiry",
       {.status = 200, .body = R"({"ticket":"T","deviceId":"d","refreshId":"R","refreshToken":"S"})"},
       "the server returned an incomplete session credential: ", true},
      {"expiry as text",
       {.status = 200, .body = R"({"ticket":"T","deviceId":"d","refreshId":"R","refreshToken":"S","refreshExpiresAt":"5"})"},
       "the server returned an incomplete session credential: ", true},
      {"member twice",
       {.status = 200,
        .body = R"({"ticket":"T","ticket":"U","deviceId":"d","refreshId":"R","refreshToken":"S","refreshExpiresAt":5})"},
       "the server returned an incomplete session credential: ", true},
      {"empty refresh token",
       {.status = 200, .body = R"({"ticket":"T","deviceId":"d","refreshId":"R","refreshToken":"","refreshExpiresAt":5})"},
       "the server did not issue a complete session credential"},
      {"empty ticket",
       {.status = 200, .body = R"({"ticket":"","deviceId":"d","refreshId":"R","refreshToken":"S","refreshExpiresAt":5})"},
       "the server did not issue a complete session credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.route("POST", "/api/viewer-ticket", c.reply);
    const std::string got = failure_of(request_viewer_ticket(endpoint, "sess-1", "dev-1"));
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(Ticket, SendsTheSessionAndDeviceAndKeepsEveryMember) {
  service.route("POST", "/api/viewer-ticket", HttpReply{.status = 200, .body = kGood});
  auto r = request_viewer_ticket(endpoint, "sess-1", "dev \"1\"");
  ASSERT_TRUE(std::holds_alternative<ViewerCredential>(r)) << failure_of(r);
  const auto& c = std::get<ViewerCredential>(r);
  EXPECT_EQ(c.ticket, "T1");
  EXPECT_EQ(c.deviceId, "dev-1");
  EXPECT_EQ(c.refreshId, "R1");
  EXPECT_EQ(c.refreshToken, "S1");
  EXPECT_EQ(c.refreshExpiresAt, 1700000000.0);
  auto requests = service.records().requests;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer sess-1");
  EXPECT_EQ(requests[0].body, R"({"deviceId":"dev \"1\""})");
}

TEST_F(Ticket, EmptySessionSendsNothing) {
  EXPECT_EQ(failure_of(request_viewer_ticket(endpoint, "", "dev-1")), "sign in again before connecting");
  EXPECT_TRUE(service.records().requests.empty());
}

TEST_F(Ticket, ClosedPortIsATransportFailure) {
  ServiceEndpoint gone = endpoint;
  gone.base_url = "https://localhost:1";
  EXPECT_TRUE(failure_of(request_viewer_ticket(gone, "s", "d")).starts_with("couldn't authorize the session: "));
}

class OpenViewerRequest : public Ticket {
 protected:
  OpenViewerRequest() {
    deps.endpoint = endpoint;
    deps.account = &account;
    deps.tray_refresh = [this] { ++refreshes; };
    deps.spawn = [this](const std::string& address, const std::string& title, const ViewerCredential& c) -> Result<void> {
      std::lock_guard lock(spawn_mu);
      spawned.push_back({address, title, c.ticket});
      if (!spawn_error.empty()) return Error(spawn_error);
      return success();
    };
  }
  json open(std::string device, std::string name) {
    return handle_viewer_request(req::OpenViewer{std::move(device), std::move(name)}, deps).value_or(json());
  }
  FakeAccount account;
  ViewerDeps deps;
  int refreshes = 0;
  std::mutex spawn_mu;  // the tray's thread spawns
  std::vector<std::array<std::string, 3>> spawned;
  std::string spawn_error;
};

TEST_F(OpenViewerRequest, StartsAViewerForTheRequestedDevice) {
  service.route("POST", "/api/viewer-ticket", HttpReply{.status = 200, .body = kGood});
  // The credential names dev-1; the address keeps the requested code.
  EXPECT_EQ(open("482913", "MAYDAY support"), json({{"ok", true}}));
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0][0], service.http_url() + "/viewer.html?target=482913");
  EXPECT_EQ(spawned[0][1], "MAYDAY support");
  EXPECT_EQ(spawned[0][2], "T1");

  spawn_error = "couldn't open the session window: boom";
  EXPECT_EQ(open("dev-1", "Desk"), json({{"ok", false}, {"error", "couldn't open the session window: boom"}}));
}

TEST_F(OpenViewerRequest, UnauthorizedRetiresOnlyTheSessionThatWasSent) {
  service.route("POST", "/api/viewer-ticket", HttpReply{.status = 401, .body = ""});
  EXPECT_EQ(open("dev-1", "Desk"),
            json({{"ok", false}, {"reauth", true}, {"error", "your saved sign-in expired — sign in again"}}));
  EXPECT_EQ(account.retired, 1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(spawned.empty());

  // The session changed while the request was out: nothing is retired.
  account.set("tok-2");
  service.route("POST", "/api/viewer-ticket", [this](const test::HttpRequest&) {
    account.set("tok-3");
    return HttpReply{.status = 401, .body = ""};
  });
  EXPECT_EQ(open("dev-1", "Desk"), json({{"ok", false}, {"error", "your sign-in changed — try again"}}));
  EXPECT_EQ(account.retired, 1);
}

TEST_F(OpenViewerRequest, SignedOutAnswersWithoutARequest) {
  account.set("");
  EXPECT_EQ(open("dev-1", "Desk"), json({{"ok", false}, {"error", "sign in again before connecting"}}));
  EXPECT_TRUE(service.records().requests.empty());
}

TEST_F(OpenViewerRequest, TrayConnectRunsOffTheCallingThread) {
  // The service stalls; the call still returns at once.
  service.route("POST", "/api/viewer-ticket", HttpReply{.status = 200, .body = kGood, .delay = 800ms});
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::function<void()>> posted;
  TrayConnectDeps tray;
  tray.viewer = deps;
  tray.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  };
  tray.post_to_main = [&](std::function<void()> work) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(work));
    return true;
  };
  int retired_calls = 0;
  tray.on_session_retired = [&] { ++retired_calls; };
  auto connect = tray_connect_action(tray);
  const auto before = std::chrono::steady_clock::now();
  connect("dev-9");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);
  auto spawned_count = [&] {
    std::lock_guard lock(spawn_mu);
    return spawned.size();
  };
  for (int i = 0; i < 100 && spawned_count() == 0; ++i) std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(spawn_mu);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0][0], service.http_url() + "/viewer.html?target=dev-9");
    EXPECT_EQ(spawned[0][1], "Kelvo");
  }

  // Other failures leave one log line and post nothing.
  service.route("POST", "/api/viewer-ticket", HttpReply{.status = 500, .body = ""});
  connect("dev-9");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!logs.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(logs, std::vector<std::string>{"tray viewer ticket request failed"});
    EXPECT_TRUE(posted.empty());
  }

  // A 401 retires the saved session and posts the sign-in step back.
  service.route("POST", "/api/viewer-ticket", HttpReply{.status = 401, .body = ""});
  connect("dev-9");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!posted.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(retired_calls, 1);
  EXPECT_EQ(account.retired, 1);
  EXPECT_EQ(logs.size(), 1u);
}

TEST(ViewerAddress, DeviceIdCannotAddQueryMembersOrFragments) {
  EXPECT_EQ(viewer_address("https://s.example", "0e0f-AZaz09._~"), "https://s.example/viewer.html?target=0e0f-AZaz09._~");
  EXPECT_EQ(viewer_address("https://s.example", "a&target=b#x y+"),
            "https://s.example/viewer.html?target=a%26target%3Db%23x%20y%2B");
  EXPECT_EQ(viewer_address("https://s.example", "é"), "https://s.example/viewer.html?target=%C3%A9");
}

TEST(ServiceOrigin, Table) {
  const std::string base = "https://kelvo.example";
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://kelvo.example/viewer.html?target=1#x", true},
      {"https://KELVO.example", true},
      {"HTTPS://kelvo.example:443/a", true},
      {"https://kelvo.example:8443/", false},
      {"http://kelvo.example/", false},
      {"https://other.example/", false},
      {"https://kelvo.example.evil/", false},
      {"https://user@kelvo.example/", false},
      {"https://:pw@kelvo.example/", false},
      {"blob:https://kelvo.example/1234", false},
      {"/viewer.html", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_service_origin(c.url, base), c.want) << c.url;
  EXPECT_TRUE(is_service_origin("https://localhost:4443/x", "https://localhost:4443"));
  EXPECT_FALSE(is_service_origin("https://localhost/x", "https://localhost:4443"));
}

}  // namespace
}  // namespace kelvo::app
