#pragma once
// The process-wide display inventory: one scan of the monitors that capture
// can target, the cached list every other part reads, and the cheap
// display-set signature that decides when a re-scan is due.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/displays.h"
#include "platform/screen_grab.h"

namespace kelvo::agent {

using platform::MonitorHandle;

struct DisplayInfo {
  std::string id;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<std::pair<uint32_t, uint32_t>> modes;  // always empty here
  MonitorHandle native_handle = 0;
  uint32_t capture_id = 0;

  bool operator==(const DisplayInfo&) const = default;
};

struct DisplayScan {
  std::vector<DisplayInfo> displays;
  bool capture_supported = false;
};

enum class RescanOutcome { Unchanged, Retry, Changed };

struct RectF {
  double x = 0, y = 0, width = 0, height = 0;
};

struct DisplayTimings {
  // No re-scan while a capture runs or this soon after one ended.
  std::chrono::milliseconds capture_grace{2000};
};

class DisplayInventory {
 public:
  DisplayInventory(platform::ScreenCaptureLayer& layer, platform::DisplayConfig& config, DisplayTimings timings = {});

  DisplayScan scan();
  std::vector<DisplayInfo> cached();
  void init();
  RescanOutcome rescan();
  std::vector<MonitorHandle> signature();
  std::optional<RectF> monitor_rect(size_t index);
  std::optional<RectF> virtual_desktop_rect();

  // Capture runs report here so a re-scan never races a live capture.
  void capture_started() { live_captures_.fetch_add(1); }
  void capture_ended();
  uint64_t live_captures() const { return live_captures_.load(); }

  platform::ScreenCaptureLayer& layer() { return layer_; }

 private:
  platform::ScreenCaptureLayer& layer_;
  platform::DisplayConfig& config_;
  DisplayTimings timings_;
  // Each item has its own lock; no two are ever held at once.
  std::mutex cache_mu_, baseline_mu_, pending_mu_, end_mu_;
  std::optional<std::vector<DisplayInfo>> cache_;
  std::optional<std::vector<MonitorHandle>> baseline_;
  std::optional<std::vector<MonitorHandle>> pending_;
  std::optional<std::chrono::steady_clock::time_point> last_capture_end_;
  std::atomic<uint64_t> live_captures_{0};
};

// The inventory of this machine's displays.
DisplayInventory& display_inventory_state();

DisplayScan display_inventory();
std::vector<DisplayInfo> cached_displays();
void init_display_inventory();
RescanOutcome rescan_displays();
std::vector<MonitorHandle> display_set_signature();
std::optional<RectF> monitor_rect(size_t index);
std::optional<RectF> virtual_desktop_rect();

// Asks the agent's own `setres` command for a display mode; true only when
// it exits with 0.
bool set_display_resolution(uint64_t display, uint32_t width, uint32_t height);
// The same with an explicit program (tests).
bool set_display_resolution_with(const std::filesystem::path& program, uint64_t display, uint32_t width,
                                 uint32_t height);

}  // namespace kelvo::agent
