// The account session in a real keyring: gnome-keyring's Secret Service on a
// private bus, secret-tool to look at it from outside, the real tq-agent
// signing in against the TLS service double.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/account/desktop_account.h"
#include "common/json.h"
#include "tests/app/account/account_fixture.h"
#include "tests/support/desktop/keyring.h"
#include "tests/support/process/child_process.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Children of this process whose command line holds `word`, with that line.
std::vector<std::string> child_cmdlines(const std::string& word) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    if (cmdline.find(word) != std::string::npos) out.push_back(cmdline);
  }
  return out;
}

// One throwaway desktop per process: a bus (with or without a keyring) and
// the folders, set in this process so libsecret and every child use them.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int tests_in_this_process = 0;
    if (tests_in_this_process++ > 0) GTEST_SKIP() << "the session bus is bound once per process; ctest runs each alone";
    root_ = test::make_temp_dir("kelvo-keyring-");
    std::string why;
    bus_ = test::PrivateBus::start(root_ / "bus", &why);
    ASSERT_TRUE(bus_) << why;
    env_ = test::keyring_env(root_, bus_->address());
    env_["APPDATA"] = (root_ / "appdata").string();
    env_["TQ_NO_PORTMAP"] = "1";
    env_["DISPLAY"] = std::nullopt;
    for (const auto& [k, v] : env_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  void TearDown() override {
    keyring_.reset();
    bus_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void start_keyring() {
    std::string why;
    keyring_ = test::Keyring::start(env_, &why);
    ASSERT_TRUE(keyring_) << why;
  }
  std::filesystem::path data_dir() const { return root_ / "appdata" / "Kelvo"; }

  // The app's account parts with tq-agent at `agent_exe`.
  std::shared_ptr<DesktopAccount> desktop(const std::string& base, const std::string& agent_exe,
                                          DesktopAccountSeams seams = {}) {
    DesktopAccountPaths paths;
    paths.autostart_entry = root_ / "config" / "autostart" / "Kelvo.desktop";
    return std::make_shared<DesktopAccount>(base, platform::create_credential_store(kAccountCredentialTarget),
                                            AgentCommand{agent_exe, agent_child_env()}, paths, std::move(seams));
  }

  std::filesystem::path root_;
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::Keyring> keyring_;
  test::LineChildOptions::Env env_;
};

TEST_F(KeyringTest, StoreLookupAndClearThroughTheSecretService) {
  start_keyring();
  auto store = platform::create_credential_store(kAccountCredentialTarget);
  ASSERT_TRUE(store_account_credential(*store, "sess.one_1"));
  EXPECT_EQ(keyring_->lookup("target", "Kelvo/account"), "sess.one_1");
  ASSERT_TRUE(store_account_credential(*store, "sess-two"));
  EXPECT_EQ(keyring_->lookup("target", "Kelvo/account"), "sess-two") << "a store replaces the entry";
  EXPECT_EQ(read_account_credential(*store), "sess-two");
  ASSERT_TRUE(store->clear());
  EXPECT_EQ(keyring_->lookup("target", "Kelvo/account"), "");
  EXPECT_EQ(read_account_credential(*store), std::nullopt);
  EXPECT_TRUE(store->clear()) << "clearing nothing succeeds";
}

// With automatic login the keyring is often still locked when the app
// starts: no prompt, the saved sign-in kept, the sign-in screen told why,
// and the next status after the unlock signed in again.
TEST_F(KeyringTest, LockedKeyringKeepsTheSavedSignInWithoutAPromptUntilUnlocked) {
  start_keyring();
  // Saved as the app saves it (its own schema), then locked.
  ASSERT_TRUE(platform::create_credential_store(kAccountCredentialTarget)->store("sess-1"));
  ASSERT_TRUE(keyring_->lock());
  const std::string file = R"({"email":"a@b.c","machine_name":"Desk"})";
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "app.json") << file;
  auto d = desktop("https://service.test", fake_agent_binary());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->load());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(d->account().snapshot(), (AppState{"a@b.c", "Desk", ""}));
  EXPECT_EQ(slurp(data_dir() / "app.json"), file);
  json status = d->status();
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["keyringLocked"], true);

  ASSERT_TRUE(keyring_->unlock());
  status = d->status();
  EXPECT_EQ(status["signedIn"], true) << status;
  EXPECT_EQ(status["email"], "a@b.c");
  EXPECT_FALSE(status.contains("keyringLocked"));
  EXPECT_EQ(d->account().token(), "sess-1");
  EXPECT_EQ(slurp(data_dir() / "app.json"), "{\n  \"email\": \"a@b.c\",\n  \"machine_name\": \"Desk\"\n}");
}

