// The local stand-in service over real loopback sockets: who may enroll,
// register and view, and the relay between the viewer page and the agent.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <string>
#include <utility>

#include "tools/local_service/local_service.h"

namespace kelvo::local_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

struct Reply {
  unsigned status = 0;
  json body;
};

Reply http_request(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body = {},
                   const std::string& bearer = {}) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(socket, buf, res);
  return {res.result_int(), json::parse(res.body(), nullptr, false)};
}

// A WebSocket client; reads give up after a second.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(ioc_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/ws");
  }
  void send(const json& m) { ws_.write(asio::buffer(m.dump())); }
  // The next message, or nothing when none came or the connection closed.
  // After a read that timed out the connection is not used again.
  std::optional<json> read() {
    beast::flat_buffer buf;
    std::optional<beast::error_code> result;
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(1));
    if (!result) {
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    return json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
  }
  // Skips pings and other messages until one of type `t`.
  std::optional<json> read_type(const std::string& t) {
    for (int i = 0; i < 10; ++i) {
      auto m = read();
      if (!m) return std::nullopt;
      if (m->value("t", "") == t) return m;
    }
    return std::nullopt;
  }
  void close() { ws_.close(websocket::close_code::normal); }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

class LocalServiceTest : public ::testing::Test {
 protected:
  explicit LocalServiceTest(std::string password = "right password") { start(std::move(password), 0); }
  void start(std::string password, std::uint16_t port) {
    service_.reset();
    Options o;
    o.enroll_password = std::move(password);
    o.port = port;
    o.page_dir = KELVO_VIEWER_PAGE_DIR;
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    };
    service_ = std::make_unique<LocalService>(o);
    port_ = port_of(service_->service_url());
  }
  // The service's thread may still log while it stops: stop it before the
  // log it writes to goes.
  ~LocalServiceTest() override { service_.reset(); }

  Reply enroll(const json& body) { return http_request(port_, http::verb::post, "/api/app/login", body.dump()); }

  // An agent registered with a fresh enrollment (or the given one's device).
  std::unique_ptr<Client> registered_agent(json monitors = json::array(), std::optional<Reply> enrolled = {}) {
    Reply r = enrolled ? *enrolled : enroll({{"email", "a@b"}, {"password", "right password"}, {"name", "PC"}});
    last_enrollment_ = r;
    auto agent = std::make_unique<Client>(port_);
    agent->send({{"t", "register"}, {"role", "agent"}, {"deviceId", r.body["deviceId"]}, {"key", r.body["key"]},
                 {"name", "PC"}, {"monitors", monitors}});
    auto reply = agent->read();
    EXPECT_TRUE(reply && (*reply)["t"] == "registered") << (reply ? reply->dump() : "nothing");
    return agent;
  }

  std::string token() const {
    const std::string url = service_->viewer_url();
    return url.substr(url.rfind('/') + 1);
  }

  std::unique_ptr<LocalService> service_;
  std::uint16_t port_ = 0;
  std::optional<Reply> last_enrollment_;

  // Waits up to two seconds for the service to log `line`.
  bool wait_log(const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(log_mu_);
        if (std::find(log_.begin(), log_.end(), line) != log_.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

json two_monitors() {
  return json::array({{{"id", "a"}, {"name", "Left"}, {"w", 1920}, {"h", 1080}, {"modes", json::array()}},
                      {{"id", "b"}, {"name", "Right"}, {"w", 1280}, {"h", 1024}, {"modes", json::array()}}});
}

TEST_F(LocalServiceTest, EnrollsOnlyWithThePasswordItWasStartedWith) {
  Reply ok = enroll({{"email", "a@b"}, {"password", "right password"}, {"name", "PC"}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_TRUE(ok.body["deviceId"].is_string() && ok.body["key"].is_string()) << ok.body.dump();
  EXPECT_FALSE(ok.body.contains("token")) << "a token only for account sign-in";
  EXPECT_EQ(enroll({{"email", "a@b"}, {"password", "right password"}, {"accountSession", true}}).body["token"].is_string(),
            true);

  Reply again = enroll({{"email", "a@b"}, {"password", "right password"}, {"name", "PC"}});
  EXPECT_NE(again.body["key"], ok.body["key"]) << "every enrollment gets its own key";

  for (const json& body : {json{{"email", "a@b"}, {"password", "wrong"}}, json{{"email", "a@b"}},
                           json{{"email", "a@b"}, {"password", "right password "}}}) {
    Reply r = enroll(body);
    EXPECT_EQ(r.status, 401u) << body.dump();
    EXPECT_FALSE(r.body.contains("key")) << body.dump();
  }
  EXPECT_EQ(http_request(port_, http::verb::post, "/api/app/login", "not json").status, 400u);
}

class ClosedEnrollment : public LocalServiceTest {
 protected:
  ClosedEnrollment() : LocalServiceTest("") {}
};

TEST_F(ClosedEnrollment, WithoutAPasswordNobodyEnrolls) {
  for (const std::string password : {"", "anything"}) {
    Reply r = enroll({{"email", "a@b"}, {"password", password}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_FALSE(r.body.contains("key"));
  }
}

TEST_F(LocalServiceTest, RegistrationNeedsTheIssuedKey) {
  Reply r = enroll({{"email", "a@b"}, {"password", "right password"}});
  const json cases[] = {
      {{"deviceId", r.body["deviceId"]}, {"key", "not the key"}},
      {{"deviceId", "local-unknown"}, {"key", r.body["key"]}},
      {{"deviceId", r.body["deviceId"]}},
  };
  for (json message : cases) {
    Client agent(port_);
    message["t"] = "register";
    message["role"] = "agent";
    agent.send(message);
    auto reply = agent.read();
    ASSERT_TRUE(reply) << message.dump();
    EXPECT_EQ(*reply, json({{"t", "error"}, {"message", "bad device key"}})) << message.dump();
  }
}

// What the page asks for decides the grants; control only when asked.
TEST_F(LocalServiceTest, GrantsFollowWhatThePageAsks) {
  auto agent = registered_agent();
  const std::pair<json, json> cases[] = {
      {json{{"control", true}}, json({"view", "clipboard", "files", "unattended", "control"})},
      {json{{"control", "yes"}}, json({"view", "clipboard", "files", "unattended"})},
      {json{{"mode", "files"}}, json({"files", "unattended"})},
  };
  for (const auto& [extra, expected] : cases) {
    Client page(port_);
    json view = {{"t", "view"}, {"token", token()}};
    view.update(extra);
    page.send(view);
    ASSERT_TRUE(page.read_type("session")) << view.dump();
    auto incoming = agent->read_type("incoming");
    ASSERT_TRUE(incoming) << view.dump();
    EXPECT_EQ((*incoming)["capabilities"], expected) << view.dump();
    page.close();
    ASSERT_TRUE(agent->read_type("peer-gone"));
  }
}

// Started again on the same port with the same password, the service knows
// the agents it enrolled before and keeps the viewer's address.
TEST_F(LocalServiceTest, ARestartKeepsEnrolledAgentsAndTheViewerAddress) {
  Reply enrolled = enroll({{"email", "a@b"}, {"password", "right password"}, {"name", "PC"}});
  const std::string viewer = service_->viewer_url();
  const std::uint16_t port = port_;
  start("right password", port);
  EXPECT_EQ(port_, port);
  EXPECT_EQ(service_->viewer_url(), viewer);
  registered_agent(json::array(), enrolled);

  // Another password: neither the old key nor the old address is any good.
  start("another password", 0);
  EXPECT_NE(service_->viewer_url().substr(service_->viewer_url().rfind('/')), viewer.substr(viewer.rfind('/')));
  Client agent(port_);
  agent.send({{"t", "register"}, {"role", "agent"}, {"deviceId", enrolled.body["deviceId"]}, {"key", enrolled.body["key"]}});
  EXPECT_EQ(agent.read(), json({{"t", "error"}, {"message", "bad device key"}}));
}

// What the desktop app is walked through: sign-in gives a session that
// lists this computer and gets viewer tickets; nothing without it.
TEST_F(LocalServiceTest, TheAppSignsInListsThisComputerAndGetsATicket) {
  const std::string session =
      enroll({{"email", "a@b"}, {"password", "right password"}, {"accountSession", true}}).body["token"];
  auto agent = registered_agent();
  const std::string device = last_enrollment_->body["deviceId"];

  for (const std::string& bearer : {std::string(), std::string("not the session")}) {
    EXPECT_EQ(http_request(port_, http::verb::get, "/api/machines", {}, bearer).status, 401u) << bearer;
    EXPECT_EQ(http_request(port_, http::verb::post, "/api/viewer-ticket", json{{"deviceId", device}}.dump(), bearer).status,
              401u)
        << bearer;
  }
  Reply machines = http_request(port_, http::verb::get, "/api/machines", {}, session);
  EXPECT_EQ(machines.body, json({{"machines", {{{"deviceId", device}, {"name", "PC"}, {"online", true}}}}}));

  Reply ticket = http_request(port_, http::verb::post, "/api/viewer-ticket", json{{"deviceId", device}}.dump(), session);
  ASSERT_EQ(ticket.status, 200u);
  EXPECT_EQ(ticket.body["ticket"], token()) << "the viewer page's own token";
  EXPECT_EQ(ticket.body["deviceId"], device);
  EXPECT_TRUE(ticket.body["refreshId"].is_string() && ticket.body["refreshToken"].is_string() &&
              ticket.body["refreshExpiresAt"].is_number());
  EXPECT_EQ(http_request(port_, http::verb::post, "/api/viewer-ticket", json{{"deviceId", "local-other"}}.dump(), session)
                .status,
            409u);
}

// Two enrolled agents: both are listed, and a page that names one reaches
// that one, not the newest.
TEST_F(LocalServiceTest, APageThatNamesItsComputerReachesIt) {
  const std::string session =
      enroll({{"email", "a@b"}, {"password", "right password"}, {"accountSession", true}}).body["token"];
  auto first = registered_agent();
  const std::string first_id = last_enrollment_->body["deviceId"];
  auto second = registered_agent();
  EXPECT_EQ(http_request(port_, http::verb::get, "/api/machines", {}, session).body["machines"].size(), 2u);

  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}, {"target", first_id}});
  ASSERT_TRUE(page.read_type("session"));
  EXPECT_TRUE(first->read_type("incoming")) << "the named computer gets the viewer";
}

// A support invitation as `tq-agent mayday` checks it, rotated and revoked.
TEST_F(LocalServiceTest, SupportInvitationsRegisterRotateAndRevoke) {
  Client mayday(port_);
  mayday.send({{"t", "register"}, {"role", "agent-mayday"}, {"scopes", {"view", "control"}}, {"protocol", 4}});
  auto first = mayday.read_type("registered");
  ASSERT_TRUE(first);
  const std::string code = (*first)["code"], scan = (*first)["scanToken"], resume = (*first)["resumeToken"];
  EXPECT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
  for (const std::string& t : {scan, resume}) {
    EXPECT_EQ(t.size(), 43u) << t;
    EXPECT_NE(std::string("AEIMQUYcgkosw048").find(t.back()), std::string::npos) << t;
  }
  EXPECT_EQ((*first)["joinUrl"], service_->service_url() + "/connect/qr#v=1&t=" + scan);
  EXPECT_EQ((*first)["scopes"], json({"view", "control"}));
  EXPECT_EQ((*first)["protocol"], 4);
  EXPECT_EQ(std::string((*first)["deviceId"]).rfind("mayday-", 0), 0u);

  mayday.send({{"t", "mayday-rotate"}});
  auto rotated = mayday.read_type("registered");
  ASSERT_TRUE(rotated);
  EXPECT_NE((*rotated)["scanToken"], scan);
  mayday.send({{"t", "mayday-revoke"}});
  EXPECT_TRUE(mayday.read_type("mayday-revoked"));

  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}});
  EXPECT_EQ(page.read_type("error").value_or(json())["code"], "offline") << "an invitation is not this computer";
}

