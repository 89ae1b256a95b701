#pragma once
// The agent's own fleet services: remote operations through
// fleet_rpc_dispatch, power and update requests through the idempotency
// store, power actions and the session receipt.

#include <memory>

#include "agent/base/fleet_services.h"

namespace kelvo::agent {

std::shared_ptr<FleetServices> agent_fleet_services();

}  // namespace kelvo::agent
