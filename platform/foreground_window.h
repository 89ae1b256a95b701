#pragma once
// The window the local user is working in. On X11: the window manager's
// _NET_ACTIVE_WINDOW, minimised when its _NET_WM_STATE holds
// _NET_WM_STATE_HIDDEN, its process from _NET_WM_PID, and the monitor that
// holds the largest part of it. Every call is a fresh blocking query.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/displays.h"

namespace kelvo::platform {

struct WindowRect {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
};

struct ForegroundWindow {
  uint64_t window = 0;  // never 0
  bool minimized = false;
  std::optional<uint32_t> pid;  // none when the window does not name one
  WindowRect rect;              // in root-window (desktop) coordinates
  MonitorHandle monitor = 0;    // 0 when the window lies on no monitor
};

// None when there is no display, no window manager that names an active
// window, or no active window.
std::optional<ForegroundWindow> foreground_window();

// The monitor whose rectangle overlaps `window` most (the first on a tie);
// 0 when it overlaps none.
struct MonitorArea {
  MonitorHandle handle = 0;
  MonitorRect rect;
};
MonitorHandle monitor_holding(const WindowRect& window, const std::vector<MonitorArea>& monitors);

}  // namespace kelvo::platform