TEST_F(LocalServiceTest, ViewerNeedsTheTokenAndAnOnlineAgent) {
  {
    Client page(port_);
    page.send({{"t", "view"}, {"token", token()}});
    auto reply = page.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["message"], "no computer is online");
    EXPECT_EQ((*reply)["code"], "offline") << "the page retries on this one";
  }
  auto agent = registered_agent();
  // One character changed: never the same token, whatever it starts with.
  std::string wrong = token();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const json& view : {json{{"t", "view"}, {"token", wrong}}, json{{"t", "view"}}}) {
    Client page(port_);
    page.send(view);
    auto reply = page.read();
    ASSERT_TRUE(reply) << view.dump();
    EXPECT_EQ((*reply)["t"], "error") << view.dump();
    EXPECT_FALSE(page.read()) << "the connection is closed";
  }
  EXPECT_FALSE(agent->read_type("incoming")) << "no session for a refused viewer";
}

TEST_F(LocalServiceTest, RelaysOneSessionBetweenPageAndAgent) {
  auto agent = registered_agent();
  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}, {"monitor", 1}});
  auto session = page.read_type("session");
  ASSERT_TRUE(session);
  const std::string id = (*session)["session"];

  auto incoming = agent->read_type("incoming");
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["session"], id);
  EXPECT_EQ((*incoming)["mode"], "full");
  EXPECT_EQ((*incoming)["monitor"], 1);
  EXPECT_EQ((*incoming)["iceServers"], json::array());
  EXPECT_EQ((*incoming)["capabilities"], json({"view", "clipboard", "files", "unattended"}));

  const json offer = {{"kind", "offer"}, {"sdp", "v=0\r\n"}};
  agent->send({{"t", "signal"}, {"session", id}, {"data", offer}});
  EXPECT_EQ(page.read_type("signal"), json({{"t", "signal"}, {"data", offer}}));
  agent->send({{"t", "signal"}, {"session", "someone else"}, {"data", offer}});

  const json answer = {{"kind", "answer"}, {"sdp", "v=0\r\n"}};
  page.send({{"t", "signal"}, {"data", answer}});
  EXPECT_EQ(agent->read_type("signal"), json({{"t", "signal"}, {"session", id}, {"data", answer}}));

  page.close();
  EXPECT_EQ(agent->read_type("peer-gone"), json({{"t", "peer-gone"}, {"session", id}}));
}

