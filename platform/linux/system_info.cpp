#include "platform/system_info.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

namespace kelvo::platform {
namespace fs = std::filesystem;
namespace {

// The first line of a small text file, without its line end.
std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string trim(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The value of an os-release line: shell-style quotes removed.
std::string os_release_value(std::string value) {
  value = trim(std::move(value));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
      if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return value;
}

}  // namespace

std::string os_pretty_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) return os_release_value(line.substr(12));
    }
    return {};
  }
  return {};
}

std::uint64_t uptime_secs() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::optional<DiskSpace> disk_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

std::optional<BatteryStatus> battery_status(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> supplies;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) supplies.push_back(it->path());
  std::sort(supplies.begin(), supplies.end());
  std::optional<BatteryStatus> battery;
  bool mains_known = false, mains_online = false;
  std::string battery_state;
  for (const auto& supply : supplies) {
    auto type = first_line(supply / "type");
    if (!type) continue;
    if (*type == "Mains") {
      mains_known = true;
      if (auto online = first_line(supply / "online"); online && trim(*online) == "1") mains_online = true;
    } else if (*type == "Battery" && !battery) {
      if (auto present = first_line(supply / "present"); present && trim(*present) == "0") continue;
      auto capacity = first_line(supply / "capacity");
      auto percent = capacity ? parse_u64(trim(*capacity)) : std::nullopt;
      if (!percent || *percent > 100) continue;
      battery = BatteryStatus{static_cast<std::uint32_t>(*percent), false};
      battery_state = trim(first_line(supply / "status").value_or(""));
    }
  }
  if (!battery) return std::nullopt;
  // Without a mains supply to ask, a battery that charges or is full is on mains.
  battery->on_mains = mains_known ? mains_online : (battery_state == "Charging" || battery_state == "Full");
  return battery;
}

std::optional<fs::path> process_image_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_u64(entry->d_name);
    if (!pid || std::to_string(*pid) != entry->d_name) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    if (!status) continue;  // gone in the meantime
    ProcessEntry process;
    process.pid = *pid;
    std::string line;
    bool named = false;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        process.name = trim(line.substr(5));
        named = true;
      } else if (line.rfind("VmRSS:", 0) == 0) {
        std::istringstream fields(line.substr(6));
        std::uint64_t kib = 0;
        if (fields >> kib) process.resident_kib = kib;
      }
    }
    if (named) out.push_back(std::move(process));
  }
  ::closedir(dir);
  return out;
}

}  // namespace kelvo::platform
