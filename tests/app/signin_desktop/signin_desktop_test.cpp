// The program itself under Xvfb: the sign-in overlay filled in and sent
// through the web view, the real agent enrolling against the TLS service
// double, the session in gnome-keyring, the run child at launch, and the
// agent's update request reaching the program's update work.

#include <signal.h>
#include <unistd.h>

#include "app/shell/tray_menu.h"
#include "tests/app/account/account_fixture.h"
#include "tests/app/desktop/app_harness.h"
#include "tests/support/desktop/keyring.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using app::slurp;

class SignInDesktop : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    keyring_ = Keyring::start(desktop_->env(), &why);
    ASSERT_TRUE(keyring_) << why;
  }
  // The program finds "tq-agent" on PATH (not beside kelvo-app-test).
  void place_agent(const std::string& program) {
    std::filesystem::create_symlink(program, desktop_->root() / "bin" / "tq-agent");
  }
  // The app's data folder: XDG_CONFIG_HOME/Kelvo when APPDATA is unset.
  std::filesystem::path data_dir() const { return desktop_->root() / "config" / "Kelvo"; }

  // Polls a page expression until it is true; its last value.
  json wait_true(const std::string& js, std::chrono::milliseconds limit = 30s) {
    json value;
    DesktopSession::wait_until(
        [&] {
          value = eval(js);
          return value == json(true);
        },
        limit);
    return value;
  }

  std::unique_ptr<LineChild> launch(const LineChildOptions::Env& env) {
    auto app = start_app(env);
    EXPECT_TRUE(wait_for_log("main UI ready after first paint"));
    return app;
  }

  std::unique_ptr<Keyring> keyring_;
};

TEST_F(SignInDesktop, SignInThroughThePageLandsTheSessionInTheKeyring) {
  ServiceDouble service(Options{.tls = true});
  service.route("POST", "/api/app/login",
                HttpReply{200, R"({"deviceId":"dev-5","key":"device-key-5","token":"sess.desk-5"})"});
  place_agent(agent_binary());
  auto app = launch({{"KELVO_TEST_ACCOUNT", "1"},
                        {"TQ_TEST_SERVICE_URL", service.http_url()},
                        {"TQ_TEST_CA_FILE", service.ca_file().string()},
                        {"TQ_NO_PORTMAP", "1"}});
  ASSERT_EQ(wait_true("document.getElementById('signinTitle').textContent === 'Sign In'"), json(true));
  eval(
      "document.getElementById('email').value = 'a@b.c';"
      "document.getElementById('password').value = 'desk-secret';"
      "document.getElementById('name').value = 'Den';"
      "document.getElementById('signin').click(); 0");
  ASSERT_EQ(wait_true("document.getElementById('signinModal').hidden", 60s), json(true))
      << eval("document.getElementById('signinErr').textContent");
  EXPECT_EQ(eval("document.getElementById('acct').textContent"), json("Signed in as a@b.c."));
  EXPECT_EQ(eval("document.getElementById('password').value"), json(""));

  EXPECT_EQ(keyring_->lookup("target", "Kelvo/account"), "sess.desk-5");
  EXPECT_EQ(slurp(data_dir() / "app.json"), "{\n  \"email\": \"a@b.c\",\n  \"machine_name\": \"Den\"\n}");
  EXPECT_NE(slurp(data_dir() / "agent.json").find("dev-5"), std::string::npos) << "one data folder for both";
  // Signed in: the run child registers with the service.
  auto reg = service.wait_message(0, 0, 20s);
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["deviceId"], "dev-5");
}

TEST_F(SignInDesktop, RunChildStartsAtLaunchOnlyWhenEnrolledOrSignedIn) {
  const auto plan = desktop_->root() / "fake-agent.json";
  const auto starts = desktop_->root() / "fake-agent.log";
  std::ofstream(plan) << R"({"run": {}})";
  place_agent(std::string(KELVO_BINARY_DIR) + "/tests/support/fake_agent/fake-tq-agent");
  const LineChildOptions::Env env = {{"KELVO_TEST_ACCOUNT", "1"},
                                     {"KELVO_FAKE_AGENT", plan.string()},
                                     {"KELVO_FAKE_AGENT_LOG", starts.string()}};
  {
    auto app = launch(env);
    ASSERT_EQ(wait_true("document.getElementById('acct').textContent === 'Not signed in.'"), json(true));
    EXPECT_EQ(slurp(starts), "") << "neither signed in nor enrolled: no child";
    app->stop();
  }
  driver_.reset();
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "agent.json") << R"({"device_id":"dev-1","name":"Desk"})";
  auto app = launch(env);
  ASSERT_EQ(wait_true("document.getElementById('agentText').textContent.indexOf('Online as') === 0"), json(true));
  const std::string log = slurp(starts);
  EXPECT_NE(log.find("\"run\""), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(eval("document.getElementById('hostsNote').hidden"), json(false));
}

