#pragma once
// Per-Monitor-V2 DPI awareness, which input mapping across monitors relies
// on. The entry asks for it and then verifies it; a fake stands in for tests.

#include <memory>

#include "common/result.h"

namespace kelvo::platform {

class DpiAwareness {
 public:
  virtual ~DpiAwareness() = default;
  // Asks the system for Per-Monitor-V2 awareness for the whole process; the
  // error carries the system's text.
  virtual Result<void> set_per_monitor_v2() = 0;
  // Whether the calling thread runs with Per-Monitor-V2 awareness now.
  virtual bool is_per_monitor_v2() const = 0;
};

// The platform's implementation. On X11 coordinates are physical pixels, so
// the process is always aware.
std::unique_ptr<DpiAwareness> create_dpi_awareness();

// Sets and then verifies awareness. Verification decides: a failed set on an
// already-aware process is dropped. Otherwise the error is "Windows
// Per-Monitor-V2 DPI awareness is required for safe multi-monitor input ({})"
// with the set error's text, or "reported success but verification
// disagreed".
Result<void> require_per_monitor_v2(DpiAwareness& dpi);

}  // namespace kelvo::platform
