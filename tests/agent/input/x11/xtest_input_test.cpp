// The injector on a real X server: Xvfb with two RandR monitors side by
// side, a test window that records what reaches it, and the XTest sink the
// agent uses.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "agent/capture/display_inventory.h"
#include "agent/input/input_injector.h"
#include "agent/input/input_release.h"
#include "platform/input.h"
#include "tests/support/xvfb/xvfb_server.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "platform/linux/x11_connection.h"
#include "tests/agent/input/x11/test_window.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::XvfbServer;

constexpr int kWidth = 3840, kHeight = 1080;

class XTestInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = XvfbServer::start(kWidth, kHeight, &why).release();
    ASSERT_TRUE(server_) << why;
    ASSERT_TRUE(server_->set_monitor("first", 0, 0, 1920, kHeight, true));
    ASSERT_TRUE(server_->set_monitor("second", 1920, 0, 1920, kHeight));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_);
    inv_.init();
    ASSERT_TRUE(window_.dpy());
  }

  size_t position_of(const std::string& name) {
    auto list = inv_.cached();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    ADD_FAILURE() << "no display " << name;
    return 0;
  }

  InputInjector open(const std::string& monitor) {
    InjectorEnv env;
    env.monitor_rect = [this](size_t i) { return inv_.monitor_rect(i); };
    env.virtual_desktop_rect = [this] { return inv_.virtual_desktop_rect(); };
    env.open_sink = [] { return platform::open_input_sink(); };
    env.ownership = &ownership_;
    auto opened = open_input_target(position_of(monitor), std::move(env));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    return std::move(*opened);
  }

  static KeyInput key(const char* action, const char* code) { return {action, code, "", false, false, false, false}; }

  static XvfbServer* server_;
  DisplayInventory inv_{platform::screen_capture_layer(), platform::display_config()};
  InputOwnership ownership_;
  TestWindow window_{kWidth, kHeight};
};

XvfbServer* XTestInput::server_ = nullptr;

TEST_F(XTestInput, MovesLandOnTheComputedPixel) {
  auto first = open("first");
  auto second = open("second");
  struct Case {
    InputInjector* injector;
    double x, y;
    int px, py;
  };
  // Within a pixel of where the fraction points (the 0..65535 scale of a
  // 3840-wide desktop rounds twice); the second monitor's x = 0 is its own
  // first pixel.
  const std::vector<Case> cases = {
      {&first, 0.5, 0.5, 960, 540},   {&first, 0, 0, 0, 0},         {&first, 1, 1, 1919, 1079},
      {&second, 0, 0, 1920, 0},       {&second, 1, 1, 3839, 1079},  {&second, 0.25, 0.75, 2400, 809},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    inject_input(*c.injector, MouseInput{"move", 0, c.x, c.y});
    // The sink's connection is not ours: wait until the server has applied it.
    std::pair<int, int> at;
    auto until = std::chrono::steady_clock::now() + 2s;
    do {
      at = window_.pointer();
      if (std::abs(at.first - c.px) <= 1 && std::abs(at.second - c.py) <= 1) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_NEAR(at.first, c.px, 1);
    EXPECT_NEAR(at.second, c.py, 1);
  }
}

TEST_F(XTestInput, WindowReceivesButtonsWheelAndKeys) {
  auto injector = open("first");
  window_.drain();
  inject_input(injector, MouseInput{"down", 0, 0.25, 0.5});
  inject_input(injector, MouseInput{"up", 0, 0.25, 0.5});
  inject_input(injector, MouseInput{"down", 2, 0.25, 0.5});
  inject_input(injector, MouseInput{"up", 2, 0.25, 0.5});
  inject_input(injector, MouseInput{"down", 1, 0.25, 0.5});
  inject_input(injector, MouseInput{"up", 1, 0.25, 0.5});
  inject_input(injector, WheelInput{0, 100});   // down: button 5
  inject_input(injector, WheelInput{0, -100});  // up: button 4
  inject_input(injector, WheelInput{100, 0});   // right: button 7
  inject_input(injector, WheelInput{-100, 0});  // left: button 6
  std::vector<std::pair<int, unsigned>> got;
  for (int i = 0; i < 14; ++i) {
    auto ev = window_.next();
    ASSERT_TRUE(ev) << "after " << got.size() << " events";
    if (ev->type != ButtonPress && ev->type != ButtonRelease) {
      --i;
      continue;
    }
    got.emplace_back(ev->type, ev->xbutton.button);
    if (i == 0) {
      EXPECT_EQ(ev->xbutton.x_root, 480);
      EXPECT_EQ(ev->xbutton.y_root, 540);
    }
  }
  std::vector<std::pair<int, unsigned>> expected = {
      {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3}, {ButtonPress, 2},
      {ButtonRelease, 2}, {ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 4}, {ButtonRelease, 4},
      {ButtonPress, 7}, {ButtonRelease, 7}, {ButtonPress, 6}, {ButtonRelease, 6},
  };
  EXPECT_EQ(got, expected);

  // A half notch gives nothing until the next half arrives.
  inject_input(injector, WheelInput{0, 50});
  EXPECT_FALSE(window_.next(200ms));
  inject_input(injector, WheelInput{0, 50});
  auto ev = window_.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->xbutton.button, 5u);
  window_.drain();

  for (const char* code : {"KeyH", "KeyI"}) {
    inject_input(injector, key("down", code));
    inject_input(injector, key("up", code));
  }
  inject_input(injector, key("down", "ShiftLeft"));
  inject_input(injector, key("down", "Digit1"));
  inject_input(injector, key("up", "Digit1"));
  inject_input(injector, key("up", "ShiftLeft"));
  std::string typed;
  while (auto e = window_.next(500ms)) {
    if (e->type == KeyPress) typed += TestWindow::text_of(*e);
  }
  EXPECT_EQ(typed, "hi!");
}

