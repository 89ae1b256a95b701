#pragma once
// The session's data channels: labels, order and options are part of the
// wire contract with the viewer.

#include <string>
#include <string_view>
#include <vector>

#include "agent/base/capabilities.h"
#include "rtc/types.h"

namespace kelvo::agent {

struct PlannedChannel {
  std::string label;
  rtc::DataChannelInit init;
};

// "video", "input" (control), "audio" (audio), "control" for every mode but
// "files"; then "files" when granted, in every mode.
std::vector<PlannedChannel> channel_plan(std::string_view mode, const CapabilitySet& capabilities);

// The capability the mode needs: `files` for "files", `view` otherwise.
bool mode_allowed(std::string_view mode, const CapabilitySet& capabilities);

}  // namespace kelvo::agent
