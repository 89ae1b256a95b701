#include "agent/core/fleet_services.h"

#include "common/log.h"

namespace kelvo::agent {
namespace {

nlohmann::json unavailable() { return nlohmann::json{{"error", std::string(kFleetUnavailable)}}; }

class UnavailableFleetServices final : public FleetServices {
 public:
  nlohmann::json rpc_dispatch(const std::string&, const nlohmann::json&) override { return unavailable(); }

  awaitable<nlohmann::json> power_side_effect(std::string, nlohmann::json, const SessionTable&,
                                              std::string) override {
    co_return unavailable();
  }

  awaitable<nlohmann::json> update_side_effect(std::string, nlohmann::json) override { co_return unavailable(); }

  void run_power_action(std::string_view action) override {
    LOG_WARN("tq_agent", "power action {} not run: {}", action, kFleetUnavailable);
  }

  void receipt_begin(std::string_view) override {}
  void receipt_finish(std::string_view) override {}
};

}  // namespace

std::shared_ptr<FleetServices> unavailable_fleet_services() {
  return std::make_shared<UnavailableFleetServices>();
}

}  // namespace kelvo::agent
