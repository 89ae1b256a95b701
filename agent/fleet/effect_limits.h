#pragma once
// Limits and time constants of the operations that change the computer;
// tests shorten them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kelvo::agent::fleet {

struct EffectLimits {
  // "exec"
  std::uint64_t exec_default_secs = 20;
  std::uint64_t exec_max_secs = 120;
  std::size_t exec_output_cap = 262144;
  // "open": links, "write"/"print": decoded content, "clip": text.
  std::size_t link_max_bytes = 2000;
  std::uint64_t direct_transfer_bytes = 12582912;
  std::size_t clip_max_bytes = 262144;
  // Printing: spool files older than this go; lp is waited for this long.
  std::chrono::seconds spool_age{3600};
  std::chrono::milliseconds print_wait{30000};
  // The opener (xdg-open) is waited for this long.
  std::chrono::milliseconds open_wait{30000};
};

}  // namespace kelvo::agent::fleet