TEST_F(XTestInput, KeyHeldByTwoSessionsStaysDownUntilTheSecondLetsGo) {
  auto a = open("first");
  auto b = open("second");
  inject_input(a, key("down", "ShiftLeft"));
  inject_input(b, key("down", "ShiftLeft"));
  // The sinks' connections are not ours: wait for the server to apply them.
  auto settles = [&](bool down) {
    auto until = std::chrono::steady_clock::now() + 2s;
    while (window_.key_down(XK_Shift_L) != down && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return window_.key_down(XK_Shift_L) == down;
  };
  EXPECT_TRUE(settles(true));
  release_at_session_end(a);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(window_.key_down(XK_Shift_L));
  release_at_session_end(b);
  EXPECT_TRUE(settles(false));
  EXPECT_TRUE(ownership_.key_counts.empty());
}

// However many sessions inject, they hold one X connection among them: a
// connection is never closed, so one per session would use up the
// server's clients.
TEST_F(XTestInput, EverySessionSharesOneConnection) {
  std::vector<InputInjector> sessions;
  // The first two settle the pool: the input connection, and one for the
  // display queries each session makes.
  for (int i = 0; i < 2; ++i) sessions.push_back(open("first"));
  const int held = platform::x11::pool_counts().open;
  for (int i = 0; i < 100; ++i) sessions.push_back(open(i % 2 ? "first" : "second"));
  EXPECT_EQ(platform::x11::pool_counts().open, held);

  // Their events still arrive, each session's in its own order.
  window_.drain();
  for (auto* code : {"KeyO", "KeyK"}) {
    for (size_t i : {size_t{3}, size_t{77}}) {
      inject_input(sessions[i], key("down", code));
      inject_input(sessions[i], key("up", code));
    }
  }
  std::string typed;
  while (typed.size() < 4) {
    auto e = window_.next(5s);
    if (!e) break;
    if (e->type == KeyPress) typed += TestWindow::text_of(*e);
  }
  EXPECT_EQ(typed, "ookk");
  for (auto& s : sessions) release_at_session_end(s);
}

TEST(XTestSink, LostServerFailsEventsWithoutEndingTheProcess) {
  std::string why;
  auto server = XvfbServer::start(640, 480, &why);
  ASSERT_TRUE(server) << why;
  auto sink = platform::open_input_sink();
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->send(platform::PointerMove{{100, 100}}));
  EXPECT_TRUE(sink->send(platform::KeyEvent{0x41, true}));
  EXPECT_TRUE(sink->send(platform::KeyEvent{0x41, false}));
  // A virtual key with no keysym here is a failed event.
  EXPECT_FALSE(sink->send(platform::KeyEvent{0xFF, true}));
  server->kill_server();
  std::this_thread::sleep_for(100ms);
  // The first writes after the kill may still land in the socket buffer;
  // once the loss is seen, every event fails.
  for (int i = 0; i < 5; ++i) (void)sink->send(platform::KeyEvent{0x41, true});
  EXPECT_FALSE(sink->send(platform::PointerMove{{0, 0}}));
  EXPECT_FALSE(sink->send(platform::KeyEvent{0x41, false}));
}

}  // namespace
}  // namespace kelvo::agent