TEST_F(KeyringTest, NoSecretServiceMeansSignedOutAndTheStoreFailureText) {
  FakeAgent agent;
  agent.plan({{"enroll", {{"stdout", "{\"ok\":true,\"token\":\"sess-1\"}\n"}, {"exit", 0}}}});
  auto d = desktop("https://service.test", fake_agent_binary());
  EXPECT_FALSE(d->load());
  auto reply = handle_account_request(req::SignIn{"a@b.c", "pw", "Desk", ""}, d->handler_deps());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
  const std::string error = (*reply)["error"];
  EXPECT_EQ(error.rfind("signed in, but couldn't protect the account session: the keyring refused the session: ", 0),
            0u)
      << error;
  EXPECT_NE(error.find("org.freedesktop.secrets"), std::string::npos) << error;
  EXPECT_EQ(d->account().snapshot(), (AppState{"", "", ""}));
  EXPECT_EQ(slurp(data_dir() / "app.json"), "{\n  \"email\": \"\",\n  \"machine_name\": \"\"\n}");
  EXPECT_FALSE(d->unattended().alive()) << "signed out: no run child from this sign-in";
}

TEST_F(KeyringTest, RealAgentSignsInWithTwoFactorAndTheSessionLandsInTheKeyring) {
  start_keyring();
  test::ServiceDouble service(test::Options{.tls = true});
  ::setenv("TQ_TEST_CA_FILE", service.ca_file().c_str(), 1);
  std::mutex mu;
  std::vector<std::string> cmdlines;
  service.route("POST", "/api/app/login", [&](const test::HttpRequest& r) {
    {
      std::lock_guard lock(mu);
      for (auto& c : child_cmdlines("enroll")) cmdlines.push_back(c);
    }
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("code")) {
      return test::HttpReply{401, R"({"error":"two-factor code required","need2fa":true})"};
    }
    return test::HttpReply{200, R"({"deviceId":"dev-9","key":"device-key-9","token":"sess.real-9"})"};
  });
  auto d = desktop(service.http_url(), test::agent_binary());
  EXPECT_FALSE(d->load());
  const AccountDeps deps = d->handler_deps();

  auto first = handle_account_request(req::SignIn{"a@b.c", "hunter2-secret", "Desk", "   "}, deps);
  EXPECT_EQ(*first, (json{{"ok", false}, {"error", "two-factor code required"}, {"need2fa", true}}));
  auto second = handle_account_request(req::SignIn{"a@b.c", "hunter2-secret", "Desk", " 123456 "}, deps);
  ASSERT_EQ((*second)["ok"], true) << *second;
  const json status = (*second)["status"];
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["enrolled"], true);
  EXPECT_EQ(status["email"], "a@b.c");
  EXPECT_EQ(status["machineName"], "Desk");

  EXPECT_EQ(keyring_->lookup("target", "Kelvo/account"), "sess.real-9");
  EXPECT_EQ(slurp(data_dir() / "app.json"), "{\n  \"email\": \"a@b.c\",\n  \"machine_name\": \"Desk\"\n}");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "agent.json")) << "the agent enrolled into the app's folder";
  EXPECT_EQ(this_device_id(data_dir() / "agent.json"), "dev-9");

  const auto requests = service.records().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body).contains("code"), false);
  EXPECT_EQ(json::parse(requests[1].body)["code"], "123456");
  std::lock_guard lock(mu);
  ASSERT_EQ(cmdlines.size(), 2u) << "the enroll child was seen while it waited for the service";
  for (const auto& c : cmdlines) {
    EXPECT_EQ(c.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(c.find("123456"), std::string::npos);
    EXPECT_NE(c.find("--password-stdin"), std::string::npos);
  }
  EXPECT_NE(cmdlines[1].find("--two-factor-stdin"), std::string::npos);
  EXPECT_EQ(cmdlines[0].find("--two-factor-stdin"), std::string::npos);
  d->unattended().stop();
}

