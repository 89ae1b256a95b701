// Quick Support in the real app window: kelvo-app-test starts the fake
// tq-agent as its mayday child, the page shows the invitation as a QR code
// that a decoder reads back, and closing the window (which minimises it:
// this desktop has no tray) waits for the revoke, with "Close anyway" once
// the revoke goes unconfirmed; with a tray host, Close hides the window only
// once the invitation is revoked.
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "tests/app/desktop/app_harness.h"
#include "tests/support/desktop/status_notifier.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMinimised = "main window minimised; no tray host";
const std::string kJoinUrl = "https://kelvo.example/connect/qr#v=1&t=abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";

class QuickSupportWindow : public DesktopTest {
 protected:
  // With `held`, the agent answers a revoke only once release() is called.
  std::unique_ptr<LineChild> start(const std::string& revoke, bool held = false,
                                   const LineChildOptions::Env& extra = {}) {
    const auto script = desktop_->root() / "mayday-script.txt";
    std::ofstream(script) << "TQ_MAYDAY_INVITE {\"code\":\"482913\",\"expiresAt\":{EXPIRES},\"joinUrl\":\"" << kJoinUrl
                          << "\",\"scopes\":[\"view\"]}\n";
    LineChildOptions::Env env({{"KELVO_TEST_AGENT_EXE", std::string(KELVO_BINARY_DIR) + "/tests/support/fake_mayday/tq-agent"},
                          {"FAKE_MAYDAY_SCRIPT", script.string()},
                          {"FAKE_MAYDAY_LOG", (desktop_->root() / "mayday-stdin.log").string()},
                          {"FAKE_MAYDAY_REVOKE", revoke},
                          {"FAKE_MAYDAY_REVOKE_GATE", held ? gate().string() : ""},
                          {"KELVO_TEST_RUN_CHILD_LOG", run_log().string()}});
    for (const auto& [k, v] : extra) env[k] = v;
    auto app = start_app(env);
    EXPECT_TRUE(wait_for_log("main UI ready after first paint"));
    // Sign-in is not this test's business: its overlay steps aside.
    eval("document.getElementById('signinModal').hidden=true;"
         "document.querySelector('[data-tab=remote]').click();"
         "document.getElementById('maydayStart').click();true");
    EXPECT_TRUE(wait_js("!document.getElementById('maydayLive').hidden")) << text("maydayErr");
    return app;
  }

