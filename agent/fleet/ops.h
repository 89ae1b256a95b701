#pragma once
// The read-only remote operations. Each takes the request's argument value
// (see fleet_args.h for how arguments are read) and returns one JSON object,
// an error being {"error": text}. None touches the idempotency store.

#include <nlohmann/json.hpp>

#include <filesystem>

#include "agent/fleet/fleet_limits.h"

namespace kelvo::agent::fleet {

nlohmann::json fleet_op_ls(const nlohmann::json& args, const FleetLimits& limits = {});
nlohmann::json fleet_op_read(const nlohmann::json& args, const FleetLimits& limits = {});
nlohmann::json fleet_op_search(const nlohmann::json& args, const FleetLimits& limits = {});
nlohmann::json fleet_op_ps(const nlohmann::json& args);
nlohmann::json fleet_op_stats(const nlohmann::json& args);
nlohmann::json fleet_op_printers(const nlohmann::json& args, const FleetLimits& limits = {});
nlohmann::json fleet_op_peek(const nlohmann::json& args);

// USERPROFILE, else HOME, else "/": where "search" starts and whose disk
// "stats" measures.
std::filesystem::path search_home();

}  // namespace kelvo::agent::fleet
