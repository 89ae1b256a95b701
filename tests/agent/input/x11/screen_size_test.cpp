// A screen that changes size while the agent runs (a monitor plugged in or
// taken away): the pointer lands on the monitor's pixel as the screen is
// now, and a capture of the monitor has its size as it is now. Xvfb cannot
// resize its screen, so this runs on Xephyr nested in Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/capture/display_inventory.h"
#include "agent/input/input_injector.h"
#include "agent/input/input_release.h"
#include "platform/input.h"
#include "platform/screen_grab.h"
#include "tests/support/process/child_process.h"
#include "tests/support/xvfb/xvfb_server.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::XvfbServer;

class ScreenSize : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    host_ = XvfbServer::start(3840, 1200, &why);
    ASSERT_TRUE(host_) << why;
    // Started at its largest size: Xephyr grows no further than that.
    nested_ = XvfbServer::start_nested(3840, 1080, &why);
    ASSERT_TRUE(nested_) << why;
  }
  void TearDown() override {
    nested_.reset();  // first: it lives in the host's window
    host_.reset();
  }

  void xrandr(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xrandr", "-display", nested_->display_name()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_child(argv);
    ASSERT_TRUE(r.exited() && r.exit_code == 0) << r.err;
  }

  size_t position_of(DisplayInventory& inv, const std::string& name) {
    auto list = inv.cached();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    ADD_FAILURE() << "no display " << name;
    return 0;
  }

  // Moves the pointer to the centre of the named monitor as a session on it
  // would, and returns where it landed.
  std::pair<int, int> click_centre(const std::string& monitor) {
    DisplayInventory inv{platform::screen_capture_layer(), platform::display_config()};
    inv.init();
    InjectorEnv env;
    env.monitor_rect = [&inv](size_t i) { return inv.monitor_rect(i); };
    env.virtual_desktop_rect = [&inv] { return inv.virtual_desktop_rect(); };
    env.open_sink = [] { return platform::open_input_sink(); };
    env.ownership = &ownership_;
    auto injector = open_input_target(position_of(inv, monitor), std::move(env));
    EXPECT_TRUE(injector) << (injector ? "" : injector.error().message());
    if (!injector) return {-1, -1};
    inject_input(*injector, MouseInput{"down", 0, 0.5, 0.5});
    inject_input(*injector, MouseInput{"up", 0, 0.5, 0.5});
    release_at_session_end(*injector);
    XSync(nested_->connection(), False);
    // The sink's connection is not ours: the event may still be on its way.
    Window root_ret, child_ret;
    int x = -1, y = -1, wx, wy;
    unsigned mask;
    auto until = std::chrono::steady_clock::now() + 2s;
    do {
      XQueryPointer(nested_->connection(), DefaultRootWindow(nested_->connection()), &root_ret, &child_ret, &x, &y,
                    &wx, &wy, &mask);
      if (x == last_expected_x_) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return {x, y};
  }

  // The size of the named monitor's first captured frame.
  std::pair<int, int> captured_size(const std::string& monitor) {
    auto& layer = platform::screen_capture_layer();
    for (const auto& target : layer.targets()) {
      if (target.name != monitor) continue;
      auto built = layer.build(target, platform::CaptureOptions{});
      if (!built) return {0, 0};
      auto& capturer = *built;
      auto started = capturer->start();
      EXPECT_TRUE(started) << (started ? "" : started.error().message());
      if (!started) return {0, 0};
      platform::CapturedFrame frame;
      auto got = capturer->next_frame(std::chrono::steady_clock::now() + 5s, frame);
      capturer->stop();
      if (got != platform::NextFrame::Frame) return {0, 0};
      return {frame.width, frame.height};
    }
    ADD_FAILURE() << "no capture target " << monitor;
    return {0, 0};
  }

  std::unique_ptr<XvfbServer> host_, nested_;
  InputOwnership ownership_;
  int last_expected_x_ = -1;
};

TEST_F(ScreenSize, PointerAndCaptureFollowTheScreenAsItGrowsAndShrinks) {
  // One monitor first; the agent looks at the screen once.
  xrandr({"-s", "1280x960"});
  last_expected_x_ = 640;
  auto at = click_centre("default");
  EXPECT_NEAR(at.first, 640, 1);
  EXPECT_NEAR(at.second, 480, 1);

  // A second monitor is added: the screen grows to 3840 px.
  xrandr({"-s", "3840x1080"});
  ASSERT_TRUE(nested_->set_monitor("left", 0, 0, 1920, 1080, true));
  ASSERT_TRUE(nested_->set_monitor("right", 1920, 0, 1920, 1080));
  last_expected_x_ = 2879;
  at = click_centre("right");
  EXPECT_NEAR(at.first, 2879, 1);
  EXPECT_NEAR(at.second, 539, 1);
  EXPECT_EQ(captured_size("right"), (std::pair<int, int>{1920, 1080}));

  // ...and taken away again.
  ASSERT_TRUE(nested_->delete_monitor("right"));
  ASSERT_TRUE(nested_->delete_monitor("left"));
  xrandr({"-s", "1280x960"});
  last_expected_x_ = 640;
  at = click_centre("default");
  EXPECT_NEAR(at.first, 640, 1);
  EXPECT_NEAR(at.second, 480, 1);
  EXPECT_EQ(captured_size("default"), (std::pair<int, int>{1280, 960}));
}

}  // namespace
}  // namespace kelvo::agent
