#pragma once
// The operations on a monitor's tier range and quality profile: the range
// the controller may use, a viewer's tier choice, a named profile, and the
// controller's fresh start when a monitor gets its first viewer.

#include <cstdint>
#include <functional>
#include <string_view>

#include "agent/capture/monitor_video.h"

namespace kelvo::agent {

// Called when the encoder's pixel cap, not the link, limits the tier:
// (encoder pixel cap, picked tier index). The product logs once per process.
using EncoderCapNotice = std::function<void(uint64_t pixel_cap, uint64_t tier)>;

// Recomputes tier_floor and tier_ceiling from the quality choice, the
// viewer's painting area, the link estimates, the RTP viewers, the encoder
// cap and the profile; keeps `tier` inside them; lowers the bitrate target
// to what the ceiling and the profile allow.
void pick_video_tier(MonitorVideoState& state);
void pick_video_tier(MonitorVideoState& state, const EncoderCapNotice& notice);

// A viewer's tier choice ("low", "medium", "high", "native"; anything else
// is automatic). A changed choice moves the tier at once, lowers the
// bitrate, reopens the frame rate and gives the controller a grace period.
void apply_quality_pick(MonitorVideoState& state, std::string_view choice);

// A named profile; false (nothing changed) for an unknown name.
bool apply_quality_profile(MonitorVideoState& state, std::string_view name, bool auto_adapt);

// The controller's state as at creation, for a monitor's first viewer.
// Totals of the delivery and encode counters restart too; what belongs to
// the forwarders' attachment, the keyframe history, the viewer's area and
// the pipeline's generation and restore epochs is kept.
void reset_controller(MonitorVideoState& state);

}  // namespace kelvo::agent
