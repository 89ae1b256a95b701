#pragma once
// The health report a session's viewer receives once a second: the video
// pipeline of its monitor, the controller's targets, the network view and
// the viewer's own last report. Building it only reads; the caller
// serialises the tree compactly (keys sorted) and sends it.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/capture/monitor_video.h"
#include "agent/capture/session_stats.h"
#include "agent/capture/video_timings.h"

namespace kelvo::agent {

// transport: "awaiting-answer", "probing-rtp", "rtp" or "sctp" (any other
// text is reported as it is). now_ms is the report's time and the present
// for every age in it.
nlohmann::json build_stats_report(const MonitorVideoState& video, const SessionStats& session,
                                  std::string_view transport, uint64_t seq, uint64_t now_ms,
                                  const VideoTimings& timings = {});

inline nlohmann::json build_stats_report(const MonitorVideo& video, const SessionStats& session,
                                         std::string_view transport, uint64_t seq, uint64_t now_ms) {
  return build_stats_report(*video.state, session, transport, seq, now_ms);
}

// The tier the report shows: `tier` held within
// [tier_floor − tier_floor_relief (not below 0), tier_ceiling], never above 3.
uint64_t reported_tier(uint64_t tier, uint64_t floor, uint64_t relief, uint64_t ceiling);

}  // namespace kelvo::agent
