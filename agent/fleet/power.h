#pragma once
// Power actions and update requests. "power" and "update" from the service
// run through the idempotency store; run_power_action is also called for
// lock-on-disconnect and the control channel's "power".

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/session_table.h"

namespace kelvo::agent {

// The program and arguments of an action ("lock", "logout", "restart",
// "shutdown"); none for any other text.
std::optional<std::vector<std::string>> power_action_command(std::string_view action);

// Starts the action's program (found on PATH) and lets it run; it is reaped
// in the background. Logs "power action: {}", and a warning when the action
// is unknown or the program does not start.
void run_power_action(std::string_view action);

// A receipt line "Used {} on this computer." in each live session, then
// run_power_action, once per request.
nlohmann::json power_side_effect(const nlohmann::json& request, const SessionTable& sessions,
                                 const std::string& action);
// Writes TQ_UPDATE_NOW on standard output once per request.
nlohmann::json update_side_effect(const nlohmann::json& request);

}  // namespace kelvo::agent
