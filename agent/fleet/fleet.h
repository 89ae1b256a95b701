#pragma once
// The remote operation dispatcher: one operation name and one argument value
// in, one JSON value out. Used by the agent core's "rpc" task (on the
// blocking pool) and by the `fleet` command.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "agent/fleet/fleet_limits.h"

namespace kelvo::agent {

// Runs the operation named exactly `op` on the calling thread (it may block)
// and returns its value unchanged; {"error":"unknown op '{op}'"} for a name
// that is not an operation. Never fails and keeps no state.
nlohmann::json fleet_rpc_dispatch(const std::string& op, const nlohmann::json& args);

// The most bytes a request's work and reply may hold in memory, from the
// request alone (no file is looked at): the base64 reply of "read" at its
// limit, and for "write" and "print" the content sent with its decoded copy.
// 0 for the operations whose replies are small.
std::uint64_t fleet_reply_bytes(const std::string& op, const nlohmann::json& args,
                                const fleet::FleetLimits& limits = {});

}  // namespace kelvo::agent