// With no tray host (stock GNOME) Close minimises the window: Kelvo and its
// run child keep going, as "This PC" says, and starting Kelvo again brings
// the window back.
TEST_F(SignInDesktop, WithoutATrayHostCloseMinimisesAndThePcStaysOnline) {
  std::string why;
  ASSERT_TRUE(desktop_->start_window_manager(&why)) << why;
  const auto plan = desktop_->root() / "fake-agent.json";
  const auto starts = desktop_->root() / "fake-agent.log";
  std::ofstream(plan) << R"({"run": {}})";
  place_agent(std::string(KELVO_BINARY_DIR) + "/tests/support/fake_agent/fake-tq-agent");
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "agent.json") << R"({"device_id":"dev-1","name":"Desk"})";
  auto app = launch({{"KELVO_TEST_ACCOUNT", "1"},
                     {"KELVO_FAKE_AGENT", plan.string()},
                     {"KELVO_FAKE_AGENT_LOG", starts.string()}});
  ASSERT_TRUE(wait_for_log(app::kNoTrayHostLog));
  ASSERT_EQ(wait_true("document.getElementById('agentHint').textContent.indexOf('Closing this window leaves the PC "
                      "online') === 0"),
            json(true));
  auto run = parse_json_strict(slurp(starts));
  ASSERT_TRUE(run && run->contains("pid")) << slurp(starts);
  const pid_t run_pid = (*run)["pid"].get<pid_t>();

  auto state = [&] { return desktop_->run_tool({"xprop", "-name", "Kelvo", "_NET_WM_STATE"}); };
  auto mapped = [&] { return desktop_->run_tool({"xwininfo", "-name", "Kelvo"}).find("IsViewable") != std::string::npos; };
  ASSERT_TRUE(mapped());
  drive({{"op", "close"}});
  ASSERT_TRUE(wait_for_log(app::kMinimisedLog));
  EXPECT_TRUE(DesktopSession::wait_until([&] { return state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 10s))
      << state();
  EXPECT_TRUE(app->running());
  EXPECT_EQ(::kill(run_pid, 0), 0) << "the run child ended";

  ChildOptions o;
  for (const auto& [k, v] : desktop_->env()) o.env[k] = v;
  const ChildResult second = run_child({app_binary()}, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(DesktopSession::wait_until(
      [&] { return mapped() && state().find("_NET_WM_STATE_HIDDEN") == std::string::npos; }, 10s))
      << state();
  EXPECT_TRUE(app->running());
  EXPECT_EQ(::kill(run_pid, 0), 0);
}

TEST_F(SignInDesktop, TheAgentsUpdateRequestReachesTheUpdateWork) {
  ServiceDouble service(Options{.tls = true});
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "agent.json") << enrolled_agent_config(service.ws_url());
  place_agent(agent_binary());
  auto app = launch({{"KELVO_TEST_ACCOUNT", "1"},
                     {"TQ_TEST_SERVICE_URL", service.http_url()},
                     {"TQ_TEST_CA_FILE", service.ca_file().string()},
                     {"TQ_NO_PORTMAP", "1"}});
  // Enrolled: the run child registers at launch.
  ASSERT_TRUE(service.wait_message(0, 0, 20s));
  const auto envelope_fetches = [&] {
    std::size_t n = 0;
    for (const auto& r : service.records().requests) n += r.target == "/downloads/latest-envelope.json";
    return n;
  };
  // The page's own check at start may come first; the agent's request adds one.
  std::this_thread::sleep_for(1s);
  const std::size_t before = envelope_fetches();

  service.send(0, {{"t", "update"}, {"idempotencyKey", "u1"}});
  // The envelope's installer cannot run here: the request is refused and
  // logged before anything is fetched.
  std::string seen;
  bool refused = false;
  for (std::string line; !refused && app->read_line(line, 30s) == LineChild::Read::Line;) {
    seen += line + "\n";
    refused = line ==
              "Kelvo: remote update failed: This update is a Windows installer; on Linux, install the new version from "
              "where you installed Kelvo.";
  }
  EXPECT_TRUE(refused) << seen;
  EXPECT_EQ(envelope_fetches(), before);
}

}  // namespace
}  // namespace kelvo::test
