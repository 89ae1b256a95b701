#include "agent/input/control_host.h"

#include "common/blocking.h"
#include "common/env.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/foreground_window.h"

namespace kelvo::agent {

std::optional<ActiveMonitor> foreground_monitor_index(const std::vector<DisplayInfo>& displays) {
  auto fg = platform::foreground_window();
  if (!fg || fg->minimized || fg->monitor == 0) return std::nullopt;
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].native_handle == fg->monitor) return ActiveMonitor{displays[i].id, i};
  }
  return std::nullopt;
}

std::optional<ActiveMonitor> foreground_monitor_index() { return foreground_monitor_index(cached_displays()); }

ControlHost make_control_host(ControlHost host) {
  if (!host.bridge_line) host.bridge_line = [](std::string_view line) { log::write_stdout_line(line); };
  if (!host.receipt_append_text) host.receipt_append_text = [](std::string_view, std::string_view) {};
  if (!host.receipt_note) host.receipt_note = [](std::string_view, ReceiptNote) {};
  if (!host.run_power_action) {
    host.run_power_action = [](std::string_view action) {
      LOG_INFO("tq_agent::webrtc_peer", "power action '{}' is not available in this build", action.substr(0, 64));
    };
  }
  if (!host.list_printers) host.list_printers = [] { return std::vector<PrinterInfo>{}; };
  if (!host.print_received_file) {
    host.print_received_file = [](PrintJob, std::shared_ptr<rtc::DataChannel> channel) {
      if (!channel) return;
      (void)channel->send_text(
          to_wire(nlohmann::json{{"t", "print-result"}, {"ok", false}, {"error", kPrintingUnavailable}}));
    };
  }
  if (!host.features) host.features = [](bool) { return nlohmann::json::object(); };
  if (!host.capability_json) host.capability_json = [](const CapabilitySet&) { return nlohmann::json::object(); };
  if (!host.displays) host.displays = [] { return cached_displays(); };
  if (!host.foreground_monitor) host.foreground_monitor = [] { return foreground_monitor_index(); };
  if (!host.env) host.env = [](const char* name) { return env_var(name); };
  if (!host.clipboard_hub) host.clipboard_hub = []() -> ClipboardHub& { return init_clipboard_hub(); };
  if (!host.queue_clipboard_write) {
    host.queue_clipboard_write = [hub = host.clipboard_hub](std::string text) {
      hub().queue_clipboard_write(std::move(text));
    };
  }
  return host;
}

}  // namespace kelvo::agent
