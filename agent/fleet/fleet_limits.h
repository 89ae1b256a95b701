#pragma once
// Every limit and time constant of the remote operations and the idempotency
// store in one place; tests shorten them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kelvo::agent::fleet {

struct FleetLimits {
  // "ls"
  std::size_t list_items = 2000;
  // "read"
  std::uint64_t range_read_bytes = 4194304;
  std::uint64_t whole_read_bytes = 20971520;
  // "search"
  std::uint64_t search_hits_default = 40;
  std::uint64_t search_hits_max = 100;
  std::chrono::milliseconds search_time{6000};
  std::uint64_t search_entries = 200000;
  // Child processes of the read-only operations (lpstat) are killed here.
  std::chrono::milliseconds child_time{30000};
};

struct ReceiptLimits {
  std::size_t keep_files = 1024;
  std::chrono::seconds max_age{1209600};  // 14 days
  std::size_t key_max_bytes = 160;
  std::size_t namespace_max_bytes = 256;
};

}  // namespace kelvo::agent::fleet
