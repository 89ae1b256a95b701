#include "agent/core/rpc_tasks.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "common/blocking.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "common/semaphore.h"

namespace kelvo::agent {
namespace {

AsyncSemaphore& rpc_permits() {
  static AsyncSemaphore permits(kMaxConcurrentRpc);
  return permits;
}

}  // namespace

bool rpc_result_ok(const nlohmann::json& value) { return !(value.is_object() && value.contains("error")); }

nlohmann::json rpc_result_message(const std::string& id, nlohmann::json value) {
  const bool ok = rpc_result_ok(value);
  return {{"data", std::move(value)}, {"id", id}, {"ok", ok}, {"t", "rpc-result"}};
}

awaitable<void> run_rpc(RpcRequest request, SignalingWriter writer, std::shared_ptr<FleetServices> fleet) {
  const auto started = std::chrono::steady_clock::now();
  nlohmann::json result;
  std::exception_ptr failure;
  try {
    AsyncSemaphore::Permit permit = co_await rpc_permits().acquire();
    auto job = std::make_shared<std::function<nlohmann::json()>>(
        [fleet, op = std::move(request.op), args = std::move(request.args)] { return fleet->rpc_dispatch(op, args); });
    result = co_await run_blocking_job(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed operation must never take the agent down: it becomes the answer.
    const std::string description = log::describe_exception(failure);
    log::log_panic("rpc " + clip_wire_text(request.id), description);
    result = nlohmann::json{{"error", "op panicked: " + description}};
  }

  const bool ok = rpc_result_ok(result);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  LOG_INFO("tq_agent", "rpc {} done in {}ms ok={}", clip_wire_text(request.id), elapsed, ok ? "true" : "false");

  try {
    // The reply is lost when the connection has gone; it is never retried.
    nlohmann::json reply = rpc_result_message(request.id, std::move(result));
    (void)co_await signaling_send(std::move(writer), std::move(reply));
  } catch (...) {
    // Nothing is retried or reported: the service learns nothing more.
  }
}

awaitable<void> close_session_task(std::shared_ptr<PeerSession> session, ClosePeer close_peer) {
  if (!close_peer) co_return;
  try {
    co_await close_peer(std::move(session));
  } catch (const std::exception& e) {
    log::log_panic("session close", e.what());
  }
}

}  // namespace kelvo::agent
