#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "agent/capture/monitor_video.h"
#include "agent/capture/rate_controller.h"
#include "agent/capture/rtcp_feedback.h"
#include "agent/capture/rtp_feedback.h"
#include "rtc/rtcp.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::agent {
namespace {

namespace rtcp = rtc::rtcp;

// One RTP window: the feedback the window ends with (sequences set to be
// new unless told otherwise) and what the encoder offered.
struct RtpWindow {
  std::optional<uint32_t> remb;
  std::optional<uint8_t> loss;
  uint64_t offered = 2'500'000;
  bool overloaded = false;
  bool keyframe = false;
};

struct RtpRun {
  RateFields f;
  ControllerLoop loop;
  uint64_t seq = 0;

  void window(const RtpWindow& w) {
    ++seq;
    FeedbackSnapshot s;
    s.has_remb = w.remb.has_value();
    s.remb_bps = w.remb.value_or(0);
    s.remb_seq = seq;
    s.has_loss = w.loss.has_value();
    s.loss_q8 = w.loss.value_or(0);
    s.loss_seq = seq;
    s.all_fresh = s.has_remb;
    WindowMeasurements m;
    m.offered = w.offered;
    m.overloaded = w.overloaded;
    m.keyframes = w.keyframe ? 1 : 0;
    m.tier = f.tier;
    m.effective_floor = saturating(f.tier_floor, f.floor_relax);
    m.grace = f.pick_grace != 0;
    if (f.pick_grace) --f.pick_grace;
    rtp_rate_controller(f, loop, m, s, 1);
  }
  static uint64_t saturating(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
};

TEST(RtpRateController, RembWithCleanLossRaisesTowardEightyFivePercent) {
  struct Case {
    uint32_t start;
    uint32_t remb;
    uint32_t bitrate;
    uint32_t carry;
  };
  for (const Case& c : std::vector<Case>{
           {2'000'000, 3'000'000, 2'550'000, 3'000'000},  // min(2.75 M, 2.55 M)
           {1'000'000, 3'000'000, 1'750'000, 3'000'000},  // one 750 k step
           {2'500'000, 3'000'000, 2'550'000, 3'000'000},
       }) {
    SCOPED_TRACE(c.start);
    RtpRun run;
    run.f.bitrate = c.start;
    run.window({c.remb, uint8_t(2), 1'000'000});
    EXPECT_EQ(run.f.bitrate, c.bitrate);
    EXPECT_EQ(run.f.carry_bps, c.carry);
    EXPECT_EQ(run.f.fps, 30u);
    EXPECT_EQ(run.f.tier, 1u);
  }
}

TEST(RtpRateController, RembBelowOfferHoldsTheBitrateLowButNeverUnderTheFloor) {
  RtpRun run;  // 2.5 M offered 2.5 M; REMB 100 k: target 150 k
  run.window({100'000, {}});
  EXPECT_EQ(run.f.bitrate, 2'500'000u);  // one window is not yet held low
  EXPECT_EQ(run.f.bad_windows, 1u);
  run.window({100'000, {}});
  EXPECT_EQ(run.f.bitrate, 150'000u);
  EXPECT_EQ(run.f.bad_windows, 2u);
  EXPECT_EQ(run.loop.good_windows, 0u);
}

TEST(RtpRateController, SustainedLossCutsEachWindowAndDropsATierOnTheThird) {
  test_support::LogCapture log;
  RtpRun run;
  std::vector<uint32_t> expected{2'125'000, 1'806'250, 1'535'312};
  for (size_t i = 0; i < expected.size(); ++i) {
    run.window({{}, uint8_t(30)});
    EXPECT_EQ(run.f.bitrate, expected[i]) << "window " << i;
  }
  EXPECT_EQ(run.f.tier, 0u);
  EXPECT_EQ(run.f.tier_hold, 30u);
  EXPECT_EQ(run.f.bad_windows, 0u);
  EXPECT_EQ(run.f.clean_bps, 0u);
  EXPECT_TRUE(log.contains(
      "RTP feedback held bad for 3 windows (REMB none kbps, loss 30/256, encoder overloaded false) — 1080p → 720p at "
      "30 fps"));
}

TEST(RtpRateController, TierDropWaitsForGraceAndStopsAtTheFloor) {
  struct Case {
    uint64_t grace, floor;
  };
  for (const Case& c : std::vector<Case>{{5, 0}, {0, 1}}) {
    RtpRun run;
    run.f.pick_grace = c.grace;
    run.f.tier_floor = c.floor;
    for (int i = 0; i < 4; ++i) run.window({{}, uint8_t(30)});
    EXPECT_EQ(run.f.tier, 1u);
  }
}

TEST(RtpRateController, OverloadedEncoderLosesAQuarter) {
  RtpRun run;
  run.window({3'000'000, uint8_t(1), 2'500'000, true});
  EXPECT_EQ(run.f.bitrate, 1'875'000u);
  EXPECT_EQ(run.f.clean_bps, 0u);
}

TEST(RtpRateController, FifteenCleanWindowsRaiseTheTierWhenTheRembCarriesIt) {
  struct Case {
    uint32_t remb;
    bool rises;
  };
  for (const Case& c : std::vector<Case>{{7'058'824, true}, {7'058'823, false}}) {
    SCOPED_TRACE(c.remb);
    test_support::LogCapture log;
    RtpRun run;
    for (int i = 0; i < 14; ++i) run.window({c.remb, uint8_t(1), 6'000'000});
    EXPECT_EQ(run.f.tier, 1u);
    run.window({c.remb, uint8_t(1), 6'000'000});
    EXPECT_EQ(run.f.tier, c.rises ? 2u : 1u);
    EXPECT_EQ(log.contains("RTP receiver sustained 7058 kbps with loss 1/256 — 1080p → 1440p at 30 fps"), c.rises);
  }
}

TEST(RtpRateController, HoldAfterADropDelaysTheRise) {
  RtpRun run;
  run.f.tier_hold = 20;
  for (int i = 0; i < 20; ++i) run.window({7'100'000, uint8_t(1), 6'000'000});
  EXPECT_EQ(run.f.tier_hold, 0u);
  EXPECT_EQ(run.f.tier, 1u);  // 20 good windows, but each one counted the hold down instead
  run.window({7'100'000, uint8_t(1), 6'000'000});
  EXPECT_EQ(run.f.tier, 2u);
}

TEST(RtpRateController, StaleFeedbackMovesNothingButTheLossRules) {
  RtpRun run;
  run.window({3'000'000, uint8_t(1), 1'000'000});
  ASSERT_EQ(run.f.bitrate, 2'550'000u);
  // The same report again (no new sequence): nothing new to act on.
  FeedbackSnapshot s{true, 2'000'000, run.seq, true, 1, run.seq, true};
  WindowMeasurements m;
  m.offered = 1'000'000;
  m.tier = 1;
  rtp_rate_controller(run.f, run.loop, m, s, 1);
  EXPECT_EQ(run.f.bitrate, 2'550'000u);
  EXPECT_EQ(run.f.carry_bps, 3'000'000u);
}

// The viewer's RTCP path end to end through the record: REMB 3,000,000
// and receiver reports under 4/256 each window, from the 2.5 Mbit/s start.
TEST(ControllerWindow, RtcpRembAndCleanReportsReachTheTarget) {
  auto state = std::make_shared<MonitorVideoState>(kSoftwarePixelCap, false);
  auto reg = register_rtp_session(state, "viewer-1");
  std::atomic<bool> keyframe_flag{false};
  std::vector<uint8_t> remb, rr;
  rtcp::append_remb(remb, {0xA, 3'000'000, {0xB}});
  rtcp::append_rr(rr, {0xA, {{0xB, 3, 0, 0, 0, 0, 0}}});
  auto packets = rtcp::parse(remb);
  ASSERT_TRUE(packets.ok());
  auto reports = rtcp::parse(rr);
  ASSERT_TRUE(reports.ok());

  ControllerLoop loop;
  uint64_t now = 10'000;
  for (int w = 0; w < 4; ++w) {
    (void)on_rtcp_feedback(packets->front(), *state, "viewer-1", keyframe_flag, now - 200);
    (void)on_rtcp_feedback(reports->front(), *state, "viewer-1", keyframe_flag, now - 100);
    state->window_bytes_written.store(312'500);  // 2.5 Mbit/s over the second
    ControllerWindowResult r = controller_window(*state, loop, {1000, 30, 5.0, 0, 1, now});
    EXPECT_EQ(r.form, ControllerForm::Rtp);
    EXPECT_EQ(r.bitrate, 2'550'000u) << "window " << w;
    EXPECT_EQ(r.fps, 30u);
    now += 1000;
  }
  EXPECT_EQ(state->target_bitrate.load(), 3'000'000u);
  EXPECT_EQ(state->encoder_bitrate_bps.load(), 2'550'000u);
  EXPECT_FALSE(keyframe_flag.load());
  EXPECT_EQ(loop.good_windows, 4u);
}

}  // namespace
}  // namespace kelvo::agent
