#include "agent/program/registration.h"

#include <cmath>
#include <limits>

#include "agent/program/args.h"

namespace kelvo::agent {
namespace {

uint32_t clamp_to_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<uint32_t>::max());
  if (value >= kMax) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

class SystemDisplaySource final : public DisplaySource {
 public:
  void rescan_displays() override { agent::rescan_displays(); }
  std::vector<DisplayInfo> cached_displays() override { return agent::cached_displays(); }
  std::optional<RectF> monitor_rect(std::size_t position) override { return agent::monitor_rect(position); }
};

}  // namespace

std::shared_ptr<DisplaySource> system_display_source() { return std::make_shared<SystemDisplaySource>(); }

nlohmann::json displays_json(const std::vector<DisplayInfo>& displays, DisplaySource& source) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayInfo& display = displays[i];
    uint32_t width = display.width;
    uint32_t height = display.height;
    if (std::optional<RectF> rect = source.monitor_rect(i)) {
      width = clamp_to_u32(rect->width);
      height = clamp_to_u32(rect->height);
    }
    nlohmann::json modes = nlohmann::json::array();
    for (const auto& [mode_width, mode_height] : display.modes) modes.push_back({mode_width, mode_height});
    list.push_back({{"id", display.id}, {"name", display.name}, {"w", width}, {"h", height}, {"modes", modes}});
  }
  return list;
}

nlohmann::json take_display_list(DisplaySource& source) {
  source.rescan_displays();
  return displays_json(source.cached_displays(), source);
}

nlohmann::json capabilities_json(bool rtp_h264) {
  return {
      {"protocol", kProtocolVersion},
      {"rtpH264", rtp_h264},
      {"keyframeRequests", true},
      {"qualityProfiles", {"balanced", "crisp-text", "smooth-motion", "data-saver"}},
      {"resumableFiles", true},
      {"checksummedFileChunks", "sha256"},
      {"connectionHealth", true},
      {"iceRestart", true},
      {"activeMonitorFollow", true},
      {"atomicClipboardPaste", true},
  };
}

nlohmann::json register_message(const AgentConfig& config, nlohmann::json monitors, bool rtp_h264,
                                nlohmann::json net) {
  return {
      {"t", "register"},
      {"role", "agent"},
      {"deviceId", config.device_id},
      {"key", config.key},
      {"name", config.name},
      {"monitors", std::move(monitors)},
      {"version", app_version()},
      {"build", app_build()},
      {"protocol", kProtocolVersion},
      {"features", capabilities_json(rtp_h264)},
      {"os", "windows"},
      {"updateChannel", "native"},
      {"net", std::move(net)},
  };
}

nlohmann::json monitors_message(nlohmann::json monitors) {
  return {{"monitors", std::move(monitors)}, {"t", "monitors"}};
}

}  // namespace kelvo::agent
