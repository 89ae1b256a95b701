#pragma once
// The monitors of the desktop, as the display inventory needs them: the
// capture layer's targets (screen_grab.h) plus the queries below. On Linux
// these are X11 RandR 1.5 monitors; a monitor's handle stays the same while
// that monitor exists and is new when it is re-created.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::platform {

// A monitor handle; 0 means none.
using MonitorHandle = uint64_t;

struct MonitorRect {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
};

class DisplayConfig {
 public:
  virtual ~DisplayConfig() = default;
  // The stable device path of the monitor with this name (ASCII letter case
  // ignored), or none. On X11: "randr:" + output name (+ "/edid-" + digest
  // when the output has an EDID), or "randr-monitor:" + monitor name for a
  // monitor without an output.
  virtual std::optional<std::string> device_path(std::string_view monitor_name) = 0;
  // The monitor's rectangle now; none when it is gone or the query fails.
  virtual std::optional<MonitorRect> monitor_bounds(MonitorHandle handle) = 0;
  // Every monitor of the desktop, in enumeration order; empty on failure.
  virtual std::vector<MonitorHandle> monitor_handles() = 0;
  // The whole desktop; none when it cannot be read.
  virtual std::optional<MonitorRect> virtual_screen() = 0;
};

// The process-wide implementation for this machine (X11 on Linux; without a
// reachable display every query answers "nothing").
DisplayConfig& display_config();

}  // namespace kelvo::platform
