// signIn through the agent's enroll child, played by the fake agent: what the
// child is given, how its reply and exit status are judged, and the store.

#include <gtest/gtest.h>
#include <signal.h>

#include "app/account/account.h"
#include "app/account/account_handlers.h"
#include "app/account/enroll_reply.h"
#include "tests/app/account/account_fixture.h"

namespace kelvo::app {
namespace {

using nlohmann::json;

const json kInvalid = {{"ok", false}, {"error", kInvalidSessionError}};

class SignIn : public ::testing::Test {
 protected:
  SignIn() : account(agent.dir() / "app.json", keyring) {
    deps.account = &account;
    deps.agent_exe = fake_agent_binary();
    deps.service_base_url = "https://service.test";
    deps.tray_refresh = [this] { ++tray_refreshes; };
    deps.start_run_child = [this] {
      ++run_starts;
      return success();
    };
    deps.status = [] { return json{{"signedIn", true}}; };
  }

  json sign_in_with(const json& enroll, req::SignIn request = {"a@b.c", "pa ss\\word", "Desk", ""}) {
    agent.plan({{"enroll", enroll}});
    return sign_in(request, deps);
  }

  FakeAgent agent;
  MemoryCredentials keyring;
  Account account;
  AccountDeps deps;
  int tray_refreshes = 0;
  int run_starts = 0;
};

TEST_F(SignIn, SuccessStoresTheSessionAndStartsUnattendedAccess) {
  auto reply = sign_in_with({{"stdout", "{\"ok\":true,\"token\":\"tok.en_-9\"}\n"}, {"exit", 0}});
  EXPECT_EQ(reply, (json{{"ok", true}, {"status", {{"signedIn", true}}}}));
  EXPECT_EQ(keyring.value, "tok.en_-9");
  EXPECT_EQ(account.snapshot(), (AppState{"a@b.c", "Desk", "tok.en_-9"}));
  EXPECT_EQ(slurp(agent.dir() / "app.json"), "{\n  \"email\": \"a@b.c\",\n  \"machine_name\": \"Desk\"\n}");
  EXPECT_EQ(tray_refreshes, 1);
  EXPECT_EQ(run_starts, 1);

  auto starts = agent.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], (json{fake_agent_binary(), "enroll", "--server", "https://service.test", "--email",
                                     "a@b.c", "--name", "Desk", "--password-stdin", "--account-session-stdout"}));
  EXPECT_EQ(starts[0]["stdin"], "pa ss\\word\n");
  EXPECT_FALSE(starts[0].contains("env")) << "nothing is added to the enroll child's environment";
}

TEST_F(SignIn, TwoFactorCodeIsASecondLineOnlyWhenNotBlank) {
  const json need2fa = {{"stdout", "{\"error\":\"two-factor code required\",\"need2fa\":true,\"ok\":false}\n"},
                        {"exit", 1}};
  EXPECT_EQ(sign_in_with(need2fa), (json{{"ok", false}, {"error", "two-factor code required"}, {"need2fa", true}}));
  EXPECT_EQ(sign_in_with(need2fa, {"a@b.c", "pw", "Desk", "   "})["need2fa"], true);
  sign_in_with({{"stdout", "{\"ok\":true,\"token\":\"t\"}\n"}, {"exit", 0}}, {"a@b.c", "pw", "Desk", " 123456 "});

  auto starts = agent.starts();
  ASSERT_EQ(starts.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(starts[i]["argv"].back(), "--account-session-stdout") << i;
  }
  EXPECT_EQ(starts[1]["stdin"], "pw\n");
  EXPECT_EQ(starts[2]["argv"].back(), "--two-factor-stdin");
  EXPECT_EQ(starts[2]["stdin"], "pw\n123456\n");
  EXPECT_EQ(keyring.value, "t");
}

