#pragma once
// What the computer reports about itself for the remote "stats" and "ps"
// operations. Each query is fresh and never fails: what cannot be read comes
// back empty.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::platform {

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release); empty when absent.
std::string os_pretty_name();

// Seconds since boot, suspended time included.
std::uint64_t uptime_secs();

struct DiskSpace {
  std::uint64_t free_bytes = 0;   // available to this user
  std::uint64_t total_bytes = 0;  // the volume's size
};
// The volume holding `path`; nullopt when it cannot be queried.
std::optional<DiskSpace> disk_space(const std::filesystem::path& path);

struct BatteryStatus {
  std::uint32_t percent = 0;  // 0..100
  bool on_mains = false;
};
// The first battery of /sys/class/power_supply; nullopt without one.
std::optional<BatteryStatus> battery_status(const std::filesystem::path& root = "/sys/class/power_supply");

// Milliseconds since the user's last input (the X server's screen-saver idle
// time); nullopt without a display or the extension.
std::optional<std::uint64_t> user_idle_ms();

// The program file of a running process (/proc/PID/exe); nullopt when it
// cannot be read.
std::optional<std::filesystem::path> process_image_path(pid_t pid);

struct ProcessEntry {
  std::uint64_t pid = 0;
  std::string name;               // the process's command name
  std::uint64_t resident_kib = 0;  // resident memory
};
// The running processes in /proc's order.
std::vector<ProcessEntry> list_processes();

}  // namespace kelvo::platform
