#pragma once
// What one bridge line of the mayday child does to the Quick Support record.
// Runs with the state lock held by the caller; no I/O, no other lock.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/quick_support/quick_support_state.h"

namespace kelvo::app {

struct BridgeContext {
  // The service base URL that join URLs must begin with (no trailing "/").
  std::string base_url;
  // Unix milliseconds.
  std::function<std::uint64_t()> now_ms;
};

// Applies one line; true only for the line "TQ_MAYDAY_REVOKED" exactly.
// Lines that do not begin with a MAYDAY tag change nothing.
bool run_mayday_bridge(QuickSupportState& s, std::string_view line, const BridgeContext& context);

}  // namespace kelvo::app