TEST_F(SignIn, ReplyAndExitStatusTable) {
  const std::string e512(512, 'e');
  const std::string tiny = R"({"ok":true,"token":"t"})";
  struct Case {
    const char* name;
    json enroll;
    json want;
  };
  const Case cases[] = {
      {"refusal passed through", {{"stdout", "{\"error\":\"wrong password\",\"need2fa\":false,\"ok\":false}\n"}, {"exit", 1}},
       {{"ok", false}, {"error", "wrong password"}, {"need2fa", false}}},
      {"refusal without need2fa", {{"stdout", "{\"error\":\"nope\",\"ok\":false}"}, {"exit", 1}},
       {{"ok", false}, {"error", "nope"}, {"need2fa", false}}},
      {"512-byte error passes", {{"stdout", "{\"error\":\"" + e512 + "\",\"ok\":false}\n"}, {"exit", 1}},
       {{"ok", false}, {"error", e512}, {"need2fa", false}}},
      {"white space around the object", {{"stdout", "  {\"ok\":true,\"token\":\"t-1\"} \r\n"}, {"exit", 0}},
       {{"ok", true}, {"status", {{"signedIn", true}}}}},
      {"ok with exit 1", {{"stdout", "{\"ok\":true,\"token\":\"t-1\"}\n"}, {"exit", 1}}, kInvalid},
      {"refusal with exit 0", {{"stdout", "{\"error\":\"x\",\"ok\":false}\n"}, {"exit", 0}}, kInvalid},
      {"ok without token", {{"stdout", "{\"ok\":true}\n"}, {"exit", 0}}, kInvalid},
      {"ok with need2fa", {{"stdout", "{\"need2fa\":true,\"ok\":true,\"token\":\"t\"}\n"}, {"exit", 0}}, kInvalid},
      {"ok with an error", {{"stdout", "{\"error\":\"x\",\"ok\":true,\"token\":\"t\"}\n"}, {"exit", 0}}, kInvalid},
      {"513-byte error", {{"stdout", "{\"error\":\"" + e512 + "e\",\"ok\":false}\n"}, {"exit", 1}}, kInvalid},
      {"error with a line break", {{"stdout", "{\"error\":\"a\\nb\",\"ok\":false}\n"}, {"exit", 1}}, kInvalid},
      {"error with a C1 control", {{"stdout", "{\"error\":\"a\\u0085b\",\"ok\":false}\n"}, {"exit", 1}}, kInvalid},
      {"blank error", {{"stdout", "{\"error\":\" \\u00a0 \",\"ok\":false}\n"}, {"exit", 1}}, kInvalid},
      {"refusal with a token", {{"stdout", "{\"error\":\"x\",\"ok\":false,\"token\":\"t\"}\n"}, {"exit", 1}}, kInvalid},
      {"extra member", {{"stdout", "{\"ok\":true,\"token\":\"t\",\"x\":1}\n"}, {"exit", 0}}, kInvalid},
      {"repeated member", {{"stdout", "{\"ok\":true,\"token\":\"t\",\"token\":\"u\"}\n"}, {"exit", 0}}, kInvalid},
      {"ok not a bool", {{"stdout", "{\"ok\":1,\"token\":\"t\"}\n"}, {"exit", 0}}, kInvalid},
      {"token of 2561 characters", {{"stdout", "{\"ok\":true,\"token\":\"" + std::string(2561, 't') + "\"}\n"}, {"exit", 0}},
       kInvalid},
      {"token with +", {{"stdout", "{\"ok\":true,\"token\":\"a+b\"}\n"}, {"exit", 0}}, kInvalid},
      {"token with /", {{"stdout", "{\"ok\":true,\"token\":\"a/b\"}\n"}, {"exit", 0}}, kInvalid},
      {"two lines", {{"stdout", "{\"ok\":true,\"token\":\"t\"}\n{\"ok\":true,\"token\":\"t\"}\n"}, {"exit", 0}},
       kInvalid},
      {"no line", {{"stdout", ""}, {"exit", 0}}, kInvalid},
      {"no line, exit 1", {{"stdout", ""}, {"exit", 1}}, kInvalid},
      {"8,193 bytes of output",
       {{"stdout", tiny + std::string(8193 - tiny.size(), ' ')}, {"exit", 0}}, kInvalid},
      {"8,192 bytes of output",
       {{"stdout", tiny + std::string(8192 - tiny.size(), ' ')}, {"exit", 0}},
       {{"ok", true}, {"status", {{"signedIn", true}}}}},
      {"a megabyte of output", {{"stdout", std::string(1024, 'x')}, {"stdout_repeat", 1024}, {"exit", 0}}, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring.value.reset();
    account.sign_out();
    EXPECT_EQ(sign_in_with(c.enroll), c.want);
    EXPECT_EQ(keyring.value.has_value(), c.want["ok"] == true);
    EXPECT_EQ(account.snapshot().email.empty(), c.want["ok"] != true);
  }
}

TEST_F(SignIn, RefusedStoreLeavesTheUserSignedOut) {
  ASSERT_TRUE(account.sign_in("old@b.c", "Desk", "s-old"));
  keyring.refuse = "No such interface “org.freedesktop.Secret.Collection”";
  auto reply = sign_in_with({{"stdout", "{\"ok\":true,\"token\":\"t-2\"}\n"}, {"exit", 0}});
  EXPECT_EQ(reply, (json{{"ok", false},
                         {"error", "signed in, but couldn't protect the account session: the keyring refused the "
                                   "session: No such interface “org.freedesktop.Secret.Collection”"}}));
  EXPECT_EQ(account.snapshot(), (AppState{"", "Desk", ""}));
  EXPECT_EQ(run_starts, 0);
}

TEST_F(SignIn, AgentThatCannotStartOrDiesEarly) {
  deps.agent_exe = agent.dir() / "missing-tq-agent";
  auto reply = sign_in({"a@b.c", "pw", "Desk", ""}, deps);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"].get<std::string>().rfind("couldn't run tq-agent: No such file or directory", 0), 0u)
      << reply;

  // A child that exits at once without reading: the password write meets a
  // closed pipe (or the pipe buffer), and nothing kills the app.
  deps.agent_exe = "/bin/true";
  reply = sign_in({"a@b.c", std::string(1 << 20, 'p'), "Desk", ""}, deps);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"].get<std::string>().rfind("couldn't run tq-agent: ", 0), 0u) << reply;
}

TEST_F(SignIn, AnAgentThatNeverFinishesIsStoppedAtTheLimit) {
  deps.limits.enroll = std::chrono::milliseconds(300);
  const auto begun = std::chrono::steady_clock::now();
  auto reply = sign_in_with({{"stdout", "{\"ok\":true,\"token\":\"t\"}\n"}, {"hang", true}});
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "couldn't run tq-agent: the agent did not finish in time"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  const auto starts = agent.starts();
  ASSERT_EQ(starts.size(), 1u);
  const pid_t pid = starts[0]["pid"];
  EXPECT_TRUE(::kill(pid, 0) != 0) << "the child was killed and reaped";
  EXPECT_EQ(keyring.value, std::nullopt);
}

TEST_F(SignIn, QuickSupportRunningRefusesBeforeAnythingStarts) {
  deps.quick_support_running = [] { return true; };
  EXPECT_EQ(sign_in_with({{"exit", 0}}),
            (json{{"ok", false}, {"error", "stop Quick Support before signing in or changing this PC's enrollment"}}));
  EXPECT_TRUE(agent.starts().empty());
}

TEST(EnrollReply, AgentErrorTextRules) {
  EXPECT_TRUE(passable_agent_error("Wrong password — try again"));
  EXPECT_TRUE(passable_agent_error(std::string(512, 'x')));
  EXPECT_FALSE(passable_agent_error(std::string(513, 'x')));
  EXPECT_FALSE(passable_agent_error(""));
  EXPECT_FALSE(passable_agent_error(" \t "));
  EXPECT_FALSE(passable_agent_error("a\x7f"));
  EXPECT_FALSE(passable_agent_error("a\xc2\x9f"));
  EXPECT_FALSE(passable_agent_error("bad \xff utf8"));
}

}  // namespace
}  // namespace kelvo::app
