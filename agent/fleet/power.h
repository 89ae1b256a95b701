#pragma once
// Power actions and update requests. "power" and "update" from the service
// run through the idempotency store; run_power_action is also called for
// lock-on-disconnect and the control channel's "power".

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/session_table.h"

namespace kelvo::agent {

// The program and arguments of an action ("lock", "logout", "restart",
// "shutdown"); none for any other text. "lock" and "logout" still need the
// session's id at the end.
std::optional<std::vector<std::string>> power_action_command(std::string_view action);

struct PowerTimings {
  // Each loginctl question while the desktop session is looked up.
  std::chrono::milliseconds session_lookup{10000};
  // The action's program is stopped after this long.
  std::chrono::milliseconds program_wait{120000};
};

// Blocking: names the session for "lock" and "logout", runs the program to
// its end and logs a warning when it cannot run or fails (with its exit
// status and the first line of its error output).
void carry_out_power_action(std::string_view action, const PowerTimings& timings = {});

// Logs "power action: {}" and carries the action out in the background
// without waiting for it: the session is named and the program started on
// the blocking pool, and one waiter thread waits for the programs of every
// action. At most one action of each kind is in flight; a repeat while it is
// runs nothing (its first repeat is logged). An unknown action is logged as
// a warning here.
void run_power_action(std::string_view action);

// Kinds of action in flight now (claimed and not yet ended).
std::size_t power_actions_in_flight();

// A receipt line "Used {} on this computer." in each live session, then
// run_power_action, once per request.
nlohmann::json power_side_effect(const nlohmann::json& request, const SessionTable& sessions,
                                 const std::string& action);
// Writes TQ_UPDATE_NOW on standard output once per request.
nlohmann::json update_side_effect(const nlohmann::json& request);

}  // namespace kelvo::agent
