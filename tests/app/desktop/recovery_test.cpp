// Start-up recovery: the question, its answer, and who asks it.
#include "tests/app/desktop/app_harness.h"

namespace kelvo::test {
namespace {

class StartupRecovery : public DesktopTest {
 protected:
  // The id of the recovery question's window once it is mapped.
  std::string wait_for_question(std::chrono::milliseconds limit) {
    std::string id;
    DesktopSession::wait_until(
        [&] {
          id = desktop_->run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Kelvo startup recovery$"});
          return !id.empty();
        },
        limit);
    if (auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
    return id;
  }

  // The question is on the screen: in a root screenshot the light dialog
  // covers its place, over the dark page of the main window.
  bool painted_on_screen(const std::string& window) {
    const std::string shell = desktop_->run_tool({"xdotool", "getwindowgeometry", "--shell", window});
    auto value = [&](const std::string& key) {
      auto at = shell.find(key + "=");
      return at == std::string::npos ? -1 : std::atoi(shell.c_str() + at + key.size() + 1);
    };
    const int x = value("X"), y = value("Y"), w = value("WIDTH"), h = value("HEIGHT");
    if (x < 0 || y < 0 || w <= 0 || h <= 0) return false;
    return DesktopSession::wait_until(
        [&] {
          const long c = desktop_->dominant_colour(x, y, w, h);
          return c >= 0 && ((c >> 16) & 0xFF) > 180 && ((c >> 8) & 0xFF) > 180 && (c & 0xFF) > 180;
        },
        std::chrono::seconds(10));
  }

  void answer(const std::string& window, const char* key) {
    desktop_->run_tool({"xdotool", "windowfocus", "--sync", window});
    desktop_->run_tool({"xdotool", "key", "--clearmodifiers", key});
  }
};

TEST_F(StartupRecovery, ANeverReadyPageIsOfferedThePortalOnce) {
  // The watchdog looks well after the timer, so the timer's offer comes
  // first even on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  const auto watchdog = std::chrono::milliseconds(9000);
  auto app = start_app({{"KELVO_TEST_PAGE", write_page(kSilentPage)},
                        {"TQ_TEST_SERVICE_URL", "https://127.0.0.1:8443"},
                        {"KELVO_TEST_STARTUP_TIMEOUT_MS", "1500"},
                        {"KELVO_TEST_WATCHDOG_MS", std::to_string(watchdog.count())}});
  const std::string question = wait_for_question(std::chrono::seconds(30));
  ASSERT_FALSE(question.empty());
  EXPECT_TRUE(painted_on_screen(question));
  EXPECT_TRUE(log_has("main UI startup timed out; offering browser portal"));

  answer(question, "alt+y");
  ASSERT_TRUE(DesktopSession::wait_until([&] { return !desktop_->xdg_open_calls().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(desktop_->xdg_open_calls(),
            (std::vector<std::vector<std::string>>{{"https://127.0.0.1:8443/portal.html"}}));
  EXPECT_EQ(drive({{"op", "state"}}).value("title", ""), "Kelvo — startup recovery");

  // Past the watchdog's look: it finds recovery offered and stays silent.
  std::this_thread::sleep_until(started + watchdog + std::chrono::milliseconds(1000));
  EXPECT_FALSE(log_has("main UI startup exceeded ten seconds; offering browser portal"));
  EXPECT_TRUE(wait_for_question(std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(desktop_->xdg_open_calls().size(), 1u);
  EXPECT_TRUE(app->running());
}

TEST_F(StartupRecovery, AReadyPageIsNeverAsked) {
  // The notice is handed in as soon as the view exists, so the page is ready
  // well before either look however slowly the machine paints.
  auto app = start_app({{"KELVO_TEST_PAGE", write_page(kSilentPage)},
                        {"KELVO_TEST_STARTUP_TIMEOUT_MS", "2000"},
                        {"KELVO_TEST_WATCHDOG_MS", "3000"}});
  drive({{"op", "message"}, {"uri", "kelvo://localhost/index.html"}, {"text", R"({"cmd":"uiReady"})"}});
  ASSERT_TRUE(wait_for_log("main UI ready after first paint"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(wait_for_question(std::chrono::milliseconds(200)).empty());
  EXPECT_FALSE(log_has("main UI startup timed out; offering browser portal"));
  EXPECT_FALSE(log_has("main UI startup exceeded ten seconds; offering browser portal"));
  EXPECT_EQ(drive({{"op", "state"}}).value("title", ""), "Kelvo");
}

TEST_F(StartupRecovery, AWebViewThatCannotBeBuiltAsksOnceAndEndsWithOne) {
  // A file where the profile folder goes.
  std::filesystem::create_directories(desktop_->data_home() / "Kelvo");
  std::ofstream(desktop_->data_home() / "Kelvo" / "WebView-main-v2") << "in the way";
  LineChild app({app_test_binary()}, options({{"KELVO_TEST_WATCHDOG_MS", "60000"}}));
  const std::string question = wait_for_question(std::chrono::seconds(30));
  ASSERT_FALSE(question.empty());
  EXPECT_NE(desktop_->read_startup_log().find(" main WebView build failed: "), std::string::npos);
  answer(question, "alt+n");
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_TRUE(desktop_->xdg_open_calls().empty());
}

}  // namespace
}  // namespace kelvo::test
