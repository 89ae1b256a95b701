#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/capture/monitor_video.h"
#include "agent/capture/tier_pick.h"
#include "agent/capture/video_tiers.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::agent {
namespace {

constexpr uint64_t kOpenH264Cap = kSoftwarePixelCap;

TEST(VideoTiers, SmallestCarriedRateThatFitsEachTier) {
  struct Case {
    uint64_t pixels;
    uint64_t smallest_bps;
  };
  for (const Case& c : std::vector<Case>{{921'600, 442'368}, {2'073'600, 571'392}, {3'686'400, 950'272},
                                         {8'294'400, 2'027'520}}) {
    SCOPED_TRACE(c.pixels);
    EXPECT_TRUE(link_fits(c.smallest_bps, c.pixels));
    EXPECT_FALSE(link_fits(c.smallest_bps - 1, c.pixels));
  }
  // Tiny pictures always fit; huge ones saturate instead of wrapping.
  EXPECT_TRUE(link_fits(0, 9));
  EXPECT_FALSE(link_fits(4'294'967'295ull, UINT64_MAX));
}

TEST(VideoTiers, ProfileIndexesAboveTheTableReadAsBalanced) {
  EXPECT_EQ(quality_profile(7).name, "balanced");
  EXPECT_EQ(quality_profile(3).name, "data-saver");
  EXPECT_EQ(video_tier(9).name, "native");
  EXPECT_EQ(find_quality_profile("Balanced"), nullptr);
  ASSERT_NE(find_quality_profile("crisp-text"), nullptr);
  EXPECT_EQ(find_quality_profile("crisp-text")->profile_flag, 1);
}

struct PickCase {
  const char* name;
  std::string quality;
  uint64_t pixel_cap;
  uint8_t profile;
  uint64_t rtp_viewers;
  uint64_t viewer_area;
  uint32_t carry;
  uint32_t clean;
  uint64_t floor, ceiling, tier;
  std::optional<uint64_t> warned_tier;  // the cap notice, with the picked tier
  uint32_t bitrate = kInitialBitrate;  // after the pick, from 2,500,000
};

class PickVideoTier : public testing::TestWithParam<PickCase> {};

TEST_P(PickVideoTier, RangeFromChoiceAreaLinkAndEncoder) {
  const PickCase& c = GetParam();
  MonitorVideoState s(c.pixel_cap, false);
  s.quality_mode.set(c.quality);
  s.profile_index.store(c.profile);
  s.rtp_consumers.store(c.rtp_viewers);
  s.viewer_area.store(c.viewer_area);
  s.target_bitrate.store(c.carry);
  s.clean_bitrate.store(c.clean);
  std::vector<std::pair<uint64_t, uint64_t>> notices;
  pick_video_tier(s, [&](uint64_t cap, uint64_t tier) { notices.emplace_back(cap, tier); });
  EXPECT_EQ(s.tier_floor.load(), c.floor);
  EXPECT_EQ(s.tier_ceiling.load(), c.ceiling);
  EXPECT_EQ(s.tier.load(), c.tier);
  EXPECT_EQ(s.encoder_bitrate_bps.load(), c.bitrate);
  if (c.warned_tier) {
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::make_pair(c.pixel_cap, *c.warned_tier));
  } else {
    EXPECT_TRUE(notices.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickVideoTier,
    testing::Values(
        PickCase{"native_software_encoder", "native", kOpenH264Cap, 0, 0, 0, 0, 0, 0, 1, 1, 3},
        PickCase{"high_hardware", "high", kNoPixelCap, 0, 0, 0, 0, 0, 2, 2, 2, std::nullopt},
        PickCase{"medium", "medium", kNoPixelCap, 0, 0, 0, 0, 0, 1, 1, 1, std::nullopt},
        PickCase{"low", "low", kNoPixelCap, 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt},
        // Named choices are exact: "High" is automatic.
        PickCase{"case_sensitive", "High", kNoPixelCap, 0, 0, 0, 0, 0, 1, 2, 1, std::nullopt},
        PickCase{"auto_unknown_area_software", "auto", kOpenH264Cap, 0, 0, 0, 0, 0, 1, 1, 1, 2},
        PickCase{"auto_1440p_area_thin_link", "auto", kNoPixelCap, 0, 0, 3'686'400, 900'000, 0, 1, 1, 1,
                 std::nullopt},
        PickCase{"auto_small_area_still_floor_1080p", "auto", kNoPixelCap, 0, 0, 800'000, 0, 0, 1, 1, 1,
                 std::nullopt},
        PickCase{"auto_slow_link_drops_floor", "auto", kNoPixelCap, 0, 0, 0, 500'000, 0, 0, 1, 1, std::nullopt},
        PickCase{"auto_4k_area_carry_fits_1440p_only", "auto", kNoPixelCap, 0, 0, 8'294'400, 1'000'000, 3'000'000, 1,
                 2, 1, std::nullopt},
        PickCase{"rtp_4k_area_link_fits_native", "auto", kNoPixelCap, 0, 1, 8'294'400, 2'027'520, 0, 0, 3, 1,
                 std::nullopt},
        PickCase{"rtp_4k_area_clean_rate_counts", "auto", kNoPixelCap, 0, 1, 8'294'400, 0, 2'027'520, 0, 3, 1,
                 std::nullopt},
        PickCase{"rtp_4k_area_link_short", "auto", kNoPixelCap, 0, 1, 8'294'400, 2'027'519, 0, 0, 2, 1, std::nullopt},
        PickCase{"rtp_720p_area", "auto", kNoPixelCap, 0, 1, 921'600, 0, 0, 0, 0, 0, std::nullopt},
        // A cap from 3,686,400 up allows 1440p at most; below 921,600 it limits nothing.
        PickCase{"cap_1440p", "native", 3'686'400, 0, 0, 0, 0, 0, 0, 2, 1, 3},
        PickCase{"tiny_cap_limits_nothing", "high", 500'000, 0, 0, 0, 0, 0, 2, 2, 2, 2},
        // The profile's tier limit and bitrate cap.
        PickCase{"data_saver_row", "auto", kNoPixelCap, 3, 0, 0, 0, 0, 0, 0, 0, std::nullopt, 1'500'000},
        PickCase{"profile_index_7_is_balanced", "auto", kNoPixelCap, 7, 0, 0, 0, 0, 1, 2, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PickVideoTier, LowersTheBitrateToTheCeilingsTier) {
  MonitorVideoState s(kNoPixelCap, false);
  s.encoder_bitrate_bps.store(20'000'000);
  s.quality_mode.set("low");
  pick_video_tier(s, nullptr);
  EXPECT_EQ(s.encoder_bitrate_bps.load(), 6'000'000u);
  s.encoder_bitrate_bps.store(1'000'000);
  s.quality_mode.set("native");
  pick_video_tier(s, nullptr);
  EXPECT_EQ(s.encoder_bitrate_bps.load(), 1'000'000u);  // only ever lowered
}

TEST(ApplyQualityPick, ChangedChoiceMovesTheTierAndOpensGrace) {
  test_support::LogCapture log;
  MonitorVideoState s(kNoPixelCap, false);
  s.capture_pixel_limit.store(1280 * 720);
  s.encoder_fps.store(12);
  s.bad_windows.store(2);
  s.tier_floor_relief.store(1);
  s.native_reached.store(true);
  s.refused_at_bps.store(900'000);
  apply_quality_pick(s, "low");
  EXPECT_EQ(s.tier.load(), 0u);
  EXPECT_EQ(s.encoder_bitrate_bps.load(), 1'500'000u);  // a quarter of the 720p ceiling
  EXPECT_EQ(s.encoder_fps.load(), 30u);
  EXPECT_EQ(s.pick_grace.load(), 3u);
  EXPECT_EQ(s.bad_windows.load(), 0u);
  EXPECT_EQ(s.tier_floor_relief.load(), 0u);
  EXPECT_FALSE(s.native_reached.load());
  EXPECT_EQ(s.refused_at_bps.load(), 900'000u);
  EXPECT_EQ(s.capture_pixel_limit.load(), 0u);
  EXPECT_TRUE(log.contains("quality pick 'low' → 720p at 1500 kbps, frame rate reopened"));

  // The same text again only recomputes the range.
  s.pick_grace.store(0);
  s.tier_hold.store(5);
  s.tier.store(0);
  apply_quality_pick(s, "low");
  EXPECT_EQ(s.pick_grace.load(), 0u);
  EXPECT_EQ(s.tier_hold.load(), 5u);
  EXPECT_EQ(log.count("quality pick 'low'"), 1u);
}

TEST(ApplyQualityPick, AutomaticKeepsTierInRangeAndThePixelLimit) {
  MonitorVideoState s(kNoPixelCap, false);
  s.quality_mode.set("high");
  s.tier.store(2);
  s.capture_pixel_limit.store(1280 * 720);
  apply_quality_pick(s, "auto");  // area unknown, no carry: range [1, 2]
  EXPECT_EQ(s.tier.load(), 2u);
  EXPECT_EQ(s.capture_pixel_limit.load(), 1280u * 720u);
  EXPECT_EQ(s.encoder_bitrate_bps.load(), 2'500'000u);  // 16,000,000 / 4 is above it
}

TEST(ApplyQualityProfile, RowsAndUnknownNames) {
  MonitorVideoState s(kOpenH264Cap, false);
  EXPECT_FALSE(apply_quality_profile(s, "ultra", false));
  EXPECT_FALSE(apply_quality_profile(s, "Data-Saver", false));
  EXPECT_EQ(s.quality_mode.get(), "auto");
  EXPECT_TRUE(s.profile_auto.load());

  ASSERT_TRUE(apply_quality_profile(s, "data-saver", false));
  EXPECT_EQ(s.profile_index.load(), 3);
  EXPECT_FALSE(s.profile_auto.load());
  EXPECT_EQ(s.quality_mode.get(), "low");
  EXPECT_EQ(s.tier_floor.load(), 0u);
  EXPECT_EQ(s.tier_ceiling.load(), 0u);
  EXPECT_EQ(s.tier.load(), 0u);
  EXPECT_EQ(s.encoder_fps.load(), 15u);
  EXPECT_LE(s.encoder_bitrate_bps.load(), 1'500'000u);

  ASSERT_TRUE(apply_quality_profile(s, "crisp-text", true));
  EXPECT_EQ(s.profile_flag.load(), 1);
  EXPECT_EQ(s.quality_mode.get(), "high");
  // "high" with the software encoder's cap: 1080p at most.
  EXPECT_EQ(s.tier_ceiling.load(), 1u);
  EXPECT_EQ(s.tier.load(), 1u);
  EXPECT_EQ(s.encoder_fps.load(), 30u);

  ASSERT_TRUE(apply_quality_profile(s, "balanced", true));
  EXPECT_EQ(s.profile_flag.load(), 0);
}

TEST(ResetController, BackToTheStartExceptWhatOutlivesViewers) {
  MonitorVideoState s(kNoPixelCap, false);
  ASSERT_TRUE(apply_quality_profile(s, "data-saver", false));
  s.requested_resolution.set({0, 1280, 720, ResolutionPhase::Manual});
  s.target_bitrate.store(1'000'000);
  s.clean_bitrate.store(800'000);
  s.rtt_ms.store(40);
  s.queue_delay_samples.with([](auto& ring) { ring.assign({5, 6, 7}); });
  s.paint_report.set({1, 12});
  s.viewer_stall_count.store(3);
  s.starving_shed.store(4);
  s.capture_pixel_limit.store(921'600);
  s.delivery_sent.store(100);
  s.window_queue_floor.store(10);
  s.encode_frames.store(50);
  s.capture_frames.store(60);
  s.encoder_backend.store(2);
  // Kept:
  s.viewer_area.store(2'073'600);
  s.bytes_written_total.store(123);
  s.dc_forwarders_attached.store(1);
  s.burst_peak_bps.store(9'000'000);
  s.keyframe_size_estimate.store(40'000);
  s.last_keyframe_at_ms.store(777);
  s.reconfigure_epoch.store(5);
  s.restore_acked_epoch.store(2);

  reset_controller(s);

  EXPECT_EQ(s.requested_resolution.get().phase, ResolutionPhase::None);
  EXPECT_EQ(s.profile_index.load(), 0);
  EXPECT_TRUE(s.profile_auto.load());
  EXPECT_EQ(s.quality_mode.get(), "auto");
  // A 1080p painting area with the old carry still in place: [1, 1].
  EXPECT_EQ(s.tier_floor.load(), 1u);
  EXPECT_EQ(s.tier_ceiling.load(), 1u);
  EXPECT_EQ(s.tier.load(), 1u);
  EXPECT_EQ(s.encoder_fps.load(), 30u);
  EXPECT_EQ(s.encoder_bitrate_bps.load(), 2'500'000u);
  EXPECT_EQ(s.target_bitrate.load(), 0u);
  EXPECT_EQ(s.clean_bitrate.load(), 0u);
  EXPECT_EQ(s.rtt_ms.load(), 0u);
  EXPECT_TRUE(s.queue_delay_samples.get().empty());
  EXPECT_EQ(s.paint_report.get().has_sample, 0u);
  EXPECT_EQ(s.viewer_stall_count.load(), 0u);
  EXPECT_EQ(s.starving_shed.load(), 0u);
  EXPECT_EQ(s.capture_pixel_limit.load(), 0u);
  EXPECT_EQ(s.delivery_sent.load(), 0u);
  EXPECT_EQ(s.window_queue_floor.load(), UINT64_MAX);
  EXPECT_EQ(s.encode_frames.load(), 0u);
  EXPECT_EQ(s.capture_frames.load(), 0u);
  EXPECT_EQ(s.encoder_backend.load(), 0);

  EXPECT_EQ(s.viewer_area.load(), 2'073'600u);
  EXPECT_EQ(s.bytes_written_total.load(), 123u);
  EXPECT_EQ(s.dc_forwarders_attached.load(), 1u);
  EXPECT_EQ(s.burst_peak_bps.load(), 9'000'000u);
  EXPECT_EQ(s.keyframe_size_estimate.load(), 40'000u);
  EXPECT_EQ(s.last_keyframe_at_ms.load(), 777u);
  EXPECT_EQ(s.reconfigure_epoch.load(), 5u);
  EXPECT_EQ(s.restore_acked_epoch.load(), 2u);
}

TEST(ResetController, PendingPreConnectSizeSurvives) {
  MonitorVideoState s(kNoPixelCap, false);
  s.requested_resolution.set({1, 1280, 720, ResolutionPhase::Pending});
  reset_controller(s);
  EXPECT_EQ(s.requested_resolution.get().phase, ResolutionPhase::Pending);
}

}  // namespace
}  // namespace kelvo::agent
