#pragma once
// The remote operations "kill" and "exec". Both run inside the idempotency
// store (the dispatcher wraps them); these are the bodies.

#include <nlohmann/json.hpp>

#include <string>

#include "agent/fleet/effect_limits.h"

namespace kelvo::agent::fleet {

// {"ok": true} when the process was signalled (SIGKILL), {"ok": false} when
// not (no such process, not ours, pid 0, out of range or the agent itself);
// {"error":"no pid"} without a pid.
nlohmann::json fleet_op_kill(const nlohmann::json& args);

// Runs `cmd` through /bin/sh -c with stdin /dev/null, both outputs captured
// up to the cap, and the whole process group killed at the time limit:
// {"code","stderr","stdout"}. A signal-ended command reports 128 + signal.
nlohmann::json fleet_op_exec(const nlohmann::json& args, const EffectLimits& limits = {});

// The text of one captured stream: invalid UTF-8 as U+FFFD, and the
// "\n…(truncated)" marker when it was cut.
std::string lossy_output_text(std::string_view bytes, bool truncated);

}  // namespace kelvo::agent::fleet
