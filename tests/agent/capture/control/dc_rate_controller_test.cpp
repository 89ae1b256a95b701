#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "agent/capture/dc_rate_controller.h"
#include "agent/capture/monitor_video.h"
#include "agent/capture/rate_controller.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::agent {
namespace {

// A data-channel window from its measurements, with the fields the
// controller keeps between windows.
struct DcRun {
  RateFields f;
  ControllerLoop loop;
  std::deque<uint32_t> ring;

  DcRun() {
    f.dc_attached = 1;
    f.dc_flowing = 1;
  }
  DcWindowOutput window(WindowMeasurements m, bool fresh = false, uint32_t painted = 0) {
    m.tier = f.tier;
    m.effective_floor = f.tier_floor > f.floor_relax ? f.tier_floor - f.floor_relax : 0;
    m.grace = f.pick_grace != 0;
    if (f.pick_grace) --f.pick_grace;
    return dc_rate_controller(f, loop, m, {fresh, painted, 0, &ring});
  }
};

WindowMeasurements delivered(uint64_t acked, uint64_t frames = 30) {
  WindowMeasurements m;
  m.secs = 1;
  m.acked = acked;
  m.offered = acked;
  m.sent = frames;
  m.received = frames;
  m.wire_fps = uint32_t(frames);
  m.now_ms = 100'000;
  m.since_keyframe_ms = 100'000;
  return m;
}

TEST(DcRateController, RefusedDataCutsTheCarryBeliefUnlessTheWindowNeverTestedIt) {
  struct Case {
    uint64_t offered;
    uint64_t shed;
    uint32_t carry_after;
    bool holds;
  };
  for (const Case& c : std::vector<Case>{{2'000'000, 1, 1'760'000, false}, {1'700'000, 0, 2'000'000, true}}) {
    SCOPED_TRACE(c.offered);
    test_support::LogCapture log;
    DcRun run;
    run.f.carry_bps = 2'000'000;
    run.f.bitrate = 2'000'000;
    WindowMeasurements m = delivered(1'200'000, 0);
    m.offered = c.offered;
    m.shed = c.shed;
    m.queue_grew = true;
    run.window(m);
    EXPECT_EQ(run.f.carry_bps, c.carry_after);
    // The link refused 2 M: the next windows stay 8 % under it.
    EXPECT_EQ(run.f.refused_at_bps, 2'000'000u);
    EXPECT_EQ(run.f.bitrate, 1'840'000u);
    EXPECT_EQ(log.contains("carry: NOT cutting to 1760 kbps — this window handed the link only 1700 kbps, so nothing "
                           "in it tested that level (acked 1200 kbps of 2000 offered, queue floor 0 KB / peak 0 KB); "
                           "belief holds at 2000 kbps"),
              c.holds);
  }
}

TEST(DcRateController, DarkViewerAboveTheFloorDropsEveryThirdStarvingWindow) {
  test_support::LogCapture log;
  DcRun run;
  run.f.tier = 2;
  run.f.fps = 18;
  run.f.report_time_ms = 99'500;
  run.f.paint_age_ms = 100;
  for (int w = 1; w <= 3; ++w) {
    DcWindowOutput out = run.window(delivered(0, 100), true, 5);
    EXPECT_EQ(out.cause, DeliveryOutcome::Dark);
    EXPECT_EQ(run.f.tier, w < 3 ? 2u : 1u) << "window " << w;
  }
  EXPECT_EQ(run.f.tier_hold, 30u);
  EXPECT_EQ(run.f.fps, 30u);
  EXPECT_TRUE(log.contains("starved 3s at 1440p — dropping to 1080p so the frames fit"));
  EXPECT_TRUE(log.contains("starving [Dark]: 100/100 reached the wire (100 fps), viewer painted 5"));
}

TEST(DcRateController, DarkViewerAtTheFloorGoesBelowItAndTheFloorReturnsLater) {
  test_support::LogCapture log;
  DcRun run;
  run.f.tier = 1;
  run.f.tier_floor = 1;
  run.f.report_time_ms = 99'500;
  for (int w = 1; w <= 5; ++w) {
    run.window(delivered(0, 100), true, 5);
    EXPECT_EQ(run.f.tier, w < 5 ? 1u : 0u) << "window " << w;
  }
  EXPECT_EQ(run.f.floor_relax, 1u);
  EXPECT_TRUE(log.contains("the viewer painted 5 of 100 frames for 5 windows while everything left here on time — "
                           "dropping 1080p → 720p (below the quality you picked, until the picture comes back)"));

  // The relax stays while the run is below the floor and goes once it is back.
  ControllerLoop loop;
  WindowInputs in{1000, 30, 1.0, 0, 0, 200'000};
  measure_window(in, {}, run.f, loop);
  EXPECT_EQ(run.f.floor_relax, 1u);
  in.run_tier = 1;
  WindowMeasurements m = measure_window(in, {}, run.f, loop);
  EXPECT_EQ(run.f.floor_relax, 0u);
  EXPECT_EQ(m.effective_floor, 1u);
}

TEST(DcRateController, DarkViewerInsideAPickGraceIsHeld) {
  test_support::LogCapture log;
  DcRun run;
  run.f.tier = 1;
  run.f.tier_floor = 1;
  run.f.report_time_ms = 99'500;
  run.f.dark_windows = 4;
  run.f.pick_grace = 2;
  run.window(delivered(0, 100), true, 5);
  EXPECT_EQ(run.f.tier, 1u);
  EXPECT_TRUE(log.contains("but a quality pick is still inside its grace — holding 1080p one more window"));
}

TEST(DcRateController, FrameRateRecoversInStepsBeforeTheTierRises) {
  DcRun run;
  run.f.fps = 18;
  run.f.bitrate = 9'500'000;
  std::vector<uint32_t> fps;
  std::vector<uint64_t> tiers;
  for (int w = 0; w < 10; ++w) {
    run.window(delivered(10'000'000));
    fps.push_back(run.f.fps);
    tiers.push_back(run.f.tier);
  }
  EXPECT_EQ(fps, (std::vector<uint32_t>{18, 24, 24, 30, 30, 30, 30, 30, 30, 30}));
  EXPECT_EQ(tiers, (std::vector<uint64_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
  EXPECT_EQ(run.f.bitrate, 10'000'000u);
  EXPECT_EQ(run.f.carry_bps, 10'000'000u);  // the link took all it was offered
}

TEST(DcRateController, NativeUnderCongestionGivesBackToTheReliableTier) {
  DcRun run;
  run.f.tier = 3;
  run.f.tier_floor = 1;
  run.f.bitrate = 20'000'000;
  run.f.fps = 18;
  WindowMeasurements m = delivered(20'000'000);
  m.overloaded = true;
  run.window(m);
  EXPECT_EQ(run.f.tier, 2u);
  EXPECT_EQ(run.f.bitrate, 16'000'000u);
  EXPECT_EQ(run.f.fps, 30u);
}

TEST(DcRateController, FirstRiseToNativeNeedsTwentyFiveGoodWindowsLaterSix) {
  for (bool reached : {false, true}) {
    SCOPED_TRACE(reached);
    DcRun run;
    run.f.tier = 2;
    run.f.bitrate = 16'000'000;
    run.f.native_reached = reached;
    int windows = 0;
    while (run.f.tier == 2 && windows < 40) {
      run.window(delivered(16'000'000));
      ++windows;
    }
    EXPECT_EQ(windows, reached ? 6 : 25);
    EXPECT_TRUE(run.f.native_reached);
  }
}

TEST(DcRateController, CongestionCutsAQuarterAndSpentBitrateDropsTheTier) {
  DcRun run;
  WindowMeasurements m = delivered(0);
  m.overloaded = true;
  run.window(m);
  EXPECT_EQ(run.f.bitrate, 1'875'000u);
  run.f.bitrate = 150'000;
  test_support::LogCapture log;
  run.window(m);
  EXPECT_EQ(run.f.tier, 0u);
  EXPECT_EQ(run.f.tier_hold, 30u);
  EXPECT_TRUE(log.contains("congested [None] → 720p (bitrate spent; frame rate held at 30)"));
}

TEST(DcRateController, RttIsTheSmallestQueueSampleCappedAt1200) {
  std::deque<uint32_t> ring;
  EXPECT_EQ(push_rtt_sample(ring, 5000), 1200u);
  EXPECT_EQ(push_rtt_sample(ring, 200), 200u);
  for (int i = 0; i < 29; ++i) push_rtt_sample(ring, 900);
  EXPECT_EQ(ring.size(), 30u);
  EXPECT_EQ(push_rtt_sample(ring, 900), 900u);  // the 200 sample aged out

  DcRun run;
  WindowMeasurements m = delivered(1'000'000);
  m.floor = 25'000;
  DcWindowOutput out = run.window(m);
  ASSERT_TRUE(out.rtt_sample);
  EXPECT_EQ(*out.rtt_sample, 200u);
  EXPECT_EQ(run.f.rtt_ms, 200u);
}

// "buffered" is the channel's amount queued and not yet acknowledged, so
// what the window wrote less the growth of that amount is what the viewer
// acknowledged.
TEST(WindowMeasurement, AckedBytesFollowTheUnacknowledgedBufferedAmount) {
  RateFields f;
  ControllerLoop loop;
  WindowInputs in{1000, 30, 1.0, 0, 1, 5000};
  WindowCounters c;
  c.bytes_written = 100'000;
  c.buffered_now = 100'000;  // nothing acknowledged yet
  WindowMeasurements m = measure_window(in, c, f, loop);
  EXPECT_EQ(m.acked, 0u);
  EXPECT_EQ(m.offered, 800'000u);
  EXPECT_TRUE(m.queue_grew);
  c = {};
  c.buffered_now = 20'000;  // 80,000 of it acknowledged in the next second
  m = measure_window(in, c, f, loop);
  EXPECT_EQ(m.acked, 640'000u);
  EXPECT_FALSE(m.queue_grew);
  EXPECT_EQ(loop.buffered_at_window_end, 20'000u);
}

TEST(WindowMeasurement, OverloadQueueGrowthAndGrace) {
  RateFields f;
  f.carry_bps = 800'000;  // growth threshold 5 × 1000 = 5,000 bytes
  f.pick_grace = 1;
  ControllerLoop loop;
  WindowCounters c;
  c.buffered_now = 5'001;
  WindowMeasurements m = measure_window({500, 30, 30.1, 0, 1, 5000}, c, f, loop);
  EXPECT_TRUE(m.overloaded);  // 30.1 ms > 0.9 × 33.3 ms
  EXPECT_TRUE(m.queue_grew);
  EXPECT_TRUE(m.grace);
  EXPECT_EQ(f.pick_grace, 0u);
  // Two forwarders share the queue: its growth says nothing about the link.
  f.dc_attached = 2;
  c.buffered_now = 50'000;
  m = measure_window({500, 30, 1.0, 0, 1, 5000}, c, f, loop);
  EXPECT_FALSE(m.queue_grew);
  EXPECT_FALSE(m.grace);
}

TEST(ControllerWindow, DataChannelFormStoresIntoTheRecord) {
  MonitorVideoState s(kSoftwarePixelCap, false);
  s.dc_forwarders_attached = 1;
  s.dc_forwarders_flowing = 1;
  s.window_bytes_written = 250'000;
  s.window_sent = 30;
  s.window_received = 30;
  s.window_queue_floor = 25'000;
  s.sctp_buffered_bytes = 25'000;
  ControllerLoop loop;
  loop.buffered_at_window_end = 25'000;
  ControllerWindowResult r = controller_window(s, loop, {1000, 30, 1.0, 0, 1, 50'000});
  EXPECT_EQ(r.form, ControllerForm::DataChannel);
  EXPECT_EQ(s.target_bitrate.load(), 2'000'000u);  // the link took all 2 Mbit/s offered
  EXPECT_EQ(s.rtt_ms.load(), 100u);               // 25,000 bytes at 2 Mbit/s
  EXPECT_EQ(s.queue_delay_samples.get().size(), 1u);
  // One step up; the cap follows the belief the window started with (none).
  EXPECT_EQ(r.bitrate, 3'250'000u);
  EXPECT_EQ(s.window_queue_floor.load(), UINT64_MAX);
}

}  // namespace
}  // namespace kelvo::agent
