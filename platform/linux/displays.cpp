#include "platform/displays.h"

#include <fmt/format.h>

#include "platform/linux/x11_connection.h"

namespace kelvo::platform {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A short digest of the EDID: the same port with another monitor behind it
// is another display.
std::string edid_digest(const std::vector<uint8_t>& edid) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : edid) h = (h ^ b) * 0x100000001b3ULL;
  return fmt::format("{:016x}", h);
}

class X11DisplayConfig final : public DisplayConfig {
 public:
  std::optional<std::string> device_path(std::string_view monitor_name) override {
    auto conn = x11::Connection::open();
    if (!conn) return std::nullopt;
    for (const x11::Monitor& m : x11::list_monitors(*conn)) {
      if (!equal_ignoring_ascii_case(m.name, monitor_name)) continue;
      if (m.outputs.empty()) return "randr-monitor:" + m.name;
      std::string path = "randr:" + m.outputs.front();
      std::vector<uint8_t> edid = x11::output_edid(*conn, m.first_output);
      if (!edid.empty()) path += "/edid-" + edid_digest(edid);
      return path;
    }
    return std::nullopt;
  }

  std::optional<MonitorRect> monitor_bounds(MonitorHandle handle) override {
    if (handle == 0) return std::nullopt;
    auto conn = x11::Connection::open();
    if (!conn) return std::nullopt;
    for (const x11::Monitor& m : x11::list_monitors(*conn)) {
      if (m.handle == handle) return MonitorRect{m.x, m.y, int64_t{m.x} + m.width, int64_t{m.y} + m.height};
    }
    return std::nullopt;
  }

  std::vector<MonitorHandle> monitor_handles() override {
    std::vector<MonitorHandle> out;
    auto conn = x11::Connection::open();
    if (!conn) return out;
    for (const x11::Monitor& m : x11::list_monitors(*conn)) out.push_back(m.handle);
    return out;
  }

  std::optional<MonitorRect> virtual_screen() override {
    auto conn = x11::Connection::open();
    if (!conn) return std::nullopt;
    auto size = x11::root_size(*conn);
    if (!size) return std::nullopt;
    return MonitorRect{0, 0, size->width, size->height};
  }
};

}  // namespace

DisplayConfig& display_config() {
  static X11DisplayConfig config;
  return config;
}

}  // namespace kelvo::platform
