#pragma once
// The agent's own fleet services: remote operations through
// fleet_rpc_dispatch. Power and update requests and session receipts are
// still refused or skipped as the core's unavailable services do.

#include <memory>

#include "agent/core/fleet_services.h"

namespace kelvo::agent {

std::shared_ptr<FleetServices> agent_fleet_services();

}  // namespace kelvo::agent