TEST_F(LocalServiceTest, AgentByeEndsThePage) {
  auto agent = registered_agent();
  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}});
  auto session = page.read_type("session");
  ASSERT_TRUE(session);
  agent->send({{"t", "bye"}, {"session", (*session)["session"]}});
  EXPECT_EQ(page.read_type("bye"), json({{"t", "bye"}}));
  EXPECT_FALSE(page.read()) << "closed after the bye";
  EXPECT_FALSE(agent->read_type("peer-gone")) << "the agent ended it; nothing to tell it";
}

TEST_F(LocalServiceTest, ServesThePageOnlyUnderItsToken) {
  auto get = [&](const std::string& target) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(socket, buf, res);
    return res;
  };
  auto page = get("/view/" + token());
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_NE(page.body().find("/viewer.js"), std::string::npos);
  EXPECT_EQ(get("/view/").result_int(), 404u);
  EXPECT_EQ(get("/view/" + token().substr(1)).result_int(), 404u);
  EXPECT_EQ(get("/viewer.js").result_int(), 200u);
  EXPECT_EQ(get("/view/" + token() + "?monitor=1").result_int(), 200u);
  EXPECT_EQ(get("/view/" + token() + "?").result_int(), 200u);
  EXPECT_EQ(get("/view/" + token() + "x?monitor=1").result_int(), 404u);
}

