#include "agent/fleet/agent_fleet_services.h"

#include "agent/fleet/fleet.h"

namespace kelvo::agent {
namespace {

class AgentFleetServices final : public FleetServices {
 public:
  nlohmann::json rpc_dispatch(const std::string& op, const nlohmann::json& args) override {
    return fleet_rpc_dispatch(op, args);
  }

  awaitable<nlohmann::json> power_side_effect(std::string kind, nlohmann::json request, const SessionTable& sessions,
                                              std::string action) override {
    co_return co_await rest_->power_side_effect(std::move(kind), std::move(request), sessions, std::move(action));
  }

  awaitable<nlohmann::json> update_side_effect(std::string kind, nlohmann::json request) override {
    co_return co_await rest_->update_side_effect(std::move(kind), std::move(request));
  }

  void run_power_action(std::string_view action) override { rest_->run_power_action(action); }
  void receipt_begin(std::string_view short_session_id) override { rest_->receipt_begin(short_session_id); }
  void receipt_finish(std::string_view short_session_id) override { rest_->receipt_finish(short_session_id); }

 private:
  std::shared_ptr<FleetServices> rest_ = unavailable_fleet_services();
};

}  // namespace

std::shared_ptr<FleetServices> agent_fleet_services() { return std::make_shared<AgentFleetServices>(); }

}  // namespace kelvo::agent