TEST_F(KeyringTest, RealRunChildToldBadDeviceKeyShowsTheRemoval) {
  test::ServiceDouble service;
  service.set_responder([](std::size_t, const json& message) -> std::vector<test::Action> {
    if (message.value("t", "") == "register") return {test::Action::json({{"t", "error"}, {"message", "bad device key"}})};
    return {};
  });
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "agent.json") << test::enrolled_agent_config(service.ws_url());
  auto d = desktop(service.http_url(), test::agent_binary());
  EXPECT_FALSE(d->load());
  ASSERT_TRUE(d->enrolled());
  EXPECT_EQ(d->status()["enrolled"], true);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(d->spawn_agent_run());
  EXPECT_TRUE(eventually([&] { return d->unattended().removed_from_account(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Kelvo: this PC is no longer registered on the account. Reopen Kelvo and sign in again.\n"),
            std::string::npos)
      << err;
  const json status = d->status();
  EXPECT_EQ(status["enrolled"], false);
  EXPECT_EQ(status["agentRunning"], false);
  EXPECT_EQ(status["error"],
            "This PC is no longer on your Kelvo account — it was removed from the portal. Reopen Kelvo and sign in "
            "again.");
  EXPECT_TRUE(d->unattended().alive()) << "the agent goes on running";
  d->unattended().stop();
}

TEST_F(KeyringTest, RealRunChildAsksForAnUpdateOncePerRequest) {
  test::ServiceDouble service;
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "agent.json") << test::enrolled_agent_config(service.ws_url());
  std::atomic<int> updates{0};
  DesktopAccountSeams seams;
  seams.on_update_now = [&] {
    ++updates;
    return true;
  };
  auto d = desktop(service.http_url(), test::agent_binary(), seams);
  ASSERT_TRUE(d->spawn_agent_run());
  ASSERT_TRUE(service.wait_message(0, 0, 10s));
  // The second copy of the request is a repeat: no second install.
  service.send(0, {{"t", "update"}, {"idempotencyKey", "u1"}});
  service.send(0, {{"t", "update"}, {"idempotencyKey", "u1"}});
  EXPECT_TRUE(eventually([&] { return updates == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(updates, 1);
  d->unattended().stop();
}

// The app's process is killed: the run child, told the app's pid, ends itself.
TEST_F(KeyringTest, KillingTheAppEndsTheRunChild) {
  std::filesystem::create_directories(data_dir());
  // Signaling at a closed port: the agent keeps retrying until its parent goes.
  std::ofstream(data_dir() / "agent.json") << test::enrolled_agent_config("ws://127.0.0.1:9/ws");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // No thread of ours runs yet: the forked "app" may start its own.
  const pid_t app = ::fork();
  if (app == 0) {
    RunChildConfig config;
    config.command = {test::agent_binary(), agent_child_env()};
    UnattendedAccess ua(config);
    pid_t agent = ua.start() ? ua.pid() : -1;
    (void)!::write(fds[1], &agent, sizeof agent);
    for (;;) ::pause();
  }
  pid_t agent = -1;
  ASSERT_EQ(::read(fds[0], &agent, sizeof agent), ssize_t(sizeof agent));
  ASSERT_GT(agent, 0);
  const std::string environ = slurp("/proc/" + std::to_string(agent) + "/environ");
  EXPECT_NE(environ.find("TQ_PARENT_PID=" + std::to_string(app) + std::string(1, '\0')), std::string::npos);
  auto gone = [&] {
    const std::string stat = slurp("/proc/" + std::to_string(agent) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(gone()) << "the agent runs while the app lives";
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(gone, 15s));
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, 8s);
  std::printf("the run child ended %lld ms after the app\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  if (!gone()) ::kill(agent, SIGKILL);
}

}  // namespace
}  // namespace kelvo::app
