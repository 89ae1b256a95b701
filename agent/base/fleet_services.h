#pragma once
// What the agent core calls of the fleet subsystem (remote operations, power
// and update requests, session receipts), behind one small interface so the
// core can be built and tested on its own. Tests substitute a fake.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/base/session_table.h"
#include "common/asio.h"

namespace kelvo::agent {

class FleetServices {
 public:
  virtual ~FleetServices() = default;

  // Runs one remote operation on the calling thread (it may block, so callers
  // use the blocking pool) and returns its JSON value. Never fails: a failed
  // or unknown operation is an object holding "error".
  virtual nlohmann::json rpc_dispatch(const std::string& op, const nlohmann::json& args) = 0;

  // The most bytes the operation's work and reply may hold in memory, for
  // the budget of replies in flight; 0 for a small one. Blocks on nothing.
  virtual std::uint64_t rpc_reply_bytes(const std::string& /*op*/, const nlohmann::json& /*args*/) const {
    return 0;
  }

  // The service's "power" message, made safe to repeat by the idempotency
  // store. `request` is {"action", "idempotencyKey", "_idempotencyNamespace"}.
  // {"ok": true}, or an object with a string "error".
  virtual awaitable<nlohmann::json> power_side_effect(std::string kind, nlohmann::json request,
                                                      const SessionTable& sessions, std::string action) = 0;

  // The service's "update" message; `request` is {"idempotencyKey",
  // "_idempotencyNamespace"}. {"ok": true}, or an object with a string "error".
  virtual awaitable<nlohmann::json> update_side_effect(std::string kind, nlohmann::json request) = 0;

  // Starts "lock", "logout", "restart" or "shutdown" without waiting for it.
  virtual void run_power_action(std::string_view action) = 0;

  // Begins a session's receipt entry (replacing an earlier one of that id).
  virtual void receipt_begin(std::string_view short_session_id) = 0;

  // Writes the receipt paragraph of a session that ended, if it has one.
  virtual void receipt_finish(std::string_view short_session_id) = 0;
};

}  // namespace kelvo::agent
