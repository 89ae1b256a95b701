// `enroll` as the desktop app and a person run it: the real tq-agent against
// the service double on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/base/config.h"
#include "common/json.h"
#include "platform/machine_id.h"
#include "tests/agent/program/enroll/enroll_fixture.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

using nlohmann::json;

constexpr const char* kGeneric =
    R"({"error":"Could not complete sign-in. Check your connection and try again.","ok":false})";
constexpr const char* kSentinel = "{\n  \"left\": \"alone\"\n}";

// The sign-in body the agent must send (compact, keys in bytewise order).
std::string expected_body(json fields) {
  if (auto fp = platform::machine_fingerprint()) fields["fingerprint"] = *fp;
  return to_wire(fields);
}

// A port on loopback that nothing listens on.
std::string closed_port_url() {
  ServiceDouble gone;
  return gone.http_url();
}

// A JSON success reply padded with blanks to exactly `size` bytes.
std::string padded_reply(std::size_t size) {
  std::string body = R"({"deviceId":"d","key":"k","token":"t"})";
  body.append(size - body.size(), ' ');
  return body;
}

class Enroll : public ::testing::Test {
 protected:
  AgentHome home;
};

TEST_F(Enroll, AccountSignInPrintsOneReplyAndWritesProtectedConfig) {
  ServiceDouble service;
  service.route("POST", "/api/app/login",
                HttpReply{200, R"({"deviceId":"dev-7","key":"device-key-7","token":"tok.en_-9"})"});

  auto r = home.run(
      {"enroll", "--server", service.http_url(), "--email", "a@b.c", "--password-stdin", "--account-session-stdout"},
      "s3cret\n");
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true,\"token\":\"tok.en_-9\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home.log_file())) << "account mode runs before logging";

  auto requests = service.records().requests;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/app/login");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(
      requests[0].body,
      expected_body({{"accountSession", true}, {"email", "a@b.c"}, {"name", "test-host"}, {"password", "s3cret"}}));

  const std::string stored = read_text(home.config_file());
  EXPECT_EQ(stored.find("device-key-7"), std::string::npos) << "the key is protected at rest";
  EXPECT_NE(stored.find("\"key\": \"protected:v1:"), std::string::npos) << stored;
  auto config = agent::load_agent_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(*config, (agent::AgentConfig{"ws://127.0.0.1:" + std::to_string(service.port()) + "/ws", "dev-7",
                                         "device-key-7", "test-host", false}));
  EXPECT_EQ(fs::status(home.config_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Enroll, PlainModeFromEnvironmentWithTwoFactorCode) {
  ServiceDouble service;
  service.route("POST", "/api/app/login", HttpReply{200, R"({"deviceId":" dev-1 ","key":"k-1","name":"ignored"})"});

  // "--server" in last position counts as absent; KELVO_SERVER loses all
  // three trailing slashes; an empty KELVO_EMAIL is used as it is.
  auto r = home.run({"enroll", "--password-stdin", "--two-factor-stdin", "--server"}, "pa ss\r\n123456\n",
                    {{"KELVO_SERVER", service.http_url() + "///"},
                     {"KELVO_EMAIL", ""},
                     {"KELVO_NAME", "Front desk"},
                     {"KELVO_PASSWORD", "not-this-one"}});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(output_lines(r.out),
            std::vector<std::string>{"Enrolled 'Front desk'. This machine is now available for unattended access."});

  auto requests = service.records().requests;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/app/login");
  EXPECT_EQ(requests[0].body,
            expected_body({{"code", "123456"}, {"email", ""}, {"name", "Front desk"}, {"password", "pa ss"}}));
  auto config = agent::load_agent_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->signaling_url, "ws://127.0.0.1:" + std::to_string(service.port()) + "/ws");
  EXPECT_EQ(config->device_id, " dev-1 ") << "stored as received";
  EXPECT_EQ(config->name, "Front desk") << "the name sent, not the reply's";
}

