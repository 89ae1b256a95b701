// "ps", "stats", "printers" and "peek": the computer's processes, state and
// printers. None fails: what cannot be read becomes an empty list, an empty
// text, 0 or null.

#include "agent/base/config.h"
#include "agent/fleet/ops.h"
#include "agent/fleet/printing.h"
#include "agent/files/files_helpers.h"
#include "common/env.h"
#include "platform/foreground_window.h"
#include "platform/system_info.h"

namespace kelvo::agent::fleet {
namespace {

// The memory column as people know it from process lists: "12,345 K".
std::string memory_text(std::uint64_t kib) {
  std::string digits = std::to_string(kib);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped + " K";
}

// The program the user is working in: the active window's process, its
// program file's name without the extension.
std::string front_app() {
  auto window = platform::foreground_window();
  if (!window || !window->pid || *window->pid == 0) return {};
  auto image = platform::process_image_path(static_cast<pid_t>(*window->pid));
  if (!image || !image->has_filename()) return {};
  return path_text(image->stem());
}

}  // namespace

nlohmann::json fleet_op_ps(const nlohmann::json&) {
  nlohmann::json procs = nlohmann::json::array();
  for (const auto& process : platform::list_processes()) {
    procs.push_back({{"cpu", nullptr},
                     {"mem", memory_text(process.resident_kib)},
                     {"name", utf8_lossy(process.name)},
                     {"pid", process.pid}});
  }
  return {{"procs", std::move(procs)}};
}

nlohmann::json fleet_op_stats(const nlohmann::json&) {
  std::string os = platform::os_pretty_name();
  if (os.empty()) os = "Linux";
  auto config = load_agent_config();
  auto disk = platform::disk_space(search_home()).value_or(platform::DiskSpace{});
  nlohmann::json battery = nullptr;
  if (auto status = platform::battery_status()) {
    battery = {{"charging", status->on_mains}, {"percent", status->percent}};
  }
  return {{"battery", std::move(battery)},
          {"disk", {{"freeBytes", disk.free_bytes}, {"totalBytes", disk.total_bytes}}},
          {"frontApp", front_app()},
          {"host", config ? utf8_lossy(config->name) : std::string()},
          {"idleSecs", platform::user_idle_ms().value_or(0) / 1000},
          {"os", utf8_lossy(os)},
          {"uptimeSecs", platform::uptime_secs()}};
}

nlohmann::json fleet_op_printers(const nlohmann::json&, const FleetLimits& limits) {
  return {{"printers", printers_json(list_printers(limits.child_time))}};
}

nlohmann::json fleet_op_peek(const nlohmann::json&) {
  return {{"error", "peek isn't supported on this platform yet"}};
}

}  // namespace kelvo::agent::fleet
