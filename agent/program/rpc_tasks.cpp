#include "agent/program/rpc_tasks.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent/fleet/reply_budget.h"
#include "common/blocking.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "common/semaphore.h"

namespace kelvo::agent {
namespace {

// The bytes of a value's texts: what decides whether a reply was large.
std::uint64_t text_bytes(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  std::uint64_t sum = 0;
  if (value.is_structured()) {
    for (const auto& [key, member] : value.items()) sum += key.size() + text_bytes(member);
  }
  return sum;
}

AsyncSemaphore& rpc_permits() {
  static AsyncSemaphore permits(kMaxConcurrentRpc);
  return permits;
}

// Replies in flight hold at most this much between them (reads of large
// files at once would otherwise each hold their file, its base64 and the
// message text together).
ReplyBudget& rpc_reply_budget() {
  static ReplyBudget budget(kRpcReplyBudgetBytes);
  return budget;
}

// The allocator keeps what a large reply freed; hand it back to the system.
void trim_after_large_reply() { (void)::malloc_trim(0); }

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
  // Held until the reply is sent; a request that finds no room in time is
  // answered without running.
  std::optional<ReplyBudget::Lease> room =
      co_await rpc_reply_budget().reserve(fleet->rpc_reply_bytes(request.op, request.args), kRpcBudgetWait);
  try {
    if (room) {
      AsyncSemaphore::Permit permit = co_await rpc_permits().acquire();
      auto job = std::make_shared<std::function<nlohmann::json()>>(
          [fleet, op = std::move(request.op), args = std::move(request.args)] { return fleet->rpc_dispatch(op, args); });
      result = co_await run_blocking_job(job);
    } else {
      result = nlohmann::json{{"error", "the agent is busy sending other large replies; try again later"}};
    }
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

  const bool large = text_bytes(result) >= kTrimAfterReplyBytes;
  try {
    // The reply is lost when the connection has gone; it is never retried.
    nlohmann::json reply = rpc_result_message(request.id, std::move(result));
    (void)co_await signaling_send(std::move(writer), std::move(reply));
  } catch (...) {
    // Nothing is retried or reported: the service learns nothing more.
  }
  room.reset();
  if (large) {
    try {
      co_await run_blocking(&trim_after_large_reply);
    } catch (...) {
    }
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
