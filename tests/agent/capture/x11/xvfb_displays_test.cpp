#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "agent/capture/display_id.h"
#include "agent/capture/display_inventory.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::agent {
namespace {

using test::XvfbServer;

const DisplayInfo* find(const std::vector<DisplayInfo>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.name == name; });
  return it == list.end() ? nullptr : &*it;
}

struct XvfbDisplays : ::testing::Test {
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(2560, 1024, &why);
    ASSERT_TRUE(server) << why;
    // "left" owns Xvfb's output, which retires the automatic whole-screen
    // monitor; "right" is a monitor without an output.
    ASSERT_TRUE(server->set_monitor("left", 0, 0, 1280, 1024, true));
    ASSERT_TRUE(server->set_monitor("right", 1280, 0, 1280, 800));
  }
  std::unique_ptr<XvfbServer> server;
  DisplayInventory inv{platform::screen_capture_layer(), platform::display_config(),
                       DisplayTimings{std::chrono::milliseconds(0)}};
};

TEST_F(XvfbDisplays, ListsRandrMonitorsWithStableIds) {
  DisplayScan s = inv.scan();
  ASSERT_TRUE(s.capture_supported);
  ASSERT_EQ(s.displays.size(), 2u);
  const DisplayInfo* left = find(s.displays, "left");
  const DisplayInfo* right = find(s.displays, "right");
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->id, stable_display_id("randr:screen"));
  EXPECT_EQ(right->id, stable_display_id("randr-monitor:right"));
  EXPECT_EQ(left->width, 1280u);
  EXPECT_EQ(left->height, 1024u);
  EXPECT_EQ(right->width, 1280u);
  EXPECT_EQ(right->height, 800u);
  EXPECT_NE(left->native_handle, right->native_handle);
  EXPECT_EQ(right->capture_id, uint32_t(right->native_handle));

  inv.init();
  size_t right_pos = size_t(right - s.displays.data());
  auto rect = inv.monitor_rect(right_pos);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->x, 1280);
  EXPECT_EQ(rect->width, 1280);
  auto desk = inv.virtual_desktop_rect();
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->width, 2560);
  EXPECT_EQ(desk->height, 1024);
}

TEST_F(XvfbDisplays, UnplugAndReplugAreSeenByRescan) {
  inv.init();
  ASSERT_EQ(inv.cached().size(), 2u);
  std::vector<DisplayInfo> before = inv.cached();
  const DisplayInfo right = *find(before, "right");
  EXPECT_EQ(inv.rescan(), RescanOutcome::Unchanged);

  ASSERT_TRUE(server->delete_monitor("right"));
  EXPECT_EQ(inv.rescan(), RescanOutcome::Changed);
  ASSERT_EQ(inv.cached().size(), 1u);
  EXPECT_EQ(inv.cached()[0].name, "left");

  // Plugged in again: the same id (same device path), a new monitor handle.
  ASSERT_TRUE(server->set_monitor("right", 1280, 0, 1280, 800));
  EXPECT_EQ(inv.rescan(), RescanOutcome::Changed);
  std::vector<DisplayInfo> after = inv.cached();
  const DisplayInfo* again = find(after, "right");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, right.id);
  EXPECT_NE(again->native_handle, right.native_handle);
}

TEST(XvfbNoDisplay, InventoryIsEmptyWithoutAServer) {
  std::string why;
  auto server = XvfbServer::start(640, 480, &why);
  ASSERT_TRUE(server) << why;
  server->kill_server();
  // A parallel test may start its own Xvfb on the number just freed, so
  // DISPLAY names one that no test serves (their servers take no TCP).
  setenv("DISPLAY", "127.0.0.1:99", 1);
  DisplayInventory inv{platform::screen_capture_layer(), platform::display_config()};
  DisplayScan s = inv.scan();
  EXPECT_FALSE(s.capture_supported);
  EXPECT_TRUE(s.displays.empty());
  EXPECT_TRUE(inv.signature().empty());
  EXPECT_EQ(inv.rescan(), RescanOutcome::Unchanged);
}

}  // namespace
}  // namespace kelvo::agent
