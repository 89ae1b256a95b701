#include <gtest/gtest.h>

#include "platform/foreground_window.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::platform {
namespace {

TEST(MonitorHolding, PicksTheMonitorWithTheLargestShare) {
  const std::vector<MonitorArea> monitors = {{1, {0, 0, 1000, 800}}, {2, {1000, 0, 2000, 800}}};
  struct Case {
    WindowRect window;
    MonitorHandle expected;
  } cases[] = {
      {{10, 10, 400, 300}, 1},        // inside the first
      {{900, 10, 1300, 300}, 2},      // 100 px on the first, 300 on the second
      {{700, 10, 1300, 300}, 1},      // a tie goes to the first
      {{2100, 10, 2300, 300}, 0},     // off every monitor
      {{-500, -500, -100, -100}, 0},  // off every monitor, negative side
      {{1000, 0, 1000, 800}, 0},      // zero-width
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_holding(c.window, monitors), c.expected) << c.window.left << "," << c.window.right;
  }
}

class ForegroundWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = test::XvfbServer::start(2000, 800, &why);
    ASSERT_TRUE(xvfb_) << why;
    ASSERT_TRUE(xvfb_->set_monitor("LEFT", 0, 0, 1000, 800, true));
    ASSERT_TRUE(xvfb_->set_monitor("RIGHT", 1000, 0, 1000, 800));
    d_ = xvfb_->connection();
  }

  Window make_window(int x, int y, int w, int h, long pid) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // no window manager: placed where asked
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attrs);
    if (pid) {
      XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }

  // What a window manager does when a window gets the focus.
  void activate(Window win) {
    long value = static_cast<long>(win);
    XChangeProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XSync(d_, False);
  }

  void set_hidden(Window win) {
    long hidden = static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False));
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&hidden), 1);
    XSync(d_, False);
  }

  std::unique_ptr<test::XvfbServer> xvfb_;
  Display* d_ = nullptr;
};

TEST_F(ForegroundWindowTest, NoActiveWindowGivesNothing) { EXPECT_FALSE(foreground_window().has_value()); }

TEST_F(ForegroundWindowTest, ReportsPidMonitorAndMinimised) {
  const auto monitors = display_config().monitor_handles();
  ASSERT_EQ(monitors.size(), 2u);

  Window right = make_window(1100, 100, 400, 300, 4242);
  activate(right);
  auto fg = foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->window, right);
  EXPECT_FALSE(fg->minimized);
  EXPECT_EQ(fg->pid, std::optional<uint32_t>(4242));
  EXPECT_EQ(fg->monitor, monitors[1]);
  EXPECT_EQ(fg->rect.left, 1100);
  EXPECT_EQ(fg->rect.bottom, 400);

  // Mostly on the left monitor, without a pid.
  Window straddling = make_window(600, 100, 500, 300, 0);
  activate(straddling);
  fg = foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->monitor, monitors[0]);
  EXPECT_FALSE(fg->pid.has_value());

  set_hidden(straddling);
  fg = foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_TRUE(fg->minimized);

  // Off every monitor.
  Window away = make_window(3000, 2000, 100, 100, 7);
  activate(away);
  fg = foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->monitor, 0u);
}

TEST_F(ForegroundWindowTest, ActiveWindowThatIsGoneGivesNothing) {
  Window win = make_window(10, 10, 100, 100, 1);
  activate(win);
  XDestroyWindow(d_, win);
  XSync(d_, False);
  EXPECT_FALSE(foreground_window().has_value());
}

}  // namespace
}  // namespace kelvo::platform
