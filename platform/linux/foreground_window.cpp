#include "platform/foreground_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "platform/linux/x11_connection.h"

namespace kelvo::platform {
namespace {

// Up to `max_items` 32-bit items of a window property (as longs, Xlib's
// format-32 convention); empty when it is missing or of another type.
std::vector<unsigned long> property_items(Display* d, Window w, const char* name, Atom type, long max_items) {
  std::vector<unsigned long> items;
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return items;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, max_items, False, type, &actual, &format, &count, &after, &data) != Success)
    return items;
  if (data && actual == type && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data) XFree(data);
  return items;
}

int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0)); }

}  // namespace

MonitorHandle monitor_holding(const WindowRect& window, const std::vector<MonitorArea>& monitors) {
  MonitorHandle best = 0;
  int64_t best_area = 0;
  for (const MonitorArea& m : monitors) {
    const int64_t area = overlap(window.left, window.right, m.rect.left, m.rect.right) *
                         overlap(window.top, window.bottom, m.rect.top, m.rect.bottom);
    if (area > best_area) {
      best_area = area;
      best = m.handle;
    }
  }
  return best;
}

std::optional<ForegroundWindow> foreground_window() {
  auto conn = x11::Connection::open();
  if (!conn) return std::nullopt;
  Display* d = conn->get();
  const Window root = conn->root();

  auto active = property_items(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  if (active.empty() || active[0] == None) return std::nullopt;
  const Window w = active[0];

  ForegroundWindow out;
  out.window = w;

  XWindowAttributes attrs{};
  // The window may have gone between the two requests.
  if (!XGetWindowAttributes(d, w, &attrs) || conn->sync_had_error()) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
  if (conn->sync_had_error()) return std::nullopt;
  out.rect = WindowRect{x, y, int64_t{x} + attrs.width, int64_t{y} + attrs.height};

  Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", True);
  if (hidden != None) {
    for (unsigned long atom : property_items(d, w, "_NET_WM_STATE", XA_ATOM, 64)) {
      if (atom == hidden) out.minimized = true;
    }
  }
  // An unmapped (iconified) window counts as minimised too.
  if (attrs.map_state != IsViewable) out.minimized = true;

  auto pid = property_items(d, w, "_NET_WM_PID", XA_CARDINAL, 1);
  if (!pid.empty() && pid[0] != 0 && pid[0] <= 0x7fffffffUL) out.pid = static_cast<uint32_t>(pid[0]);

  std::vector<MonitorArea> areas;
  for (const x11::Monitor& m : x11::list_monitors(*conn)) {
    areas.push_back({m.handle, MonitorRect{m.x, m.y, int64_t{m.x} + m.width, int64_t{m.y} + m.height}});
  }
  out.monitor = monitor_holding(out.rect, areas);
  if (conn->lost()) return std::nullopt;
  return out;
}

}  // namespace kelvo::platform
