// Viewer windows under Xvfb against the test viewer page: the credential on
// standard input, the start script's flags and keys, resume on focus, the
// portal closing the window, the home page in the browser, and the
// new-window rule.

#include <chrono>
#include <thread>

#include "tests/app/viewer_window/viewer_harness.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(ViewerWindowTest, FlagsAndKeysOnTheServiceOriginAndKeptAcrossAReload) {
  auto viewer = start_default_viewer();
  auto load = wait_report([](const json& r) { return is_event(r, "load"); });
  ASSERT_TRUE(load.is_object()) << "the viewer page never reported";
  EXPECT_TRUE(load.value("meta", false));
  EXPECT_TRUE(load.value("paste", false));
  EXPECT_EQ(load.value("ticket", ""), "T1");
  EXPECT_EQ(load.value("refresh", ""), R"({"deviceId":"dev-1","expiresAt":5,"id":"R1","token":"S1"})");
  EXPECT_FALSE(window_id("Kelvo \u2014 Desk").empty());

  cue("sessionStorage.setItem('tq_viewer_ticket','changed');location.reload();");
  auto again = wait_report([](const json& r) { return is_event(r, "load") && r.value("ticket", "") == "changed"; });
  EXPECT_TRUE(again.is_object()) << "the page's own value did not survive the reload";
  EXPECT_TRUE(again.value("meta", false));
  EXPECT_TRUE(viewer->running());
}

TEST_F(ViewerWindowTest, UnreadableCredentialEndsWithStatusOneAndNoWindow) {
  for (const std::string input : {"", "{}", R"({"ticket":"T"})", "not json"}) {
    SCOPED_TRACE(input);
    auto viewer = start_viewer(base + "/viewer.html?target=dev-1", "", input);
    EXPECT_EQ(viewer->wait_exit(20s), 1);
  }
  EXPECT_TRUE(window_id("Kelvo \u2014 Kelvo").empty());
  EXPECT_EQ(count_reports([](const json& r) { return is_event(r, "load"); }), 0u);
}

TEST_F(ViewerWindowTest, UntitledWindowAndAnEmptyTicketAccepted) {
  auto viewer = start_viewer(base + "/viewer.html?target=dev-1", "",
                             R"({"ticket":"","deviceId":"","refreshId":"","refreshToken":"","refreshExpiresAt":1e300})");
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());
  EXPECT_FALSE(window_id("Kelvo \u2014 Kelvo").empty());
}

TEST_F(ViewerWindowTest, ResumeOncePerFocusGain) {
  auto viewer = start_default_viewer();
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());
  const std::string id = window_id("Kelvo \u2014 Desk");
  ASSERT_FALSE(id.empty());
  const std::string root = desktop->run_tool({"sh", "-c", "xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'"});
  const auto before = count_reports([](const json& r) { return is_event(r, "resume"); });
  for (int i = 0; i < 2; ++i) {
    desktop->run_tool({"xdotool", "windowfocus", root.substr(0, root.find('\n'))});
    std::this_thread::sleep_for(300ms);
    desktop->run_tool({"xdotool", "windowfocus", id});
    std::this_thread::sleep_for(300ms);
  }
  const auto want = before + 2;
  EXPECT_TRUE(DesktopSession::wait_until(
      [&] { return count_reports([](const json& r) { return is_event(r, "resume"); }) >= want; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_reports([](const json& r) { return is_event(r, "resume"); }), want);
}

TEST_F(ViewerWindowTest, PortalClosesTheWindowAndHomeOpensTheBrowser) {
  auto viewer = start_default_viewer();
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());

  // The service's bare home page goes to the browser; the viewer stays.
  cue("location.href='https://localhost/';");
  EXPECT_TRUE(DesktopSession::wait_until([&] { return !desktop->xdg_open_calls().empty(); }, 10s));
  auto calls = desktop->xdg_open_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{base + "/"});
  cue("window.__report({event:'still-here'});");
  EXPECT_TRUE(wait_report([](const json& r) { return is_event(r, "still-here"); }).is_object());

  cue("location.href='/portal.html?from=viewer';");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(viewer->wait_exit(10s), 0);
  std::printf("portal to exit: %lld ms (page poll included)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
}

TEST_F(ViewerWindowTest, WindowOpenStartsAViewerOnlyForTheSameComputer) {
  auto viewer = start_default_viewer();
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());
  const std::string other_host = "https://127.0.0.1:" + base.substr(base.rfind(':') + 1);
  // Refused first, then the two accepted ones: a refused request that had
  // started a viewer would show up before the accepted ones have loaded.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/viewer.html?target=dev-2&child=other-device", false},
      {"/viewer.html?target=dev-1&target=dev-1&child=twice", false},
      {"/viewer.html?target=dev-1&child=fragment#x", false},
      {"/viewer.html?target=dev-1&child=empty-fragment#", false},
      {other_host + "/viewer.html?target=dev-1&child=other-host", false},
      {"/other.html?target=dev-1&child=other-path", false},
      {"/viewer.html?child=no-target", false},
      {"/viewer.html?target=dev-1&child=once", true},
      {"/all.html?target=dev%2D1&child=escaped", true},
  };
  for (const auto& [url, accepted] : cases) {
    const std::string full = url.starts_with("/") ? base + url : url;
    cue("window.open(" + json(full).dump() + ");");
  }
  for (const char* name : {"once", "escaped"}) {
    EXPECT_TRUE(wait_report([&](const json& r) { return is_event(r, "load") && r.value("child", json()) == name; })
                    .is_object())
        << name;
  }
  std::this_thread::sleep_for(1500ms);
  for (const auto& r : reports()) {
    if (!is_event(r, "load") || !r["child"].is_string()) continue;
    const std::string child = r["child"];
    EXPECT_TRUE(child == "once" || child == "escaped") << "a refused request opened a viewer: " << child;
    EXPECT_EQ(r.value("ticket", ""), "T1");
  }
  // The opener never shows a popup of its own and carries on.
  EXPECT_TRUE(viewer->running());
}

}  // namespace
}  // namespace kelvo::test
