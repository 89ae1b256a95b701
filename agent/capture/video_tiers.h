#pragma once
// The resolution tiers and quality profiles a monitor's video follows, and
// the pixel-cost rule that says whether a link can carry a picture size.

#include <array>
#include <cstdint>
#include <string>
#include <limits>
#include <optional>
#include <string_view>

namespace kelvo::agent {

inline constexpr uint64_t kNoPixelLimit = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kNoTierLimit = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t kNoBitrateCap = std::numeric_limits<uint32_t>::max();

// A bitrate for a log line: "N kbps", or "unlimited" for the no-cap value
// (and anything saturated to it), which would otherwise read "4294967 kbps".
std::string kbps_text(uint64_t bps);

struct VideoTier {
  std::string_view name;
  uint32_t max_bitrate;  // bit/s
  uint32_t class_number;  // handed to the capture worker
  uint64_t max_pixels;    // kNoPixelLimit for "native"
};

inline constexpr std::array<VideoTier, 4> kVideoTiers{{
    {"720p", 6'000'000, 1, 921'600},
    {"1080p", 10'000'000, 2, 2'073'600},
    {"1440p", 16'000'000, 3, 3'686'400},
    {"native", 28'000'000, 6, kNoPixelLimit},
}};

inline constexpr uint64_t kTopTier = 3;

// The row of a tier index; indexes above 3 read as "native".
inline const VideoTier& video_tier(uint64_t index) { return kVideoTiers[index > kTopTier ? kTopTier : index]; }

struct QualityProfile {
  std::string_view name;
  std::string_view quality;  // a tier choice as apply_quality_pick takes it
  uint64_t max_tier;         // kNoTierLimit = none
  uint32_t fps;
  uint32_t min_fps;
  uint32_t max_fps;  // also the capture frame rate
  uint32_t bitrate_cap;  // kNoBitrateCap = none
  uint8_t index;
  uint8_t profile_flag;  // changes how the data-channel controller raises the tier
};

inline constexpr std::array<QualityProfile, 4> kQualityProfiles{{
    {"balanced", "auto", kNoTierLimit, 30, 12, 30, kNoBitrateCap, 0, 0},
    {"crisp-text", "high", kNoTierLimit, 30, 15, 30, kNoBitrateCap, 1, 1},
    {"smooth-motion", "auto", kNoTierLimit, 30, 30, 30, kNoBitrateCap, 2, 0},
    {"data-saver", "low", 0, 15, 12, 15, 1'500'000, 3, 0},
}};

// A stored profile index of 4 or more reads as row 0.
inline const QualityProfile& quality_profile(uint64_t index) {
  return kQualityProfiles[index >= kQualityProfiles.size() ? 0 : index];
}

// The row with exactly this name.
const QualityProfile* find_quality_profile(std::string_view name);

// The tier a named choice means: "low" 0, "medium" 1, "high" 2, "native" 3;
// nothing for any other text (automatic).
std::optional<uint64_t> named_tier_choice(std::string_view choice);

// Bytes per 1,000 pixels that a picture of `pixels` is taken to need.
uint64_t pixel_cost(uint64_t pixels);

// ⌊pixels × cost / 1000⌋, the product saturating.
uint64_t pixel_need(uint64_t pixels);

// A link believed to carry `bps` fits a picture of `pixels`.
bool link_fits(uint64_t bps, uint64_t pixels);

}  // namespace kelvo::agent
