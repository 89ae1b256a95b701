// The viewer controls the computer, end to end: Xvfb with a focused test
// window, the real `tq-agent run` connected to the local service with a
// session granted control, and headless Chromium on the viewer page sending
// pointer and key events on the "input" channel. The test reads the result
// back from the X server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/support/process/child_process.h"
#include "tests/support/process/local_stack.h"
#include "tests/support/xvfb/xvfb_server.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "tests/agent/input/x11/test_window.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string& namespace_error() {
  static const std::string error = enter_test_network_namespace();
  return error;
}
[[maybe_unused]] const bool kEntered = (namespace_error(), true);

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr int kWidth = 1280, kHeight = 720;

// Where a fraction of the (only) monitor lands: onto the 0..65535 scale of
// the desktop and back to a pixel, as the agent computes it.
int pixel_of(double fraction, int extent) {
  double a = std::round((extent - 1) * fraction * 65535 / (extent - 1));
  return int(std::round(a * (extent - 1) / 65535));
}

class InputEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(namespace_error(), "");
    dir_ = make_temp_dir("kelvo-e2e-input-");
    std::string why;
    xvfb_ = XvfbServer::start(kWidth, kHeight, &why);
    ASSERT_TRUE(xvfb_) << why;
    ASSERT_TRUE(xvfb_->set_monitor("main", 0, 0, kWidth, kHeight, true));
    window_ = std::make_unique<agent::TestWindow>(kWidth, kHeight);
    ASSERT_TRUE(window_->dpy());
    ASSERT_EQ(stack_.start(dir_), "");
  }

  void TearDown() override {
    page_.reset();
    stack_.stop();
    window_.reset();
    xvfb_.reset();
    if (HasFailure() && !dir_.empty()) {
      std::cerr << "--- service ---\n" << read_text(fs::path(dir_) / "service.log") << "--- agent ---\n"
                << read_text(fs::path(dir_) / "agent.log.txt") << "--- page ---\n"
                << read_text(fs::path(dir_) / "page.log");
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  template <class Pred>
  static bool eventually(Pred ok, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return ok();
  }

  json request(const json& message) {
    if (!page_->write_line(message.dump())) return json::object();
    auto line = page_->read_line(20s);
    if (!line) return json::object();
    json reply = json::parse(*line, nullptr, false);
    return reply.is_object() ? reply : json::object();
  }

  // Opens the page with control and waits for its "input" channel.
  void open_page() {
    page_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"node", kDriveScript,
                                                                         stack_.viewer_url() + "#control=1"},
                                                std::map<std::string, std::string>{}, fs::path(dir_) / "page.log",
                                                true);
    auto ready = page_->read_line(60s);
    ASSERT_TRUE(ready && json::parse(*ready, nullptr, false).value("t", "") == "ready")
        << ready.value_or("(nothing)") << read_text(page_->log());
    json p;
    bool open = eventually(
        [&] {
          p = request({{"t", "probe"}});
          return p.value("connection", "") == "connected" &&
                 p.value("channels", json::object()).value("input", "") == "open";
        },
        60s);
    ASSERT_TRUE(open) << p.dump();
  }

  bool send(std::vector<json> messages) {
    json texts = json::array();
    for (const auto& m : messages) texts.push_back(m.dump());
    return request({{"t", "send"}, {"label", "input"}, {"texts", texts}}).value("ok", false);
  }

  static json mouse(const char* action, double x, double y) {
    return {{"type", "mouse"}, {"action", action}, {"button", 0}, {"x", x}, {"y", y}};
  }
  static json key(const char* action, const char* code) {
    return {{"type", "key"}, {"action", action}, {"code", code}};
  }

  static inline const std::string kDriveScript = std::string(KELVO_SOURCE_DIR) + "/tests/agent/input/e2e/drive.mjs";

  std::string dir_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<agent::TestWindow> window_;
  LocalAgentStack stack_;
  std::unique_ptr<BackgroundProcess> page_;
};

TEST_F(InputEndToEnd, PointerClicksAndKeysReachTheFocusedWindow) {
  ASSERT_NO_FATAL_FAILURE(open_page());

  for (auto [x, y] : {std::pair{0.25, 0.5}, std::pair{0.9, 0.1}}) {
    ASSERT_TRUE(send({mouse("move", x, y)}));
    const int px = pixel_of(x, kWidth), py = pixel_of(y, kHeight);
    EXPECT_TRUE(eventually([&] { return window_->pointer() == std::pair{px, py}; }, 10s))
        << "pointer at " << window_->pointer().first << "," << window_->pointer().second << ", expected " << px << ","
        << py;
  }

  while (window_->next(100ms)) {
  }
  ASSERT_TRUE(send({mouse("down", 0.5, 0.5), mouse("up", 0.5, 0.5)}));
  std::vector<std::pair<int, unsigned>> buttons;
  while (buttons.size() < 2) {
    auto ev = window_->next(10s);
    ASSERT_TRUE(ev) << "after " << buttons.size() << " button events";
    if (ev->type != ButtonPress && ev->type != ButtonRelease) continue;
    buttons.emplace_back(ev->type, ev->xbutton.button);
    EXPECT_EQ(ev->xbutton.x_root, pixel_of(0.5, kWidth));
    EXPECT_EQ(ev->xbutton.y_root, pixel_of(0.5, kHeight));
  }
  EXPECT_EQ(buttons, (std::vector<std::pair<int, unsigned>>{{ButtonPress, 1}, {ButtonRelease, 1}}));

  ASSERT_TRUE(send({key("down", "KeyH"), key("up", "KeyH"), key("down", "KeyI"), key("up", "KeyI"),
                    key("down", "ShiftLeft"), key("down", "Digit1"), key("up", "Digit1"), key("up", "ShiftLeft")}));
  std::string typed;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (typed.size() < 3 && std::chrono::steady_clock::now() < until) {
    auto ev = window_->next(1s);
    if (!ev || ev->type != KeyPress) continue;
    char buf[8] = {};
    KeySym sym = 0;
    int n = XLookupString(&ev->xkey, buf, sizeof buf, &sym, nullptr);
    typed.append(buf, size_t(std::max(n, 0)));
  }
  EXPECT_EQ(typed, "hi!");
}

// Held keys go up when the "input" channel closes, and when the viewer
// leaves (the session ends with the channel still open).
TEST_F(InputEndToEnd, ClosingTheInputChannelReleasesHeldKeys) {
  ASSERT_NO_FATAL_FAILURE(open_page());
  ASSERT_TRUE(send({key("down", "ShiftLeft")}));
  ASSERT_TRUE(eventually([&] { return window_->key_down(XK_Shift_L); }, 10s));
  ASSERT_TRUE(request({{"t", "close"}, {"label", "input"}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return !window_->key_down(XK_Shift_L); }, 10s)) << "Shift is still held";
}

TEST_F(InputEndToEnd, LeavingReleasesHeldKeys) {
  ASSERT_NO_FATAL_FAILURE(open_page());
  ASSERT_TRUE(send({key("down", "ShiftLeft")}));
  ASSERT_TRUE(eventually([&] { return window_->key_down(XK_Shift_L); }, 10s));
  page_->stop(10s);
  EXPECT_TRUE(eventually([&] { return !window_->key_down(XK_Shift_L); }, 15s)) << "Shift is still held";
  EXPECT_TRUE(stack_.agent().wait_output("peer gone: ", 10s));
}

}  // namespace
}  // namespace kelvo::test
