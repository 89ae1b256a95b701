#include "agent/capture/video_tiers.h"

#include "agent/capture/atomic_ops.h"

namespace kelvo::agent {

const QualityProfile* find_quality_profile(std::string_view name) {
  for (const auto& row : kQualityProfiles) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::optional<uint64_t> named_tier_choice(std::string_view choice) {
  if (choice == "low") return 0;
  if (choice == "medium") return 1;
  if (choice == "high") return 2;
  if (choice == "native") return 3;
  return std::nullopt;
}

uint64_t pixel_cost(uint64_t pixels) {
  if (pixels <= 921'600) return 108;
  if (pixels <= 2'073'600) return 62;
  if (pixels <= 3'686'400) return 58;
  return 55;
}

uint64_t pixel_need(uint64_t pixels) { return saturating_mul(pixels, pixel_cost(pixels)) / 1000; }

bool link_fits(uint64_t bps, uint64_t pixels) {
  uint64_t product = saturating_mul(pixels, pixel_cost(pixels));
  if (product < 1000) return true;
  return product / 1000 <= (bps / 8) * 180 / 100;
}

std::string kbps_text(uint64_t bps) {
  if (bps >= kNoBitrateCap) return "unlimited";
  return std::to_string(bps / 1000) + " kbps";
}

}  // namespace kelvo::agent
