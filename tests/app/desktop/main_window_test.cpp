// The normal start: the main window, the local page, the diagnostics log,
// the navigation and new-window rules and the message intake's sender check.
#include <png.h>

#include "tests/app/desktop/app_harness.h"

namespace kelvo::test {
namespace {

using nlohmann::json;

struct Pixel {
  int r = -1, g = -1, b = -1;
};

Pixel png_pixel(const std::string& file, int x, int y) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  if (x >= int(image.width) || y >= int(image.height)) return {};
  const unsigned char* p = &rgb[(std::size_t(y) * image.width + std::size_t(x)) * 3];
  return {p[0], p[1], p[2]};
}

class MainWindow : public DesktopTest {};

TEST_F(MainWindow, StartsAt720By900ShowingThePageAndLogsItsStart) {
  auto app = start_app();
  ASSERT_TRUE(wait_for_log("main UI ready after first paint"));

  const std::string info = desktop_->run_tool({"xwininfo", "-name", "Kelvo"});
  EXPECT_NE(info.find("Width: 720"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
  const std::string props = desktop_->run_tool({"xprop", "-name", "Kelvo", "WM_NORMAL_HINTS", "_NET_WM_ICON"});
  EXPECT_NE(props.find("minimum size: 620 by 640"), std::string::npos) << props.substr(0, 300);
  EXPECT_NE(props.find("Icon (64 x 64)"), std::string::npos) << props.substr(0, 300);

  const std::string snapshot = (desktop_->root() / "main.png").string();
  ASSERT_TRUE(drive({{"op", "snapshot"}, {"path", snapshot}}).value("ok", false));
  const Pixel p = png_pixel(snapshot, 360, 800);
  EXPECT_EQ(p.r, 9);
  EXPECT_EQ(p.g, 8);
  EXPECT_EQ(p.b, 6);

  const std::string log = desktop_->read_startup_log();
  const std::vector<std::string> in_order = {
      " no tray host; closing the window minimises it and Kelvo keeps running\n",
      " main WebView built with profile WebView-main-v2 and origin kelvo://localhost/index.html\n",
      " main page started: kelvo://localhost/index.html\n",
      " main page finished: kelvo://localhost/index.html\n",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "in\n" << log;
  }
  EXPECT_FALSE(log_has("main UI startup timed out; offering browser portal"));

  // Without a tray, Close minimises and the app stays.
  drive({{"op", "close"}});
  EXPECT_TRUE(wait_for_log("main window minimised; no tray host", std::chrono::seconds(10)));
  EXPECT_TRUE(app->running());
}

TEST_F(MainWindow, NavigationAwayAndNewWindowsAreRefused) {
  auto app = start_app({{"KELVO_TEST_PAGE", write_page(kSilentPage)}});
  ASSERT_TRUE(wait_for_log("main page finished: kelvo://localhost/index.html"));
  eval("window.__marker = 7");
  const std::string windows_before = desktop_->run_tool({"xwininfo", "-root", "-children"});

  for (const char* target : {"http://kelvo.localhost/index.html#x", "kelvo://localhost:8080/index.html",
                             "kelvo://localhost/index.html#x", "https://kelvo.example/"}) {
    eval(std::string("location.href = '") + target + "'");
  }
  eval(
      "var a = document.createElement('a'); a.href = 'kelvo://localhost/index.html'; a.target = '_blank';"
      "document.body.appendChild(a); a.click(); 0");
  EXPECT_EQ(eval("String(window.open('kelvo://localhost/index.html'))"), "null");
  EXPECT_EQ(eval("String(window.open('https://kelvo.example/'))"), "null");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  EXPECT_EQ(eval("window.__marker"), 7);  // the same document is still there
  EXPECT_EQ(drive({{"op", "state"}}).value("uri", ""), "kelvo://localhost/index.html");
  EXPECT_EQ(desktop_->run_tool({"xwininfo", "-root", "-children"}), windows_before);

  // Focus changes reach the page's callbacks.
  drive({{"op", "focus"}, {"in", false}});
  drive({{"op", "focus"}, {"in", true}});
  EXPECT_TRUE(DesktopSession::wait_until([&] { return eval("window.__bg") == 1 && eval("window.__fg") == 1; },
                                         std::chrono::seconds(5)))
      << eval("[window.__bg, window.__fg]").dump();
}

TEST_F(MainWindow, MessagesFromOtherDocumentsAreLoggedAndDropped) {
  auto app = start_app({{"KELVO_TEST_PAGE", write_page(kSilentPage)}});
  ASSERT_TRUE(wait_for_log("main page finished: kelvo://localhost/index.html"));
  for (const char* sender : {"https://kelvo.example/portal.html", "kelvo://localhost/index.html?x"}) {
    drive({{"op", "message"}, {"uri", sender}, {"text", R"({"cmd":"uiReady"})"}});
  }
  // A notice from the page itself still counts afterwards.
  drive({{"op", "message"}, {"uri", "kelvo://localhost/index.html"}, {"text", R"({"cmd":"uiReady"})"}});
  ASSERT_TRUE(wait_for_log("main UI ready after first paint"));
  const std::string log = desktop_->read_startup_log();
  std::size_t rejected = 0;
  for (std::size_t p = 0; (p = log.find(" rejected IPC from a non-local document\n", p)) != std::string::npos; ++p) {
    ++rejected;
  }
  EXPECT_EQ(rejected, 2u);
  EXPECT_LT(log.find("rejected IPC"), log.find("main UI ready after first paint"));
}

}  // namespace
}  // namespace kelvo::test
