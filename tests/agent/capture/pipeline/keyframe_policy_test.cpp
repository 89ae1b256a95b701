#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "agent/capture/keyframe_policy.h"
#include "agent/capture/video_tiers.h"

namespace kelvo::agent {
namespace {

struct Flags {
  std::atomic<bool> connect{false}, rtcp{false}, viewer_request{false}, stall{false};
  std::atomic<uint32_t> zero_paint{0}, carried{0};
  KeyframeSignals signals() { return KeyframeSignals{connect, rtcp, viewer_request, stall, zero_paint, carried}; }
};

// A run of one encoder at a fixed size and rate on a fake clock.
struct EncoderRun {
  EncoderRun(uint64_t start_ms, uint64_t last_keyframe_at_ms, uint32_t fps = 30, uint32_t bitrate = 2'500'000)
      : policy(start_ms, last_keyframe_at_ms), fps(fps), bitrate(bitrate) {}
  std::optional<KeyframeReason> at(uint64_t now_ms, uint64_t frame) {
    last = policy.decide(flags.signals(), now_ms, frame, fps, bitrate, 1920, 1080);
    return last.reason;
  }
  KeyframePolicy policy;
  Flags flags;
  uint32_t fps, bitrate;
  KeyframeDecision last;
};

TEST(KeyframeSchedule, IntervalAndRequestGap) {
  struct Case {
    const char* name;
    uint64_t measured;  // 0: estimated from 1920x1080
    uint32_t carried, bitrate, fps;
    uint64_t ms_after_start;
    uint64_t idr, floor, interval, frames, gap;
  };
  const std::vector<Case> cases{
      // 128,563 × 800 / 12 / 2,500,000 = 3 s: the floor rules.
      {"estimated_early", 0, 0, 2'500'000, 30, 0, 128'563, 6, 6, 180, 4000},
      {"estimated_at_2999ms", 0, 0, 2'500'000, 30, 2'999, 128'563, 6, 6, 180, 4000},
      {"estimated_late", 0, 0, 2'500'000, 30, 3'000, 128'563, 15, 15, 450, 4000},
      {"carried_1mbps", 500'000, 1'000'000, 2'500'000, 30, 10'000, 500'000, 15, 33, 990, 33'333},
      {"small_keyframe_gap_floor", 10'000, 1'000'000, 2'500'000, 30, 10'000, 10'000, 15, 15, 450, 4000},
      {"carried_upper_bound", 10'000'000, 100'000, 2'500'000, 30, 10'000, 10'000'000, 15, 300, 9000, 6'666'666},
      {"uncarried_upper_bound", 10'000'000, 0, 100'000, 30, 10'000, 10'000'000, 15, 30, 900, 4000},
      {"zero_bitrate_counts_as_one", 0, 0, 0, 30, 10'000, 128'563, 15, 30, 900, 4000},
      {"zero_fps_one_frame", 0, 0, 2'500'000, 0, 10'000, 128'563, 15, 15, 1, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyframePolicy p(1'000'000, 0);
    if (c.measured) p.note_keyframe_output(c.measured);
    KeyframeSchedule s = p.schedule(1'000'000 + c.ms_after_start, c.fps, c.bitrate, c.carried, 1920, 1080);
    EXPECT_EQ(s.idr_bytes, c.idr);
    EXPECT_EQ(s.measured, c.measured != 0);
    EXPECT_EQ(s.floor_s, c.floor);
    EXPECT_EQ(s.interval_s, c.interval);
    EXPECT_EQ(s.interval_frames, c.frames);
    EXPECT_EQ(s.request_gap_ms, c.gap);
  }
}

TEST(KeyframeSchedule, MeasuredSizeIsARunningAverage) {
  KeyframePolicy p(0, 0);
  EXPECT_EQ(p.note_keyframe_output(1000), 1000u);
  EXPECT_EQ(p.note_keyframe_output(2000), 1125u);  // (2000 + 7 × 1000) / 8
  EXPECT_EQ(estimated_idr_bytes(1280, 720), 99'532u);
  EXPECT_EQ(estimated_idr_bytes(UINT64_MAX, 2), UINT64_MAX / 1000);  // saturates
}

TEST(KeyframePolicy, JoinComesFirstAndAtOnce) {
  EncoderRun run(100'000, 99'000);
  run.flags.connect = true;
  run.flags.rtcp = true;
  EXPECT_EQ(run.at(100'000, 7), KeyframeReason::Join);
  EXPECT_FALSE(run.flags.connect.load());
  EXPECT_TRUE(run.flags.rtcp.load());  // still waiting for its gap
  EXPECT_EQ(run.last.since_last_ms, 1'000u);  // inherited from the record
  EXPECT_EQ(run.at(100'033, 8), std::nullopt);
  EXPECT_EQ(run.last.since_last_ms, 33u);
}

TEST(KeyframePolicy, NewRunInheritsTheLastKeyframesAgeUpToAMinute) {
  for (auto [last, expected] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 60'000}, {1, 60'000}, {90'000, 10'000}, {200'000, 0}}) {
    EncoderRun run(100'000, last);
    run.at(100'000, 1);
    EXPECT_EQ(run.last.since_last_ms, expected) << last;
  }
  // Early in the process the inherited instant lies before the origin.
  EncoderRun young(500, 0);
  young.at(500, 1);
  EXPECT_EQ(young.last.since_last_ms, 60'000u);
}

TEST(KeyframePolicy, TwoRequestsASecondApartGiveOneKeyframeAfterTheGap) {
  EncoderRun run(0, 0);
  run.flags.connect = true;
  ASSERT_EQ(run.at(0, 0), KeyframeReason::Join);
  run.flags.rtcp = true;
  EXPECT_EQ(run.at(1'000, 30), std::nullopt);
  run.flags.rtcp = true;
  EXPECT_EQ(run.at(2'000, 60), std::nullopt);
  EXPECT_EQ(run.at(3'999, 119), std::nullopt);
  EXPECT_TRUE(run.flags.rtcp.load());
  EXPECT_EQ(run.at(4'000, 120), KeyframeReason::Requested);
  EXPECT_FALSE(run.flags.rtcp.load());
  for (uint64_t t = 4'033; t < 6'000; t += 33) EXPECT_EQ(run.at(t, 121 + t), std::nullopt) << t;
}

TEST(KeyframePolicy, ViewerKeyreqWaitsOutTheGapLikePictureLoss) {
  EncoderRun run(0, 0);
  run.flags.connect = true;
  ASSERT_EQ(run.at(0, 0), KeyframeReason::Join);
  run.flags.viewer_request = true;
  EXPECT_EQ(run.at(500, 15), std::nullopt);
  EXPECT_FALSE(run.flags.viewer_request.load());
  EXPECT_EQ(run.at(4'000, 120), KeyframeReason::Requested);
}

TEST(KeyframePolicy, StallRefreshIsHonouredAtOnce) {
  EncoderRun run(0, 0);
  run.flags.connect = true;
  ASSERT_EQ(run.at(0, 0), KeyframeReason::Join);
  run.flags.stall = true;
  run.flags.zero_paint = 4;
  EXPECT_EQ(run.at(100, 3), KeyframeReason::Requested);
  EXPECT_FALSE(run.flags.stall.load());
  EXPECT_EQ(run.flags.zero_paint.load(), 0u);
}

TEST(KeyframePolicy, StarvedDecoderWaitsOnlyWhileTheLastKeyframeIsInFlight) {
  // 500,000 bytes at 1,000,000 bit/s take 4 s; twice that is 8 s.
  EncoderRun run(0, 0);
  run.policy.note_keyframe_output(500'000);
  run.flags.carried = 1'000'000;
  run.flags.connect = true;
  ASSERT_EQ(run.at(0, 0), KeyframeReason::Join);
  run.flags.rtcp = true;
  run.flags.zero_paint = 2;
  EXPECT_EQ(run.at(7'999, 240), std::nullopt);
  EXPECT_EQ(run.flags.zero_paint.load(), 2u);
  EXPECT_EQ(run.at(8'000, 241), KeyframeReason::Requested);
  EXPECT_FALSE(run.flags.rtcp.load());
  EXPECT_EQ(run.flags.zero_paint.load(), 0u);

  // Without a carried rate nothing is in flight: at once.
  EncoderRun fresh(0, 0);
  fresh.flags.connect = true;
  ASSERT_EQ(fresh.at(0, 0), KeyframeReason::Join);
  fresh.flags.rtcp = true;
  fresh.flags.zero_paint = 1;
  EXPECT_EQ(fresh.at(10, 1), KeyframeReason::Requested);
}

TEST(KeyframePolicy, PeriodicNeedsBothTheFrameMultipleAndTheInterval) {
  // 30 fps, 15 s interval once the schedule is older than 2 s: N = 450.
  EncoderRun run(0, 0);
  run.flags.connect = true;
  ASSERT_EQ(run.at(0, 0), KeyframeReason::Join);
  EXPECT_EQ(run.at(15'000, 449), std::nullopt);
  EXPECT_EQ(run.at(14'999, 450), std::nullopt);
  EXPECT_EQ(run.at(15'000, 450), KeyframeReason::Periodic);
  EXPECT_EQ(run.last.schedule.interval_frames, 450u);
  EXPECT_EQ(run.at(15'100, 900), std::nullopt);  // the interval restarted
}

TEST(KeyframePolicy, RequestedKeyframeDelaysThePeriodicOne) {
  EncoderRun run(0, 0);
  run.flags.connect = true;
  ASSERT_EQ(run.at(0, 0), KeyframeReason::Join);
  run.flags.rtcp = true;
  ASSERT_EQ(run.at(5'000, 150), KeyframeReason::Requested);
  EXPECT_EQ(run.at(15'000, 450), std::nullopt);  // only 10 s since the last
  EXPECT_EQ(run.at(20'000, 600), std::nullopt);  // 15 s, but not a multiple of 450
  EXPECT_EQ(run.at(30'000, 900), KeyframeReason::Periodic);
}

TEST(KeyframePolicy, RequestedKeyframeRestartsTheShortFloor) {
  EncoderRun run(0, 0);
  run.flags.connect = true;
  ASSERT_EQ(run.at(0, 0), KeyframeReason::Join);
  EXPECT_EQ(run.at(10'000, 1), std::nullopt);
  EXPECT_EQ(run.last.schedule.floor_s, 15u);
  run.flags.rtcp = true;
  ASSERT_EQ(run.at(10'000, 2), KeyframeReason::Requested);
  EXPECT_EQ(run.at(11'000, 3), std::nullopt);
  EXPECT_EQ(run.last.schedule.floor_s, 6u);
}

TEST(KeyframePolicy, LogLine) {
  EncoderRun run(100'000, 0);
  run.flags.connect = true;
  ASSERT_EQ(run.at(100'000, 0), KeyframeReason::Join);
  EXPECT_EQ(keyframe_log_line(run.last, 0),
            "keyframe [join] at frame 0 (60.0s since last; schedule: every 180 frames = 6s, floor 6s; budget 4000ms "
            "at 0 kbps carried, IDR 125 KB estimated)");
}

TEST(VideoTiers, KbpsText) {
  EXPECT_EQ(kbps_text(0), "0 kbps");
  EXPECT_EQ(kbps_text(1'875'999), "1875 kbps");
  EXPECT_EQ(kbps_text(kNoBitrateCap - 1), "4294967 kbps");
  EXPECT_EQ(kbps_text(kNoBitrateCap), "unlimited") << "the no-cap value is not a rate";
  EXPECT_EQ(kbps_text(uint64_t(kNoBitrateCap) * 2), "unlimited");
}

}  // namespace
}  // namespace kelvo::agent
