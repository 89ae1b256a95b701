#pragma once
// A control channel's handler context over a fake channel, with every
// outside service replaced by a recorder.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/input/control_channel.h"
#include "tests/agent/control/fake_channel.h"

namespace kelvo::test {

struct Recorded {
  std::mutex mu;
  std::vector<std::string> bridge;
  std::vector<std::string> receipts;  // "label|line"
  std::vector<std::pair<std::string, agent::ReceiptNote>> notes;
  std::vector<std::string> power;
  std::vector<agent::PrintJob> prints;
  std::vector<agent::IceRestartRequest> restarts;
  std::vector<std::string> clipboard;
  std::vector<agent::PrinterInfo> printers;
  // Printer queries that ran on a thread of the runtime.
  int printer_queries_on_runtime = 0;
  std::vector<agent::DisplayInfo> displays;
  std::optional<agent::ActiveMonitor> foreground;
  std::optional<std::string> version;
  std::optional<std::string> user;

  bool nothing() {
    std::lock_guard lock(mu);
    return bridge.empty() && receipts.empty() && notes.empty() && power.empty() && prints.empty() &&
           restarts.empty() && clipboard.empty();
  }
};

// Displays "d0", "d1", ... with capture ids 10, 11, ...
inline std::vector<agent::DisplayInfo> fake_displays(size_t n) {
  std::vector<agent::DisplayInfo> out;
  for (size_t i = 0; i < n; ++i) {
    agent::DisplayInfo d;
    d.id = "win-monitor:" + std::to_string(i);
    d.name = "Display " + std::to_string(i);
    d.width = 1920;
    d.height = 1080;
    d.capture_id = uint32_t(10 + i);
    d.native_handle = i + 1;
    out.push_back(d);
  }
  return out;
}

inline std::shared_ptr<const agent::ControlHost> recording_host(std::shared_ptr<Recorded> r,
                                                                agent::ControlTimings times = {}) {
  agent::ControlHost h;
  h.bridge_line = [r](std::string_view line) {
    std::lock_guard lock(r->mu);
    r->bridge.emplace_back(line);
  };
  h.receipt_append_text = [r](std::string_view label, std::string_view line) {
    std::lock_guard lock(r->mu);
    r->receipts.push_back(std::string(label) + "|" + std::string(line));
  };
  h.receipt_note = [r](std::string_view label, agent::ReceiptNote note) {
    std::lock_guard lock(r->mu);
    r->notes.emplace_back(label, note);
  };
  h.run_power_action = [r](std::string_view action) {
    std::lock_guard lock(r->mu);
    r->power.emplace_back(action);
  };
  h.list_printers = [r] {
    std::lock_guard lock(r->mu);
    if (process_runtime().get_executor().running_in_this_thread()) ++r->printer_queries_on_runtime;
    return r->printers;
  };
  h.print_received_file = [r](agent::PrintJob job, std::shared_ptr<rtc::DataChannel>) {
    std::lock_guard lock(r->mu);
    r->prints.push_back(std::move(job));
  };
  h.features = [](bool rtp) { return nlohmann::json{{"rtpH264", rtp}, {"video", true}}; };
  h.capability_json = [](const agent::CapabilitySet& c) { return nlohmann::json{{"view", c.view}}; };
  h.displays = [r] {
    std::lock_guard lock(r->mu);
    return r->displays;
  };
  h.foreground_monitor = [r] {
    std::lock_guard lock(r->mu);
    return r->foreground;
  };
  h.restart_ice = [r](agent::IceRestartRequest request) {
    std::lock_guard lock(r->mu);
    r->restarts.push_back(std::move(request));
  };
  h.env = [r](const char* name) -> std::optional<std::string> {
    std::lock_guard lock(r->mu);
    if (std::string_view(name) == "TQ_APP_VERSION") return r->version;
    if (std::string_view(name) == "USER") return r->user;
    return std::nullopt;
  };
  h.queue_clipboard_write = [r](std::string text) {
    std::lock_guard lock(r->mu);
    r->clipboard.push_back(std::move(text));
  };
  h.times = times;
  return std::make_shared<const agent::ControlHost>(agent::make_control_host(std::move(h)));
}

inline agent::CapabilitySet all_capabilities() {
  agent::CapabilitySet c;
  c.view = c.control = c.clipboard = c.files = c.terminal = c.power = c.audio = c.printing = true;
  return c;
}

struct HandlerHarness {
  explicit HandlerHarness(uint64_t monitor, agent::CapabilitySet caps = all_capabilities())
      : recorded(std::make_shared<Recorded>()) {
    recorded->displays = fake_displays(monitor + 2);
    context.session_label = "sess0001";
    context.session_id = "sess0001-full-id";
    context.follow_enabled = std::make_shared<std::atomic<bool>>(false);
    context.restart_guard = std::make_shared<AsyncMutex>();
    context.session_stats = std::make_shared<agent::SessionStats>();
    context.channel = channel.get();
    context.monitor = monitor;
    context.can_view = caps.view;
    context.can_control = caps.control;
    context.can_use_clipboard = caps.clipboard;
    context.can_power = caps.power;
    context.can_print = caps.printing;
    context.host = recording_host(recorded);
    context.executor = process_runtime().get_executor();
  }

  // Handled on the runtime, as the channel does, to its end.
  void handle(const std::string& text, bool is_text = true) {
    rtc::Message m;
    m.bytes.assign(text.begin(), text.end());
    m.is_text = is_text;
    run(handle_on_runtime(context, std::move(m)));
  }
  static awaitable<void> handle_on_runtime(const agent::ControlChannelContext& context, rtc::Message m) {
    auto task = agent::control_message_handler(context, m);
    co_await std::move(task);
  }

  FakeChannel channel;
  std::shared_ptr<Recorded> recorded;
  agent::ControlChannelContext context;
};

}  // namespace kelvo::test
