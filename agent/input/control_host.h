#pragma once
// What the control channel uses from outside remote input and control: the
// UI bridge, the session receipt, power and printing, the agent's feature
// list, the display inventory, the foreground-window query and the ICE
// restart. One struct of calls, so tests can watch every effect; an empty
// member means the real one (make_control_host fills them).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capture/display_inventory.h"
#include "agent/base/capabilities.h"
#include "agent/base/receipt_note.h"
#include "agent/fleet/printing.h"
#include "agent/input/clipboard_hub.h"
#include "agent/input/control_timings.h"
#include "agent/webrtc_peer/peer_events.h"
#include "rtc/data_channel.h"

namespace kelvo::agent {

struct PrintJob {
  std::string path;
  std::string printer;
  std::string session_label;
  uint32_t copies = 1;
  bool cleanup = false;
};

// The monitor that holds the foreground window: its display id and its
// position in the inventory.
struct ActiveMonitor {
  std::string display_id;
  uint64_t position = 0;
  bool operator==(const ActiveMonitor&) const = default;
};

struct ControlHost {
  // One whole line on standard output (the line end is added).
  std::function<void(std::string_view line)> bridge_line;
  // Adds a line to the session's receipt entry; nothing without one.
  std::function<void(std::string_view session_label, std::string_view line)> receipt_append_text;
  // Tells the session's receipt what it did (its clipboard copied either way).
  std::function<void(std::string_view session_label, ReceiptNote note)> receipt_note;
  std::function<void(std::string_view action)> run_power_action;
  // Blocking; an empty list when the query fails.
  std::function<std::vector<PrinterInfo>()> list_printers;
  // Runs on the blocking pool and answers "print-result" on the channel.
  std::function<void(PrintJob job, std::shared_ptr<rtc::DataChannel> channel)> print_received_file;
  // The agent's features object with "rtpH264" set to the argument.
  std::function<nlohmann::json(bool rtp_h264)> features;
  // The session's capabilities as JSON.
  std::function<nlohmann::json(const CapabilitySet&)> capability_json;
  // The display inventory (cached_displays), in order.
  std::function<std::vector<DisplayInfo>()> displays;
  // Blocking: the monitor holding the foreground window, if any.
  std::function<std::optional<ActiveMonitor>()> foreground_monitor;
  // The process's clipboard hub (created on first use).
  std::function<ClipboardHub&()> clipboard_hub;
  // Hands a viewer's text to the clipboard writer (never blocks).
  std::function<void(std::string text)> queue_clipboard_write;
  // Starts one ICE restart as a detached task (empty: restart_ice on the
  // channel's executor).
  std::function<void(IceRestartRequest request)> restart_ice;
  // An environment variable as valid Unicode text, or none.
  std::function<std::optional<std::string>(const char* name)> env;
  ControlTimings times;
};

// What this build answers while printing and receipts live elsewhere: no
// receipt lines, no printers, and every print refused with
// {"t":"print-result","ok":false,"error":"printing is not available in this build"}.
inline constexpr std::string_view kPrintingUnavailable = "printing is not available in this build";

// `host` with every empty member but restart_ice set to the real one. The
// agent core gives run_power_action, features and capability_json; without
// them a power action is only logged and the two objects are empty.
ControlHost make_control_host(ControlHost host);

// The real foreground query: the foreground window's monitor, none when
// there is no foreground window, it is minimised, it lies on no monitor, or
// no display of `displays` is that monitor.
std::optional<ActiveMonitor> foreground_monitor_index(const std::vector<DisplayInfo>& displays);
std::optional<ActiveMonitor> foreground_monitor_index();

}  // namespace kelvo::agent
