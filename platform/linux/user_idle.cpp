// The user's idle time from the X server's screen-saver extension.

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/linux/x11_connection.h"
#include "platform/system_info.h"

namespace kelvo::platform {

std::optional<std::uint64_t> user_idle_ms() {
  auto connection = x11::Connection::open();
  if (!connection) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(connection->get(), &event_base, &error_base)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<std::uint64_t> idle;
  if (XScreenSaverQueryInfo(connection->get(), connection->root(), info) && !connection->sync_had_error()) {
    idle = info->idle;
  }
  XFree(info);
  return idle;
}

}  // namespace kelvo::platform
