#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/fleet/fleet.h"
#include "platform/system_info.h"
#include "tests/common/scratch.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::agent {
namespace {

TEST(StatsX11, FrontProgramAndIdleTime) {
  std::string why;
  auto xvfb = test::XvfbServer::start(800, 600, &why);
  ASSERT_TRUE(xvfb) << why;
  Display* d = xvfb->connection();
  test_support::ScratchDir data;
  test_support::ScopedEnv appdata("APPDATA", data.path().string());

  EXPECT_TRUE(platform::user_idle_ms().has_value());
  EXPECT_EQ(fleet_rpc_dispatch("stats", nullptr)["frontApp"], "") << "no active window";

  // A window of this process, made active the way a window manager does.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window win = XCreateWindow(d, DefaultRootWindow(d), 10, 10, 100, 100, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect, &attrs);
  long pid = ::getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(d, win);
  long value = static_cast<long>(win);
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  XSync(d, False);

  const auto stats = fleet_rpc_dispatch("stats", nullptr);
  EXPECT_EQ(stats["frontApp"], "test_fleet_x11");
  EXPECT_LT(stats["idleSecs"].get<uint64_t>(), 600u);
}

}  // namespace
}  // namespace kelvo::agent