// The page lists the computer's monitors and names a missing one.
TEST_F(LocalServiceTest, MonitorsAreListedAndAnUnknownOneIsRefused) {
  auto agent = registered_agent(two_monitors());
  {
    Client page(port_);
    page.send({{"t", "view"}, {"token", token()}, {"monitor", 2}});
    auto reply = page.read();
    ASSERT_TRUE(reply);
    // Counted from 1, as the page's menu counts: index 2 is the third monitor.
    EXPECT_EQ(*reply, json({{"t", "error"}, {"code", "monitor"}, {"message", "this computer has no monitor 3 (it has 2)"}}));
  }
  EXPECT_FALSE(agent->read_type("incoming"));
  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}, {"monitor", 1}});
  auto session = page.read_type("session");
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["computer"], "PC");
  EXPECT_EQ((*session)["monitor"], 1);
  EXPECT_EQ((*session)["monitors"], json::parse(R"([{"h":1080,"id":"a","index":0,"name":"Left","w":1920},
                                                   {"h":1024,"id":"b","index":1,"name":"Right","w":1280}])"));
}

// A monitor unplugged while it is viewed: the agent reports the new list and
// the viewing page is told, so that it can say so; a later page is offered
// the new list.
TEST_F(LocalServiceTest, AChangedMonitorListReachesTheViewingPage) {
  auto agent = registered_agent(two_monitors());
  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}, {"monitor", 1}});
  ASSERT_TRUE(page.read_type("session"));
  json left_only = two_monitors();
  left_only.erase(1);
  agent->send({{"t", "monitors"}, {"monitors", left_only}});
  const json offered = json::parse(R"([{"h":1080,"id":"a","index":0,"name":"Left","w":1920}])");
  EXPECT_EQ(page.read_type("monitors"), json({{"t", "monitors"}, {"monitors", offered}}));

  Client later(port_);
  later.send({{"t", "view"}, {"token", token()}});
  auto session = later.read_type("session");
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["monitors"], offered);
}

TEST_F(LocalServiceTest, PageIsToldWhenTheComputerGoesOffline) {
  auto agent = registered_agent();
  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}});
  ASSERT_TRUE(page.read_type("session"));
  agent->close();
  EXPECT_EQ(page.read_type("bye"), json({{"t", "bye"}, {"reason", "offline"}}));
}

// A second agent presenting the same device takes over; when it goes, the
// first one (still connected) is reachable again.
TEST_F(LocalServiceTest, NewestAgentWinsAndTheEarlierOneStaysReachable) {
  auto first = registered_agent();
  auto second = registered_agent(json::array(), last_enrollment_);
  {
    Client page(port_);
    page.send({{"t", "view"}, {"token", token()}});
    ASSERT_TRUE(page.read_type("session"));
    EXPECT_TRUE(second->read_type("incoming")) << "the newest connection gets the viewer";
  }
  second->close();
  ASSERT_TRUE(wait_log("agent connection closed; an earlier one stays online"));
  Client page(port_);
  page.send({{"t", "view"}, {"token", token()}});
  ASSERT_TRUE(page.read_type("session"));
  EXPECT_TRUE(first->read_type("incoming")) << "the first agent is reachable again";
}

}  // namespace
}  // namespace kelvo::local_service
