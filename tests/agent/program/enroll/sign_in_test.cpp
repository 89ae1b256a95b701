// The pieces of enrollment called in process: standard-input secrets, the
// session token rule, the service URL rules, the machine fingerprint and the
// sign-in time limit on a shortened clock.

#include "agent/program/sign_in.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent/program/service_url.h"
#include "agent/program/stdin_secret.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "platform/machine_id.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

// Standard input with `text` and then its end.
class InputPipe {
 public:
  explicit InputPipe(const std::string& text) {
    if (::pipe(fd_) != 0) throw std::runtime_error("pipe");
    if (::write(fd_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write");
    ::close(fd_[1]);
  }
  ~InputPipe() { ::close(fd_[0]); }
  int fd() const { return fd_[0]; }

 private:
  int fd_[2] = {-1, -1};
};

constexpr const char* kRequired =
    "password required (--password-stdin preferred; --password or KELVO_PASSWORD supported for compatibility)";
constexpr const char* kCodeError = "two-factor code from stdin is empty, invalid, or too long";

TEST(PasswordFromOptions, Rules) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string input;
    std::string password_or_error;
    std::optional<std::string> code = std::nullopt;
    bool ok = true;
  };
  const std::string max_line(4096, 'x');
  const Case cases[] = {
      {{"--password-stdin"}, "env-pw", "pw\nrest\n", "pw"},  // KELVO_PASSWORD ignored
      {{"--password-stdin"}, {}, "pw\r\n", "pw"},
      {{"--password-stdin"}, {}, "a\r\r\n", "a\r"},        // one CR only
      {{"--password-stdin"}, {}, "  pw \t\n", "  pw \t"},  // not trimmed
      {{"--password-stdin"}, {}, "no line end", "no line end"},
      {{"--password-stdin"}, {}, max_line + "\r\n", max_line},
      {{"--password-stdin"}, {}, max_line + "y\n", "password from stdin exceeds the 4096-byte limit", {}, false},
      {{"--password-stdin"}, {}, std::string(5000, 'z'), "password from stdin exceeds the 4096-byte limit", {}, false},
      {{"--password-stdin"}, {}, "\xff\xfe\n", "password from stdin must be UTF-8", {}, false},
      {{"--password-stdin"}, {}, "\n", "password from stdin is empty", {}, false},
      {{"--password-stdin"}, {}, "", "password from stdin is empty", {}, false},
      {{"--password-stdin", "--password"}, {}, "pw\n", "pw"},  // --password last: absent
      {{"--password-stdin", "--password", "x"},
       {},
       "pw\n",
       "use only one of --password-stdin or --password",
       {},
       false},
      {{"--password", "--password-stdin"}, {}, "pw\n", "use only one of --password-stdin or --password", {}, false},
      {{"--two-factor-stdin"}, "env-pw", "123\n", "--two-factor-stdin requires --password-stdin", {}, false},
      {{"--password", ""}, "env-pw", "", kRequired, {}, false},
      {{"--password", "p", "--password", "q"}, {}, "", "p"},
      {{}, "env-pw", "", "env-pw"},
      {{}, "", "", kRequired, {}, false},
      {{}, {}, "", kRequired, {}, false},
      {{"--password-stdin", "--two-factor-stdin"}, {}, "pw\n123 456\r\n", "pw", "123 456"},
      {{"--password-stdin", "--two-factor-stdin"}, {}, "pw\n", kCodeError, {}, false},
      {{"--password-stdin", "--two-factor-stdin"}, {}, "pw\n" + max_line + "y\n", kCodeError, {}, false},
      {{"--password-stdin", "--two-factor-stdin"}, {}, "pw\n\xc3\n", kCodeError, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password_or_error.substr(0, 40) + " / input " + std::to_string(c.input.size()) + " bytes");
    InputPipe in(c.input);
    auto got = password_from_options(c.args, c.env, in.fd());
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain(), c.password_or_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->password, c.password_or_error);
    EXPECT_EQ(got->two_factor_code, c.code);
  }
}

TEST(ReadStdinSecret, LeavesTheNextLineUnread) {
  InputPipe in("first\nsecond\n");
  EXPECT_EQ(read_stdin_secret(in.fd()).value(), "first");
  EXPECT_EQ(read_stdin_secret(in.fd()).value(), "second");
  EXPECT_EQ(read_stdin_secret(in.fd()).error().message(), "password from stdin is empty");
}

// A password typed at a terminal is not shown; the terminal gets its echo
// back afterwards. (Piped input is read as it comes, above.)
TEST(PasswordFromOptions, ATerminalDoesNotEchoThePassword) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  auto echo_on = [&] {
    termios t{};
    return tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echo_on());

  auto secrets = std::async(std::launch::async, [&] {
    return password_from_options({"enroll", "--password-stdin"}, std::nullopt, terminal);
  });
  // Typed once the prompt is up, as a person would.
  for (int i = 0; i < 200 && echo_on(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(echo_on()) << "echo stays on while the password is read";
  ASSERT_EQ(::write(master, "hunter2\n", 8), 8);
  ASSERT_EQ(secrets.wait_for(5s), std::future_status::ready);
  auto got = secrets.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->password, "hunter2");

  std::string shown;
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) {
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, size_t(n));
  }
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << "the terminal showed: " << shown;
  EXPECT_TRUE(echo_on()) << "echo is back after the read";
  ::close(terminal);
  ::close(master);
}

