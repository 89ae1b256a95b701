#include "agent/fleet/fleet.h"

#include <array>
#include <string_view>

#include "agent/fleet/idempotency.h"
#include "agent/fleet/open_write.h"
#include "agent/fleet/ops.h"
#include "agent/fleet/print_ops.h"
#include "agent/fleet/process_ops.h"
#include "agent/fleet/wake.h"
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

// The operations that change the computer, each run through the idempotency
// store (its argument checks too, so their errors are stored results).
struct SideEffectOp {
  std::string_view name;
  nlohmann::json (*run)(const nlohmann::json&);
};

const std::array<SideEffectOp, 8> kSideEffectOps = {{
    {"open", [](const nlohmann::json& a) { return fleet::fleet_op_open(a); }},
    {"clip", [](const nlohmann::json& a) { return fleet::fleet_op_clip(a); }},
    {"write", [](const nlohmann::json& a) { return fleet::fleet_op_write(a); }},
    {"rename", [](const nlohmann::json& a) { return fleet::fleet_op_rename(a); }},
    {"kill", [](const nlohmann::json& a) { return fleet::fleet_op_kill(a); }},
    {"exec", [](const nlohmann::json& a) { return fleet::fleet_op_exec(a); }},
    {"wake", [](const nlohmann::json& a) { return fleet::fleet_op_wake(a); }},
    {"print", [](const nlohmann::json& a) { return fleet::fleet_op_print(a); }},
}};

}  // namespace

nlohmann::json fleet_rpc_dispatch(const std::string& op, const nlohmann::json& args) {
  for (const auto& entry : kReadOnlyOps) {
    if (entry.name == op) return entry.run(args);
  }
  for (const auto& entry : kSideEffectOps) {
    if (entry.name == op) return fleet::run_idempotent(op, args, [&] { return entry.run(args); });
  }
  return {{"error", fmt::format("unknown op '{}'", op)}};
}

}  // namespace kelvo::agent
