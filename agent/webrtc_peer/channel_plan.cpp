#include "agent/webrtc_peer/channel_plan.h"

namespace kelvo::agent {

std::vector<PlannedChannel> channel_plan(std::string_view mode, const CapabilitySet& capabilities) {
  std::vector<PlannedChannel> plan;
  if (mode != "files") {
    rtc::DataChannelInit video;
    // Stale frames are worthless: drop what cannot arrive within 200 ms.
    video.ordered = false;
    video.max_packet_life_time = 200;
    plan.push_back({"video", video});
    if (capabilities.control) plan.push_back({"input", {}});
    if (capabilities.audio) plan.push_back({"audio", {}});
    plan.push_back({"control", {}});
  }
  if (capabilities.files) plan.push_back({"files", {}});
  return plan;
}

bool mode_allowed(std::string_view mode, const CapabilitySet& capabilities) {
  return mode == "files" ? capabilities.files : capabilities.view;
}

}  // namespace kelvo::agent