  std::filesystem::path run_log() const { return desktop_->root() / "run-child.log"; }
  std::filesystem::path gate() const { return desktop_->root() / "revoke-gate"; }
  void release() { std::ofstream(gate()) << "go\n"; }
  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string text(const std::string& id) {
    auto v = eval("document.getElementById('" + id + "').textContent");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  bool wait_js(const std::string& js, std::chrono::milliseconds limit = 20s) {
    return DesktopSession::wait_until([&] { return eval(js) == true; }, limit);
  }
};

TEST_F(QuickSupportWindow, InvitationQrDecodesAndQuitWaitsForTheRevoke) {
  auto app = start("answer", true);
  EXPECT_EQ(text("maydayCode"), "482913");
  EXPECT_EQ(read(run_log()), "stop\n") << "starting Quick Support pauses the run child";

  // The window paints on its own time: a snapshot taken before the code is
  // drawn decodes to nothing, so take another. This test program is signed
  // out, so the sign-in overlay (which a status poll may bring back) is put
  // aside each time.
  const std::string shot = (desktop_->root() / "invite.png").string();
  std::string decoded;
  for (int attempt = 0; attempt < 20 && decoded.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(250ms);
    eval("document.getElementById('signinModal').hidden = true");
    ASSERT_TRUE(drive({{"op", "snapshot"}, {"path", shot}}).value("ok", false));
    auto run = platform::run_process({"zbarimg", "--quiet", "--raw", shot});
    ASSERT_TRUE(run);
    decoded = run->out;
  }
  EXPECT_EQ(decoded, kJoinUrl + "\n");

  // Close minimises here (no tray), once the agent confirms the revoke.
  drive({{"op", "close"}});
  EXPECT_TRUE(wait_js("document.getElementById('maydayState').textContent==='Revoking the invitation before Kelvo closes…'"));
  // The page polls the status once a second meanwhile; the reason stays.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(log_has(kMinimised));
  EXPECT_EQ(text("maydayState"), "Revoking the invitation before Kelvo closes…");
  release();
  EXPECT_TRUE(wait_for_log(kMinimised, 20s));
  EXPECT_TRUE(app->running());
  EXPECT_NE(read(desktop_->root() / "mayday-stdin.log").find("IN TQ_MAYDAY_REVOKE\n"), std::string::npos);
}

// The service never confirms the revoke: after the page's wait (shortened
// here) it says every session already ended and offers "Close anyway",
// which quits as Quit does.
TEST_F(QuickSupportWindow, AnUnconfirmedRevokeOffersCloseAnyway) {
  const std::string page = write_own_page({{"const MAYDAY_UNCONFIRMED_MS = 30000;", "const MAYDAY_UNCONFIRMED_MS = 300;"}});
  ASSERT_NE(page, "");
  auto app = start("answer", true, {{"KELVO_TEST_PAGE", page}});

  drive({{"op", "close"}});
  EXPECT_TRUE(wait_js("!document.getElementById('maydayCloseAnyway').hidden")) << text("maydayState");
  EXPECT_EQ(text("maydayUnconfirmed"),
            "The service has not confirmed yet; this computer already ended every support session.");
  EXPECT_TRUE(app->running());
  eval("document.getElementById('maydayCloseAnyway').click();true");
  EXPECT_EQ(app->wait_exit(20s), 0);
  EXPECT_NE(read(desktop_->root() / "mayday-stdin.log").find("IN TQ_MAYDAY_REVOKE\n"), std::string::npos);
  EXPECT_EQ(read(run_log()), "stop\n") << "unattended access resumes at the next start, not now";
}

TEST_F(QuickSupportWindow, ChildEndingWithoutRevokeKeepsTheWindow) {
  auto app = start("die");
  // The page's next poll replaces the message with the app's own account
  // of the end, so the callback itself is watched.
  eval("window.__failedSeen=false;const f=window.__tqMaydayStopFailed;"
       "window.__tqMaydayStopFailed=function(){window.__failedSeen=true;f();};true");
  drive({{"op", "close"}});
  EXPECT_TRUE(wait_js("window.__failedSeen===true"));
  EXPECT_TRUE(wait_js("document.getElementById('maydayErr').textContent!==''"));
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(drive({{"op", "state"}}).value("visible", false));
}

TEST_F(QuickSupportWindow, CancelRevokesAndResumesUnattendedAccess) {
  auto app = start("answer");
  eval("document.getElementById('maydayStop').click();true");
  EXPECT_TRUE(wait_js("document.getElementById('maydayState').textContent==='Quick Support stopped. The invitation has been revoked.'"))
      << text("maydayState");
  EXPECT_TRUE(DesktopSession::wait_until([&] { return read(run_log()) == "stop\nstart\n"; }, 10s)) << read(run_log());
  EXPECT_FALSE(eval("document.getElementById('maydayStart').hidden") == true);
}

TEST_F(QuickSupportWindow, WithATrayHostCloseHidesTheWindowOnlyAfterTheRevoke) {
  std::string why;
  auto watcher = FakeStatusNotifierWatcher::start(*desktop_->env().at("DBUS_SESSION_BUS_ADDRESS"), &why);
  ASSERT_TRUE(watcher) << why;
  auto app = start("answer", true);
  ASSERT_TRUE(watcher->wait_for_item(20s)) << "the app never registered its tray icon";
  const auto stdin_log = desktop_->root() / "mayday-stdin.log";

  drive({{"op", "close"}});
  EXPECT_TRUE(wait_js("document.getElementById('maydayState').textContent==='Revoking the invitation before Kelvo closes…'"));
  // The agent holds its answer back: the window stays meanwhile.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(drive({{"op", "state"}}).value("visible", false));
  release();
  EXPECT_TRUE(DesktopSession::wait_until([&] { return !drive({{"op", "state"}}).value("visible", true); }, 20s));
  EXPECT_NE(read(stdin_log).find("IN TQ_MAYDAY_REVOKE\n"), std::string::npos);
  // Hidden, not quit: the tray can bring it back.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace kelvo::test
