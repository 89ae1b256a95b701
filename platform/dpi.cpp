#include "platform/dpi.h"

namespace kelvo::platform {

Result<void> require_per_monitor_v2(DpiAwareness& dpi) {
  Result<void> set = dpi.set_per_monitor_v2();
  if (dpi.is_per_monitor_v2()) return success();
  return make_error("Windows Per-Monitor-V2 DPI awareness is required for safe multi-monitor input ({})",
                    set ? std::string("reported success but verification disagreed") : set.error().message());
}

}  // namespace kelvo::platform
