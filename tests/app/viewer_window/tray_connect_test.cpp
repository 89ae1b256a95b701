// The tray's "Connect to" action end to end: the ticket from the service
// double, a real viewer process (kelvo-app-test) whose window is titled
// "Kelvo — Kelvo" and whose page gets the credential.

#include <stdlib.h>

#include "app/viewer/open_viewer.h"
#include "app/viewer/viewer_process.h"
#include "tests/app/services/fake_account.h"
#include "tests/app/viewer_window/viewer_harness.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(ViewerWindowTest, TrayConnectOpensAViewerWindow) {
  service.route("POST", "/api/viewer-ticket", HttpReply{.status = 200, .body = credential_json("dev-7")});
  // The viewer inherits this process's environment: live in the test desktop.
  for (const auto& [name, value] : viewer_options().env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  app::FakeAccount account;
  app::TrayConnectDeps deps;
  deps.viewer.endpoint = app::service_endpoint(base);
  deps.viewer.account = &account;
  deps.viewer.spawn = [](const std::string& address, const std::string& title, const app::ViewerCredential& c) {
    return app::spawn_viewer_process_with(viewer_app_binary(), address, title, c);
  };
  deps.log = [](std::string_view) { ADD_FAILURE() << "the connection failed"; };
  auto connect = app::tray_connect_action(deps);
  connect("dev-7");

  auto load = wait_report([](const json& r) { return is_event(r, "load"); });
  ASSERT_TRUE(load.is_object());
  EXPECT_EQ(load.value("href", ""), base + "/viewer.html?target=dev-7");
  EXPECT_EQ(load.value("ticket", ""), "T1");
  const std::string tree = desktop->run_tool({"xwininfo", "-root", "-tree"});
  EXPECT_NE(tree.find("\"Kelvo \u2014 Kelvo\""), std::string::npos) << tree;
  // The viewer closes itself so nothing outlives the test.
  cue("location.href='/portal.html';");
  EXPECT_TRUE(DesktopSession::wait_until(
      [&] {
        std::lock_guard lock(cue_mu);
        return cues.empty();
      },
      10s));
  EXPECT_TRUE(DesktopSession::wait_until(
      [&] { return desktop->run_tool({"xwininfo", "-root", "-tree"}).find("\"Kelvo \u2014 Kelvo\"") == std::string::npos; },
      10s));
}

}  // namespace
}  // namespace kelvo::test
