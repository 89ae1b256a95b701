// The diagnostic commands: displays, selftest, mfprobe, netcheck.

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "agent/capture/diagnostics.h"
#include "agent/capture/display_inventory.h"
#include "agent/base/commands.h"
#include "agent/program/netcheck.h"
#include "platform/screen_grab.h"

namespace kelvo::agent {

void print_displays() {
  const auto displays = cached_displays();
  if (displays.empty()) {
    // An empty list alone would look like a computer without monitors.
    platform::ScreenCaptureLayer& layer = platform::screen_capture_layer();
    if (!layer.supported()) {
      const std::string reason = "no displays: " + layer.unsupported_reason() + "\n";
      std::fwrite(reason.data(), 1, reason.size(), stderr);
    }
  }
  std::string out;
  for (size_t i = 0; i < displays.size(); ++i) {
    const DisplayInfo& d = displays[i];
    uint64_t width = d.width, height = d.height;
    if (auto rect = monitor_rect(i)) {
      width = static_cast<uint64_t>(std::llround(std::max(0.0, rect->width)));
      height = static_cast<uint64_t>(std::llround(std::max(0.0, rect->height)));
    }
    std::string modes;
    for (const auto& [w, h] : d.modes) modes += fmt::format("{}{}x{}", modes.empty() ? "" : ", ", w, h);
    out += fmt::format("[{}] {} (id {}) current {}x{}\n    modes: {}\n", i, d.name, d.capture_id, width, height, modes);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

awaitable<Result<void>> command_selftest() { co_return run_selftest(); }

int command_mfprobe(std::optional<std::pair<uint32_t, uint32_t>> size) { return mf_probe_command(size); }

int command_netcheck() { return run_netcheck(); }

}  // namespace kelvo::agent
