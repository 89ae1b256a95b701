#include "agent/fleet/fleet.h"

#include <array>
#include <string_view>

#include "agent/fleet/ops.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

using fleet::FleetLimits;

struct ReadOnlyOp {
  std::string_view name;
  nlohmann::json (*run)(const nlohmann::json&);
};

const std::array<ReadOnlyOp, 7> kReadOnlyOps = {{
    {"ls", [](const nlohmann::json& a) { return fleet::fleet_op_ls(a); }},
    {"ps", [](const nlohmann::json& a) { return fleet::fleet_op_ps(a); }},
    {"read", [](const nlohmann::json& a) { return fleet::fleet_op_read(a); }},
    {"stats", [](const nlohmann::json& a) { return fleet::fleet_op_stats(a); }},
    {"search", [](const nlohmann::json& a) { return fleet::fleet_op_search(a); }},
    {"printers", [](const nlohmann::json& a) { return fleet::fleet_op_printers(a); }},
    {"peek", [](const nlohmann::json& a) { return fleet::fleet_op_peek(a); }},
}};

// The operations that change the computer. Each will run through the
// idempotency store; until their work exists they are refused before anything
// is reserved, so a later build runs them fresh.
constexpr std::array<std::string_view, 8> kSideEffectOps = {"open", "clip", "write", "rename",
                                                            "kill", "exec", "wake", "print"};

}  // namespace

nlohmann::json fleet_rpc_dispatch(const std::string& op, const nlohmann::json& args) {
  for (const auto& entry : kReadOnlyOps) {
    if (entry.name == op) return entry.run(args);
  }
  for (auto name : kSideEffectOps) {
    if (name == op) return {{"error", fmt::format("operation '{}' is not available in this build", op)}};
  }
  return {{"error", fmt::format("unknown op '{}'", op)}};
}

}  // namespace kelvo::agent
