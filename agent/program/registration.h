#pragma once
// The register and monitors messages of the signaling connection and the two
// JSON builders they share: the display entries and the features object
// (which the control channel's hello and MAYDAY's registration reuse).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/capture/display_inventory.h"
#include "agent/base/config.h"

namespace kelvo::agent {

// The display inventory as the online loop and admission read it: the capture
// layer's process-wide inventory in the agent, a fake in tests. Calls may block.
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // Re-reads the system's monitors; the cached inventory follows when they changed.
  virtual void rescan_displays() = 0;
  // A copy of the cached inventory, in inventory order.
  virtual std::vector<DisplayInfo> cached_displays() = 0;
  // The rectangle of the display at that position of the inventory, or
  // nothing (past the end, no monitor, query failed, empty rectangle).
  virtual std::optional<RectF> monitor_rect(std::size_t position) = 0;
};

// The capture layer's inventory of this machine's displays.
std::shared_ptr<DisplaySource> system_display_source();

// One entry per display, in order: {"h","id","modes","name","w"}. "w" and "h"
// come from the monitor's current rectangle (clamped to 0..2^32-1), else
// from the record.
nlohmann::json displays_json(const std::vector<DisplayInfo>& displays, DisplaySource& source);

// rescan_displays, cached_displays and displays_json, in that order.
nlohmann::json take_display_list(DisplaySource& source);

// The features object, built anew for every message.
nlohmann::json capabilities_json(bool rtp_h264);

inline constexpr int kProtocolVersion = 4;

// {"t":"register", ...} for this computer. `monitors` is the display list
// taken for this connection, `net` the LAN identity.
nlohmann::json register_message(const AgentConfig& config, nlohmann::json monitors, bool rtp_h264,
                                nlohmann::json net);

// {"monitors":[...],"t":"monitors"}, always the whole list.
nlohmann::json monitors_message(nlohmann::json monitors);

}  // namespace kelvo::agent
