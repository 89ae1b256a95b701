#pragma once
// Every time constant of the control channel's senders and of the clipboard
// sync, with the values the product runs; tests shorten them.

#include <chrono>

namespace kelvo::agent {

struct ControlTimings {
  // Capture-state sender: a pass after each check, and the wait while the
  // channel is not open yet (or a send must be retried).
  std::chrono::milliseconds capstate_interval{750};
  std::chrono::milliseconds capstate_not_open{100};
  // Health report.
  std::chrono::milliseconds health_interval{1000};
  // Active-monitor follow: pass interval and how long a new monitor must
  // hold before it is reported.
  std::chrono::milliseconds follow_interval{150};
  std::chrono::milliseconds follow_settle{350};
};

struct ClipboardTimings {
  // The monitor's poll of the local clipboard.
  std::chrono::milliseconds poll_interval{1000};
  // Between attempts of a checked write.
  std::chrono::milliseconds verify_retry{8};
};

}  // namespace kelvo::agent
