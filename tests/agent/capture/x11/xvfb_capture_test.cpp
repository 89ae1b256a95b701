#include <gtest/gtest.h>

#include <algorithm>

#include "agent/capture/capture.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::XvfbServer;
using test_support::LogCapture;

struct XvfbCapture : ::testing::Test {
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(2560, 1024, &why);
    ASSERT_TRUE(server) << why;
    ASSERT_TRUE(server->set_monitor("left", 0, 0, 1280, 1024, true));
    ASSERT_TRUE(server->set_monitor("right", 1280, 0, 1280, 800));
    server->fill(0, 0, 1280, 1024, 255, 255, 255);
    // One-pixel stripes on the right monitor: white, black, white, ...
    server->fill(1280, 0, 1280, 1024, 0, 0, 0);
    for (int x = 1280; x < 2560; x += 2) server->fill(x, 0, 1, 1024, 255, 255, 255);
    inv.init();
    req.size_tx = std::make_shared<CaptureSizeReport>();
    req.monitor_video = std::make_shared<CapturePipelineState>();
    req.tier_name = "720p";
    req.stop = std::make_shared<std::atomic<bool>>(false);
    req.retry_delay_ms = std::make_shared<std::atomic<uint64_t>>(500);
    req.frame_slot = std::make_shared<FrameSlot>();
  }
  size_t position_of(const std::string& name) {
    auto list = inv.cached();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    ADD_FAILURE() << "no display " << name;
    return 0;
  }
  std::shared_ptr<const I420Frame> next_frame() {
    for (int i = 0; i < 300; ++i) {
      if (auto f = req.frame_slot->take_new()) return f;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  std::unique_ptr<XvfbServer> server;
  DisplayInventory inv{platform::screen_capture_layer(), platform::display_config()};
  CaptureRequest req;
  CaptureTimings timings;
};

TEST_F(XvfbCapture, CapturedFramesCarryThePaintedColours) {
  req.monitor = position_of("left");
  CaptureThread t = start_capture_worker(req, CaptureEnv{&inv, timings});
  auto size = req.size_tx->wait_for(5s);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<uint64_t, uint64_t>{1280, 1024}));
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::all_of(frame->y.begin(), frame->y.end(), [](uint8_t s) { return s == 235; }));
  EXPECT_TRUE(std::all_of(frame->u.begin(), frame->u.end(), [](uint8_t s) { return s == 128; }));
  EXPECT_TRUE(std::all_of(frame->v.begin(), frame->v.end(), [](uint8_t s) { return s == 128; }));

  // Painted black while capturing: a later frame shows it.
  server->fill(0, 0, 1280, 1024, 0, 0, 0);
  std::shared_ptr<const I420Frame> black;
  for (int i = 0; i < 100 && !(black && black->y[0] == 16); ++i) black = next_frame();
  ASSERT_TRUE(black);
  EXPECT_TRUE(std::all_of(black->y.begin(), black->y.end(), [](uint8_t s) { return s == 16; }));
  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
  EXPECT_EQ(inv.live_captures(), 0u);
}

TEST_F(XvfbCapture, BoxFilterAveragesTheStripes) {
  req.monitor = position_of("right");
  req.pixel_budget = 640 * 400;
  CaptureThread t = start_capture_worker(req, CaptureEnv{&inv, timings});
  auto size = req.size_tx->wait_for(5s);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<uint64_t, uint64_t>{640, 400}));
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  // Each output sample averages two white and two black pixels: 510 / 4 = 127.
  const uint8_t y = ((66 + 129 + 25) * 127 + 128) / 256 + 16;
  EXPECT_EQ(y, 125);
  EXPECT_TRUE(std::all_of(frame->y.begin(), frame->y.end(), [&](uint8_t s) { return s == y; }));
  EXPECT_TRUE(std::all_of(frame->u.begin(), frame->u.end(), [](uint8_t s) { return s == 128; }));
  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
}