TEST(ReadStdinSecret, ReadErrorIsPassedOn) {
  auto got = read_stdin_secret(-1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Bad file descriptor");
}

TEST(AccountSessionToken, Rule) {
  const std::string longest(2560, 'a');
  struct Case {
    nlohmann::json reply;
    bool ok;
  } cases[] = {
      {{{"token", "Az09-._"}}, true},      {{{"token", longest}}, true},
      {{{"token", longest + "a"}}, false}, {{{"token", ""}}, false},
      {{{"token", "a b"}}, false},         {{{"token", "a+b"}}, false},
      {{{"token", "tok\u00e9"}}, false},   {{{"token", 5}}, false},
      {nlohmann::json::object(), false},   {nlohmann::json::array({"t"}), false},
  };
  for (const auto& c : cases) {
    auto got = account_session_token(c.reply);
    EXPECT_EQ(got.ok(), c.ok) << c.reply.dump().substr(0, 60);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "the server did not return a valid account session");
    }
  }
}

TEST(ServiceUrl, SignalingUrlAndRequestRules) {
  struct Case {
    std::string base;
    std::optional<std::string> signaling;  // none: refused
  } cases[] = {
      {"https://svc.example.net", "wss://svc.example.net/ws"},
      {"HTTPS://Svc.Example.net:8443/base", "wss://Svc.Example.net:8443/base/ws"},
      {"https://svc.example.net/http", "wss://svc.example.net/http/ws"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/ws"},
      {"http://127.200.1.9", "ws://127.200.1.9/ws"},
      {"http://[::1]:9000", "ws://[::1]:9000/ws"},
      {"Http://LOCALHOST:9", "ws://LOCALHOST:9/ws"},
      {"http://svc.example.net", std::nullopt},  // plain http off this machine
      {"http://10.0.0.1", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"http://localhost.svc.example.net", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"wss://svc.example.net", std::nullopt},
      {"svc.example.net", std::nullopt},
      {"--email", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto signaling = signaling_url_for_server(c.base);
    auto request = check_service_request_url(c.base + "/api/app/login");
    if (c.signaling) {
      ASSERT_TRUE(signaling) << signaling.error().chain();
      EXPECT_EQ(*signaling, *c.signaling);
      EXPECT_TRUE(request) << request.error().chain();
    } else {
      EXPECT_FALSE(signaling);
      EXPECT_FALSE(request);
    }
  }
  EXPECT_EQ(trim_trailing_slashes("https://h///"), "https://h");
  EXPECT_EQ(trim_trailing_slashes("https://h/a/"), "https://h/a");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(MachineFingerprint, DerivedNeverRaw) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  auto fp = platform::machine_fingerprint_from_text(id + "\n");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fp->find(id), std::string::npos);
  EXPECT_NE(*fp, sha256_hex(id));
  EXPECT_EQ(platform::machine_fingerprint_from_text("  " + id + "\r\n"), fp) << "stable across line ends";
  EXPECT_NE(platform::machine_fingerprint_from_text("4d1219c7c4c5404aaa1f6d2a48adfda4\n"), fp);
  EXPECT_FALSE(platform::machine_fingerprint_from_text(""));
  EXPECT_FALSE(platform::machine_fingerprint_from_text(" \n" + id));
}

// The sign-in's limits on a shortened clock: a service that never answers
// ends the exchange as a transport failure.
TEST(SignInExchange, StallPastTheLimit) {
  test::ServiceDouble service;
  service.route("POST", "/api/app/login",
                test::HttpReply{200, R"({"deviceId":"d","key":"k","token":"t"})", "application/json", 30s});
  AccountServiceLimits limits;
  limits.sign_in_timeout = 300ms;
  auto outcome = sign_in_exchange(service.http_url() + "/api/app/login", "{}", limits);
  ASSERT_TRUE(std::holds_alternative<Error>(outcome));
  const std::string text = std::get<Error>(outcome).chain();
  const std::string expected = "could not reach the sign-in server at " + service.http_url() + "/api/app/login: ";
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  EXPECT_EQ(service.records().requests.size(), 1u);
}

TEST(SignInExchange, ShortenedSizeLimit) {
  test::ServiceDouble service;
  service.route("POST", "/api/app/login", test::HttpReply{200, R"({"deviceId":"d","key":"k"})"});
  AccountServiceLimits limits;
  limits.max_sign_in_response = 10;
  auto outcome = sign_in_exchange(service.http_url() + "/api/app/login", "{}", limits);
  ASSERT_TRUE(std::holds_alternative<Error>(outcome));
  EXPECT_EQ(std::get<Error>(outcome).message(), "the sign-in response was too large");
}

}  // namespace
}  // namespace kelvo::agent
