#include "agent/program/message_handler.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "agent/program/rpc_tasks.h"
#include "agent/log_targets.h"
#include "agent/webrtc_peer/peer_params.h"
#include "common/debug_text.h"
#include "common/env.h"
#include "common/log.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

void set_approval_required(ApprovalState& approval, bool value) {
  approval.approval_required.store(value || approval.approval_forced);
}

// The "error" text of a fleet answer, when it has one as a string.
std::optional<std::string> string_error(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("error");
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

awaitable<void> handle_power(Power message, MessageContext& context) {
  nlohmann::json request = {
      {"action", message.action},
      {"idempotencyKey", message.idempotency_key.value_or("")},
      {"_idempotencyNamespace", message.idempotency_namespace.value_or("")},
  };
  // Named arguments: GCC 12 destroys temporaries passed by value to a coroutine twice.
  std::string kind = "power";
  nlohmann::json result;
  try {
    result = co_await context.fleet->power_side_effect(std::move(kind), std::move(request), context.sessions,
                                                       message.action);
  } catch (const std::exception& e) {
    log::log_panic("power side effect", e.what());
    co_return;
  }
  if (auto error = string_error(result)) LOG_WARN(kAgentLog, "power action refused: {}", clip_wire_text(*error));
}

awaitable<void> handle_update(Update message, MessageContext& context) {
  nlohmann::json request = {
      {"idempotencyKey", message.idempotency_key.value_or("")},
      {"_idempotencyNamespace", message.idempotency_namespace.value_or("")},
  };
  std::string kind = "update";
  nlohmann::json result;
  try {
    result = co_await context.fleet->update_side_effect(std::move(kind), std::move(request));
  } catch (const std::exception& e) {
    log::log_panic("update side effect", e.what());
    co_return;
  }
  if (auto error = string_error(result)) LOG_WARN(kAgentLog, "update request refused: {}", clip_wire_text(*error));
}

void handle_service_error(const ServiceError& message) {
  if (message.message.find("bad device key") != std::string::npos) {
    LOG_ERROR(kAgentLog,
              "this machine is no longer registered on the account (server said: {}) — it needs to be enrolled again",
              clip_wire_text(message.message));
    log::write_stdout_line("TQ_ENROLL_REQUIRED");
    return;
  }
  LOG_ERROR(kAgentLog, "server error: {}", clip_wire_text(message.message));
}

awaitable<void> spawn_rpc(Rpc message, MessageContext& context) {
  asio::any_io_executor runtime = context.runtime;
  asio::any_io_executor current = co_await asio::this_coro::executor;
  if (!runtime) runtime = current;
  std::string what = "rpc task " + clip_wire_text(message.request.id);
  spawn_detached(runtime, run_rpc(std::move(message.request), context.writer, context.fleet), what);
}

}  // namespace

std::shared_ptr<ApprovalState> approval_state_from_environment() {
  return std::make_shared<ApprovalState>(env_flag_exactly_one("TQ_REQUIRE_APPROVAL"));
}

awaitable<void> handle_server_message(ServerMessage message, MessageContext& context) {
  try {
    if (auto* m = std::get_if<Registered>(&message)) {
      std::optional<std::string> device;
      if (m->device_id) device = clip_wire_text(*m->device_id);
      LOG_INFO(kAgentLog, "registered, online (device {})", debug_optional(device));
      if (m->require_approval) set_approval_required(context.approval, *m->require_approval);
    } else if (auto* m = std::get_if<Prefs>(&message)) {
      if (m->require_approval) {
        set_approval_required(context.approval, *m->require_approval);
        LOG_INFO(kAgentLog, "prefs: connection approval {}", *m->require_approval ? "required" : "off");
      }
    } else if (auto* m = std::get_if<Incoming>(&message)) {
      co_await context.session_hooks->incoming(std::move(*m), context);
    } else if (auto* m = std::get_if<Signal>(&message)) {
      co_await context.session_hooks->signal(std::move(*m), context);
    } else if (auto* m = std::get_if<PeerGone>(&message)) {
      co_await context.session_hooks->peer_gone(std::move(*m), context);
    } else if (auto* m = std::get_if<Power>(&message)) {
      co_await handle_power(std::move(*m), context);
    } else if (auto* m = std::get_if<Rpc>(&message)) {
      co_await spawn_rpc(std::move(*m), context);
    } else if (auto* m = std::get_if<Update>(&message)) {
      co_await handle_update(std::move(*m), context);
    } else if (auto* m = std::get_if<ServiceError>(&message)) {
      handle_service_error(*m);
    }
  } catch (const std::exception& e) {
    // A fault in one message is logged; the pump goes on with the next.
    log::log_panic("message handler", e.what());
  }
  // The MAYDAY messages are consumed by the MAYDAY loop before they get here;
  // unknown messages are ignored.
}

}  // namespace kelvo::agent
