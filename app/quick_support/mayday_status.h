#pragma once
// The Quick Support status object that the page draws from.

#include <nlohmann/json.hpp>

#include "app/quick_support/quick_support_state.h"

namespace kelvo::app {

// From a copy of the record taken under its lock.
nlohmann::json mayday_status_json(const QuickSupportState& copy);
// {"ok": true, "status": the status object}
nlohmann::json mayday_status_reply(const QuickSupportState& copy);

}  // namespace kelvo::app
