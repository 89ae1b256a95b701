#include "agent/fleet/fleet.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "agent/fleet/fleet_args.h"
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

std::uint64_t fleet_reply_bytes(const std::string& op, const nlohmann::json& args, const FleetLimits& limits) {
  auto base64_size = [](std::uint64_t raw) { return (raw + 2) / 3 * 4; };
  if (op == "read") {
    if (!fleet::arg_count(args, "offset")) return base64_size(limits.whole_read_bytes);
    return base64_size(std::min(fleet::arg_count(args, "len").value_or(limits.range_read_bytes),
                                limits.range_read_bytes));
  }
  if (op == "write" || op == "print") {
    // Measured in place: the text may be megabytes long.
    std::uint64_t sent = 0;
    if (args.is_object()) {
      auto b64 = args.find("b64");
      if (b64 != args.end() && b64->is_string()) sent = b64->get_ref<const std::string&>().size();
    }
    return sent + sent / 4 * 3;
  }
  return 0;
}

}  // namespace kelvo::agent