// Each service answer in both modes: the app's one line and exit status in
// account mode, the error text in plain mode; a failure leaves agent.json.
TEST_F(Enroll, ServiceAnswers) {
  struct Case {
    const char* what;
    HttpReply reply;
    bool closed_port;
    std::string account_line;
    // None: plain mode succeeds. "{url}" stands for the sign-in address; a
    // text ending in ": " is followed by the transport's own words.
    std::optional<std::string> plain_error;
  };
  const std::string long_error(513, 'e');
  const std::string ok_t = R"({"ok":true,"token":"t"})";
  const Case cases[] = {
      {"401 asking for a code",
       {401, R"({"error":"Two-factor code required","need2fa":true})"},
       false,
       R"({"error":"Two-factor code required","need2fa":true,"ok":false})",
       "Two-factor code required (HTTP 401 from {url})"},
      {"401 without need2fa",
       {401, R"({"error":"Wrong e-mail or password"})"},
       false,
       R"({"error":"Wrong e-mail or password","need2fa":false,"ok":false})",
       "Wrong e-mail or password (HTTP 401 from {url})"},
      {"403 with need2fa",
       {403, R"({"error":"Account suspended","need2fa":true})"},
       false,
       R"({"error":"Account suspended","need2fa":false,"ok":false})",
       "Account suspended (HTTP 403 from {url})"},
      {"401 need2fa not a boolean",
       {401, R"({"need2fa":"yes"})"},
       false,
       R"j({"error":"sign-in failed (HTTP 401)","need2fa":false,"ok":false})j",
       "sign-in failed (HTTP 401 from {url})"},
      {"error of 513 bytes",
       {429, json{{"error", long_error}}.dump()},
       false,
       R"j({"error":"sign-in failed (HTTP 429)","need2fa":false,"ok":false})j",
       "sign-in failed (HTTP 429 from {url})"},
      {"error with a tab",
       {400, R"({"error":"bad\tinput"})"},
       false,
       R"j({"error":"sign-in failed (HTTP 400)","need2fa":false,"ok":false})j",
       "sign-in failed (HTTP 400 from {url})"},
      {"error that is blank",
       {400, R"({"error":" \u3000 "})"},
       false,
       R"j({"error":"sign-in failed (HTTP 400)","need2fa":false,"ok":false})j",
       "sign-in failed (HTTP 400 from {url})"},
      {"500 error page",
       {500, "<html>Internal error</html>", "text/html"},
       false,
       kGeneric,
       "invalid sign-in server response (HTTP 500 from {url})"},
      {"body over the limit", {200, padded_reply(65'537)}, false, kGeneric, "the sign-in response was too large"},
      {"body at the limit", {200, padded_reply(65'536)}, false, ok_t, std::nullopt},
      {"closed port", {}, true, kGeneric, "could not reach the sign-in server at {url}: "},
      {"no token", {200, R"({"deviceId":"d","key":"k"})"}, false, kGeneric, std::nullopt},
      {"token with a blank", {200, R"({"deviceId":"d","key":"k","token":"a b"})"}, false, kGeneric, std::nullopt},
      {"blank deviceId",
       {200, R"({"deviceId":" \u00a0","key":"k","token":"t"})"},
       false,
       kGeneric,
       "no deviceId in server response"},
      {"key not a string",
       {200, R"({"deviceId":"d","key":7,"token":"t"})"},
       false,
       kGeneric,
       "no key in server response"},
      {"reply not an object", {200, R"(["d","k","t"])"}, false, kGeneric, "no deviceId in server response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceDouble service;
    service.route("POST", "/api/app/login", c.reply);
    const std::string url = c.closed_port ? closed_port_url() : service.http_url();
    const bool account_ok = c.account_line.rfind(R"({"ok":true)", 0) == 0;

    write_text(home.config_file(), kSentinel);
    auto account =
        home.run({"enroll", "--server", url, "--email", "a@b.c", "--password", "pw", "--account-session-stdout"});
    ASSERT_TRUE(account.exited());
    EXPECT_EQ(account.out, c.account_line + "\n");
    EXPECT_EQ(account.exit_code, account_ok ? 0 : 1);
    if (!account_ok) {
      EXPECT_EQ(account.err, "Error: native account sign-in failed\n");
      EXPECT_EQ(read_text(home.config_file()), kSentinel);
    }

    write_text(home.config_file(), kSentinel);
    auto plain = home.run({"enroll", "--server", url, "--email", "a@b.c", "--password", "pw"});
    ASSERT_TRUE(plain.exited());
    if (c.plain_error) {
      EXPECT_EQ(plain.exit_code, 1);
      std::string expected = "Error: " + *c.plain_error;
      if (auto at = expected.find("{url}"); at != std::string::npos)
        expected.replace(at, 5, url + "/api/app/login");
      if (expected.ends_with(": ")) {
        EXPECT_EQ(plain.err.rfind(expected, 0), 0u) << plain.err;
        EXPECT_GT(plain.err.size(), expected.size() + 1) << "the cause follows";
      } else {
        EXPECT_EQ(plain.err, expected + "\n");
      }
      EXPECT_EQ(read_text(home.config_file()), kSentinel);
    } else {
      EXPECT_EQ(plain.exit_code, 0) << plain.err;
      EXPECT_NE(read_text(home.config_file()), kSentinel);
    }
    EXPECT_EQ(plain.out.find("pw\""), std::string::npos);
  }
}

// The base URL's scheme decides the signaling scheme; anything that is not
// http or https is refused before the password is sent.
TEST_F(Enroll, ServiceUrlScheme) {
  ServiceDouble service;
  service.route("POST", "/api/app/login", HttpReply{200, R"({"deviceId":"d","key":"k"})"});
  const std::string port = std::to_string(service.port());
  struct Case {
    std::vector<std::string> server_args;
    std::optional<std::string> signaling;  // none: refused
  } cases[] = {
      {{"--server", "HTTP://127.0.0.1:" + port}, "ws://127.0.0.1:" + port + "/ws"},
      {{"--server", "http://localhost:" + port + "/"}, "ws://localhost:" + port + "/ws"},
      {{"--server", "ftp://127.0.0.1:" + port}, std::nullopt},
      {{"--server", "127.0.0.1:" + port}, std::nullopt},
      {{"--server", "--email"}, std::nullopt},  // "--email" is the base URL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_args.back());
    fs::remove(home.config_file());
    std::vector<std::string> args = {"enroll"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    args.insert(args.end(), {"--email", "a@b.c", "--password", "pw"});
    const std::size_t before = service.records().requests.size();
    auto r = home.run(args);
    ASSERT_TRUE(r.exited());
    if (c.signaling) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      auto config = agent::load_agent_config();
      ASSERT_TRUE(config) << config.error().chain();
      EXPECT_EQ(config->signaling_url, *c.signaling);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err.rfind("Error: unusable service URL\n", 0), 0u) << r.err;
      EXPECT_EQ(service.records().requests.size(), before) << "nothing sent";
      EXPECT_FALSE(fs::exists(home.config_file()));
    }
  }
}

TEST_F(Enroll, HttpsIsVerifiedAgainstTrustedCa) {
  ServiceDouble service(Options{.tls = true});
  service.route("POST", "/api/app/login", HttpReply{200, R"({"deviceId":"d","key":"k","token":"t"})"});
  const std::vector<std::string> args = {"enroll",     "--server", service.http_url(),        "--email", "a@b.c",
                                         "--password", "pw",       "--account-session-stdout"};

  auto untrusted = home.run(args);
  EXPECT_EQ(untrusted.out, std::string(kGeneric) + "\n");
  EXPECT_TRUE(service.records().requests.empty()) << "the password never reached an unverified server";

  auto trusted = home.run(args, {}, {{"TQ_TEST_CA_FILE", service.ca_file().string()}});
  EXPECT_EQ(trusted.out, "{\"ok\":true,\"token\":\"t\"}\n") << trusted.err;
  auto config = agent::load_agent_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->signaling_url, "wss://localhost:" + std::to_string(service.port()) + "/ws");
}

// Answers every connection with the same raw bytes (for answers the double
// does not script, such as a redirect with a Location header).
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[4096];
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 2000) > 0) (void)::read(conn, buf, sizeof buf);
      // The client may hang up before reading everything.
      for (std::size_t sent = 0; sent < answer_.size();) {
        const ssize_t n = ::send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(conn, SHUT_WR);
      while (::poll(&c, 1, 500) > 0 && ::read(conn, buf, sizeof buf) > 0) {
      }
      ::close(conn);
    }
  }
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Enroll, RedirectIsNotFollowed) {
  ServiceDouble target;
  target.route("POST", "/api/app/login", HttpReply{200, R"({"deviceId":"d","key":"k","token":"t"})"});
  RawHttpServer redirector("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.http_url() +
                           "/api/app/login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto r = home.run({"enroll", "--server", redirector.url(), "--email", "a@b.c", "--password", "pw"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: invalid sign-in server response (HTTP 307 from " + redirector.url() + "/api/app/login)\n");
  EXPECT_TRUE(target.records().requests.empty()) << "the password went to the redirect's target";
}

// A body without an announced length is cut off at the limit as well.
TEST_F(Enroll, UnannouncedBodyOverTheLimit) {
  RawHttpServer service("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                        padded_reply(65'537));
  auto r = home.run({"enroll", "--server", service.url(), "--email", "a@b.c", "--password", "pw"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: the sign-in response was too large\n");
}

TEST_F(Enroll, AccountModeFailuresBeforeSignInStillPrintOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
  } cases[] = {
      {{"enroll", "--account-session-stdout", "--password-stdin"}, "pw\n"},                // no e-mail
      {{"enroll", "--account-session-stdout", "--email", "a", "--password-stdin"}, "\n"},  // empty line
      {{"enroll", "--email", "a", "--two-factor-stdin", "--account-session-stdout"}, ""},
  };
  for (const auto& c : cases) {
    auto r = home.run(c.args, c.stdin_text);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(kGeneric) + "\n");
    EXPECT_EQ(r.err, "Error: native account sign-in failed\n");
  }
  EXPECT_FALSE(fs::exists(home.data_dir()));
}

}  // namespace
}  // namespace kelvo::test
