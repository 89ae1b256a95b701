#include "agent/capture/display_inventory.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/capture/display_id.h"
#include "tests/agent/capture/fake_displays.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::agent {
namespace {

using test_support::FakeCaptureLayer;
using test_support::FakeDisplayConfig;
using test_support::LogCapture;

struct Inventory : ::testing::Test {
  FakeCaptureLayer layer;
  FakeDisplayConfig config;
  DisplayInventory inv{layer, config, DisplayTimings{std::chrono::milliseconds(100)}};

  void add(std::string name, uint32_t id, MonitorHandle h, std::optional<std::string> path,
           platform::MonitorRect rect = {0, 0, 1920, 1080}) {
    layer.monitor_targets.push_back({name, id, h});
    if (path) config.paths[name] = *path;
    config.rects[h] = rect;
    config.handles.push_back(h);
  }
};

TEST_F(Inventory, IdsNamesAndSizes) {
  add("\\\\.\\DISPLAY1", 11, 0x11, "randr:DP-1");
  add("\\\\.\\DISPLAY2", 22, 0x22, std::nullopt, {100, 50, 40, 20});  // no path; right < left
  add("", 33, 0x33, "never-looked-up");                                // empty name: no lookup
  config.paths[""] = "never-looked-up";
  LogCapture log;
  DisplayScan s = inv.scan();
  ASSERT_TRUE(s.capture_supported);
  ASSERT_EQ(s.displays.size(), 3u);
  EXPECT_EQ(s.displays[0].id, stable_display_id("randr:DP-1"));
  EXPECT_EQ(s.displays[0].name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(s.displays[0].width, 1920u);
  EXPECT_EQ(s.displays[0].height, 1080u);
  EXPECT_EQ(s.displays[0].capture_id, 11u);
  EXPECT_EQ(s.displays[0].native_handle, 0x11u);
  EXPECT_TRUE(s.displays[0].modes.empty());
  EXPECT_EQ(s.displays[1].id, "ephemeral-win:0000000000000022");
  EXPECT_EQ(s.displays[1].width, 0u);
  EXPECT_EQ(s.displays[1].height, 0u);
  EXPECT_EQ(s.displays[2].id, "ephemeral-win:0000000000000033");
  EXPECT_EQ(s.displays[2].name, "Display 33");
  EXPECT_FALSE(log.contains("displays:"));
}

TEST_F(Inventory, DuplicateHandlesAndCollidingIds) {
  add("A", 1, 0xa, "same-path");
  add("A-again", 1, 0xa, "same-path");  // duplicate handle: dropped, not counted
  add("B", 2, 0xb, "other-path");
  LogCapture log;
  DisplayScan one_dup = inv.scan();
  ASSERT_EQ(one_dup.displays.size(), 2u);
  EXPECT_EQ(one_dup.displays[0].id, stable_display_id("same-path"));
  EXPECT_EQ(log.count("displays: duplicate native handle ignored"), 1u);

  add("C", 3, 0xc, "same-path");  // now two monitors share an id
  DisplayScan s = inv.scan();
  ASSERT_EQ(s.displays.size(), 3u);
  EXPECT_EQ(s.displays[0].id, "ephemeral-collision:000000000000000a");
  EXPECT_EQ(s.displays[1].id, stable_display_id("other-path"));
  EXPECT_EQ(s.displays[2].id, "ephemeral-collision:000000000000000c");
}

TEST_F(Inventory, UnsupportedCaptureGivesEmptyInventoryAndRetries) {
  add("A", 1, 0xa, "p");
  layer.is_supported = false;
  LogCapture log;
  inv.init();
  EXPECT_TRUE(inv.cached().empty());
  EXPECT_TRUE(log.contains("displays: startup inventory was inconclusive; leaving the display-set baseline dirty"));
  EXPECT_EQ(inv.rescan(), RescanOutcome::Retry);
  EXPECT_EQ(inv.rescan(), RescanOutcome::Retry);
  EXPECT_EQ(log.count("displays: re-scan returned no inventory while CoreGraphics still reports 1 display(s)"), 2u);
  EXPECT_TRUE(inv.cached().empty());
}

TEST_F(Inventory, RescanCommitsOnlyWhenTheSetChanges) {
  add("A", 1, 0xa, "pa");
  inv.init();
  EXPECT_EQ(inv.cached().size(), 1u);
  EXPECT_EQ(inv.rescan(), RescanOutcome::Unchanged);
  add("B", 2, 0x5, "pb");
  LogCapture log;
  EXPECT_EQ(inv.rescan(), RescanOutcome::Changed);
  EXPECT_EQ(inv.cached().size(), 2u);
  EXPECT_TRUE(log.contains("displays: set changed [10] -> [5, 10] — re-enumerated, 2 display(s)"));
  EXPECT_EQ(inv.rescan(), RescanOutcome::Unchanged);
  // An empty signature (enumeration failed) means nothing to do.
  config.handles.clear();
  EXPECT_EQ(inv.rescan(), RescanOutcome::Unchanged);
}

TEST_F(Inventory, FirstUseFillsTheCacheButNotTheBaseline) {
  add("A", 1, 0xa, "pa");
  EXPECT_EQ(inv.cached().size(), 1u);
  EXPECT_EQ(inv.rescan(), RescanOutcome::Changed);  // no baseline yet: full work
  EXPECT_EQ(inv.rescan(), RescanOutcome::Unchanged);
}

TEST_F(Inventory, RescanWaitsForLiveCaptureAndItsGracePeriod) {
  add("A", 1, 0xa, "pa");
  add("B", 2, 0xb, "pb");
  inv.init();
  inv.capture_started();
  // Monitor B unplugged while a viewer watches A.
  layer.monitor_targets.pop_back();
  config.handles.pop_back();
  LogCapture log;
  EXPECT_EQ(inv.rescan(), RescanOutcome::Retry);
  EXPECT_EQ(inv.rescan(), RescanOutcome::Retry);
  EXPECT_EQ(log.count("displays: set changed to [10] while capture was live — re-scan deferred to the next safe moment"),
            1u);
  EXPECT_EQ(inv.cached().size(), 2u);
  inv.capture_ended();
  EXPECT_EQ(inv.live_captures(), 0u);
  EXPECT_EQ(inv.rescan(), RescanOutcome::Retry);  // inside the grace period, logged already
  EXPECT_EQ(log.count("re-scan deferred"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(inv.rescan(), RescanOutcome::Changed);
  ASSERT_EQ(inv.cached().size(), 1u);
  EXPECT_EQ(inv.cached()[0].native_handle, 0xau);
}

TEST_F(Inventory, MonitorRectAndDesktopRect) {
  add("A", 1, 0xa, "pa", {-1920, 0, 0, 1080});
  add("B", 2, 0xb, "pb", {0, 0, 0, 1080});  // empty
  inv.init();
  auto r = inv.monitor_rect(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, -1920);
  EXPECT_EQ(r->width, 1920);
  EXPECT_EQ(r->height, 1080);
  EXPECT_FALSE(inv.monitor_rect(1));
  EXPECT_FALSE(inv.monitor_rect(2));  // index equal to the list length
  config.rects.erase(0xa);            // gone since the scan
  EXPECT_FALSE(inv.monitor_rect(0));
  EXPECT_FALSE(inv.virtual_desktop_rect());
  config.screen = platform::MonitorRect{-1920, 0, 1920, 1080};
  auto d = inv.virtual_desktop_rect();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 3840);
}

TEST(SetDisplayResolution, TrueOnlyForExitZero) {
  LogCapture log;
  EXPECT_TRUE(set_display_resolution_with("/bin/true", 1, 1920, 1080));
  EXPECT_TRUE(log.contains("setres subprocess set display 1 -> 1920x1080"));
  EXPECT_FALSE(set_display_resolution_with("/bin/false", 0, 800, 600));
  EXPECT_TRUE(log.contains("setres subprocess exited exit status: 1"));
  EXPECT_FALSE(set_display_resolution_with("/nonexistent/tq-agent", 0, 800, 600));
  EXPECT_TRUE(log.contains("setres subprocess failed to spawn: "));
}

}  // namespace
}  // namespace kelvo::agent
