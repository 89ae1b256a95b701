#include "agent/fleet/agent_fleet_services.h"

#include "agent/fleet/fleet.h"
#include "agent/fleet/power.h"
#include "agent/fleet/receipt.h"
#include "common/blocking.h"

namespace kelvo::agent {
namespace {

class AgentFleetServices final : public FleetServices {
 public:
  nlohmann::json rpc_dispatch(const std::string& op, const nlohmann::json& args) override {
    return fleet_rpc_dispatch(op, args);
  }
  std::uint64_t rpc_reply_bytes(const std::string& op, const nlohmann::json& args) const override {
    return fleet_reply_bytes(op, args);
  }

  // Both run inside the service-message pump, one message at a time; the
  // store's file work (written through, synced) runs on the blocking pool.
  awaitable<nlohmann::json> power_side_effect(std::string, nlohmann::json request, const SessionTable& sessions,
                                              std::string action) override {
    // Only the sessions' ids are read there; the sessions stay here.
    SessionTable ids;
    for (const auto& [id, session] : sessions) ids.emplace(id, nullptr);
    auto job = run_blocking([request = std::move(request), ids = std::move(ids), action = std::move(action)] {
      return agent::power_side_effect(request, ids, action);
    });
    co_return co_await std::move(job);
  }

  awaitable<nlohmann::json> update_side_effect(std::string, nlohmann::json request) override {
    auto job = run_blocking([request = std::move(request)] { return agent::update_side_effect(request); });
    co_return co_await std::move(job);
  }

  void run_power_action(std::string_view action) override { agent::run_power_action(action); }
  void receipt_begin(std::string_view short_session_id) override { agent::receipt_begin(short_session_id); }
  void receipt_finish(std::string_view short_session_id) override { agent::receipt_finish(short_session_id); }
};

}  // namespace

std::shared_ptr<FleetServices> agent_fleet_services() { return std::make_shared<AgentFleetServices>(); }

}  // namespace kelvo::agent