TEST_F(XvfbCapture, UnplugWhileCapturingIsSeenAfterTheGracePeriod) {
  DisplayInventory graced{platform::screen_capture_layer(), platform::display_config(),
                          DisplayTimings{std::chrono::milliseconds(300)}};
  graced.init();
  req.monitor = 0;
  for (size_t i = 0; i < graced.cached().size(); ++i)
    if (graced.cached()[i].name == "left") req.monitor = i;
  CaptureThread t = start_capture_worker(req, CaptureEnv{&graced, timings});
  ASSERT_TRUE(req.size_tx->wait_for(5s));
  ASSERT_TRUE(next_frame());
  LogCapture log;
  ASSERT_TRUE(server->delete_monitor("right"));
  EXPECT_EQ(graced.rescan(), RescanOutcome::Retry);
  EXPECT_EQ(graced.cached().size(), 2u);
  EXPECT_EQ(log.count("re-scan deferred to the next safe moment"), 1u);
  req.stop->store(true);
  ASSERT_TRUE(join_capture_worker(t, timings));
  EXPECT_EQ(graced.rescan(), RescanOutcome::Retry);  // capture ended moments ago
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(graced.rescan(), RescanOutcome::Changed);
  ASSERT_EQ(graced.cached().size(), 1u);
  EXPECT_EQ(graced.cached()[0].name, "left");
}

TEST_F(XvfbCapture, LostServerEndsTheRunWithBackOffNotTheProcess) {
  req.monitor = position_of("left");
  LogCapture log;
  CaptureThread t = start_capture_worker(req, CaptureEnv{&inv, timings});
  ASSERT_TRUE(req.size_tx->wait_for(5s));
  ASSERT_TRUE(next_frame());
  server->kill_server();
  for (int i = 0; i < 300 && req.monitor_video->reconfigure_epoch.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(req.monitor_video->reconfigure_epoch.load(), 1u);
  EXPECT_TRUE(join_capture_worker(t, timings));
  EXPECT_EQ(inv.live_captures(), 0u);
  EXPECT_TRUE(log.contains("capture error: recv frame: channel disconnected"));
  EXPECT_TRUE(log.contains("capture retry in 500 ms: normal screen capture ended unexpectedly"));
}

// The layer on its own: with the server's damage reports a still screen gives
// no frame after the first and a change gives one; without them the
// capturer grabs at its frame rate.
TEST(XvfbCaptureLayer, FramesFollowChangesWhenTheServerReportsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> xvfb_args;
    bool still_screen_gives_frames;
  };
  for (const Case& c : {Case{"damage", {}, false}, Case{"no damage", {"-extension", "DAMAGE"}, true}}) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = XvfbServer::start(640, 480, &why, c.xvfb_args);
    ASSERT_TRUE(server) << why;
    server->fill(0, 0, 640, 480, 255, 255, 255);
    platform::ScreenCaptureLayer& layer = platform::screen_capture_layer();
    auto targets = layer.targets();
    ASSERT_EQ(targets.size(), 1u);
    auto capturer = layer.build(targets[0], platform::CaptureOptions{.fps = 30});
    ASSERT_TRUE(capturer);
    ASSERT_TRUE((*capturer)->start());
    auto next = [&](std::chrono::milliseconds within, platform::CapturedFrame& f) {
      return (*capturer)->next_frame(std::chrono::steady_clock::now() + within, f);
    };
    platform::CapturedFrame frame;
    ASSERT_EQ(next(1s, frame), platform::NextFrame::Frame);
    EXPECT_EQ(frame.data[0], 255);

    platform::NextFrame still = next(300ms, frame);
    if (c.still_screen_gives_frames) {
      EXPECT_EQ(still, platform::NextFrame::Frame);
    } else {
      EXPECT_EQ(still, platform::NextFrame::TimedOut);
    }

    server->fill(0, 0, 640, 480, 0, 0, 255);  // blue: B is the first byte
    platform::NextFrame changed = platform::NextFrame::TimedOut;
    for (int i = 0; i < 20 && !(changed == platform::NextFrame::Frame && frame.data[2] == 0); ++i)
      changed = next(100ms, frame);
    ASSERT_EQ(changed, platform::NextFrame::Frame);
    EXPECT_EQ(frame.data[0], 255);
    EXPECT_EQ(frame.data[2], 0);
    (*capturer)->stop();
  }
}

}  // namespace
}  // namespace kelvo::agent
