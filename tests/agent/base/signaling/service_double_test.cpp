// The service double's own scripting, as later tests rely on it.

#include "tests/support/service_double/service_double.h"

#include <gtest/gtest.h>

#include "agent/base/signaling.h"
#include "runtime.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Action;
using test::ConnectionPlan;
using test::HttpReply;
using test::HttpRequest;
using test::Records;
using test::ServiceDouble;
using testing::Got;
using testing::next_value;
using testing::Runtime;

TEST(ServiceDouble, WireFormatCheck) {
  const std::string kNotCompact = "not compact JSON (white space, escapes or a repeated key)";
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {R"({"a":1,"b":{"c":[1,{"d":null,"e":"x"}]}})", ""},
      {R"({"b":1,"a":2})", "object keys not in bytewise order"},
      {R"({"a":{"d":1,"c":2}})", "object keys not in bytewise order"},
      {R"({"Z":1,"a":2})", ""},  // bytewise: upper case first
      {R"({"a": 1})", kNotCompact},
      {R"({"a":1} )", kNotCompact},
      {R"({"a":1,"a":2})", kNotCompact},  // a duplicate key
      {R"([1])", "not a JSON object"},
      {"nope", "not one JSON document"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::wire_format_problem(c.text), c.problem) << c.text;
}

TEST(ServiceDouble, AnswersThroughTheResponderAndClosesAfterNMessages) {
  Runtime rt;
  ServiceDouble service;
  service.set_responder([](std::size_t, const json& m) -> std::vector<Action> {
    if (m.value("t", "") != "register") return {};
    return {Action::wait(20ms), Action::json({{"t", "registered"}, {"deviceId", "d1"}})};
  });
  ConnectionPlan plan;
  plan.close_after = 2;
  service.plan_connection(plan);

  Result<SignalingConnected> c = rt.run(connect_signaling(service.ws_url(), {1h, 10s}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto& [writer, messages] = *c;
  ASSERT_TRUE(rt.run(signaling_send(writer, {{"t", "register"}})).ok());
  std::optional<ServerMessage> m;
  ASSERT_EQ(next_value(messages, m), Got::Value);
  ASSERT_TRUE(std::holds_alternative<Registered>(*m));
  EXPECT_EQ(std::get<Registered>(*m).device_id, "d1");

  ASSERT_TRUE(rt.run(signaling_send(writer, {{"t", "monitors"}})).ok());
  EXPECT_EQ(next_value(messages, m), Got::Ended);
  const Records r = service.records();
  ASSERT_EQ(r.agent_texts(0).size(), 2u);
  EXPECT_EQ(r.ws_opened, 1u);

  // A second connection takes the default plan and can be driven live.
  Result<SignalingConnected> again = rt.run(connect_signaling(service.ws_url(), {1h, 10s}));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(service.wait_connection(1));
  service.send(1, {{"t", "peer-gone"}, {"session", "live"}});
  ASSERT_EQ(next_value(again->second, m), Got::Value);
  EXPECT_EQ(*m, ServerMessage(PeerGone{"live", std::nullopt}));
}

// A plain HTTP exchange over a socket, to keep Beast out of this test.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  return reply;
}

TEST(ServiceDouble, HttpRoutesAnswerAndEveryRequestIsRecorded) {
  ServiceDouble service;
  service.route("POST", "/api/app/login", HttpReply{200, R"({"deviceId":"d","key":"k"})"});
  service.route("POST", "/api/remote-claims/complete", [](const HttpRequest& req) {
    return HttpReply{req.body.empty() ? 400u : 201u, req.body};
  });

  struct Case {
    std::string method, target, body;
    std::string status_line, reply_body;
  } cases[] = {
      {"POST", "/api/app/login", "{}", "HTTP/1.1 200", R"({"deviceId":"d","key":"k"})"},
      {"POST", "/api/remote-claims/complete", "echo", "HTTP/1.1 201", "echo"},
      {"GET", "/api/app/login", "", "HTTP/1.1 404", R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string reply = http_exchange(
        service.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" +
                            c.body);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.reply_body);
  }
  const Records r = service.records();
  ASSERT_EQ(r.requests.size(), 3u);
  EXPECT_EQ(r.requests[1].method, "POST");
  EXPECT_EQ(r.requests[1].target, "/api/remote-claims/complete");
  EXPECT_EQ(r.requests[1].body, "echo");
  EXPECT_EQ(r.requests[1].header("content-type"), "application/json");
}

}  // namespace
}  // namespace kelvo::agent
