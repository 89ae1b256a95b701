#pragma once
// The remote operation dispatcher: one operation name and one argument value
// in, one JSON value out. Used by the agent core's "rpc" task (on the
// blocking pool) and by the `fleet` command.

#include <nlohmann/json.hpp>

#include <string>

namespace kelvo::agent {

// Runs the operation named exactly `op` on the calling thread (it may block)
// and returns its value unchanged; {"error":"unknown op '{op}'"} for a name
// that is not an operation. Never fails and keeps no state.
nlohmann::json fleet_rpc_dispatch(const std::string& op, const nlohmann::json& args);

}  // namespace kelvo::agent
