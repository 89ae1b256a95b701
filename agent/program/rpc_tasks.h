#pragma once
// Work the message handler hands to tasks of its own so that the connection's
// message pump never waits for it: a remote operation with its "rpc-result"
// reply, and the close of a session that left.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/base/fleet_services.h"
#include "agent/base/server_message.h"
#include "agent/base/session_table.h"
#include "agent/base/signaling.h"
#include "common/asio.h"
#include "common/blocking.h"

namespace kelvo::agent {

// false when the value is an object with a member "error" (of any type,
// null included); true otherwise.
bool rpc_result_ok(const nlohmann::json& value);

// {"data":<value>,"id":<id>,"ok":<rpc_result_ok>,"t":"rpc-result"}
nlohmann::json rpc_result_message(const std::string& id, nlohmann::json value);

// Remote operations running on the blocking pool at one time, process-wide;
// later ones wait their turn in arrival order. Well below the pool's size,
// so the registration's blocking work always finds a thread.
inline constexpr std::size_t kMaxConcurrentRpc = 8;

// Bytes that the work and replies of operations in flight may hold between
// them (FleetServices::rpc_reply_bytes tells each request's share); a
// request waits in arrival order for its share, at most kRpcBudgetWait, and
// is then answered with an error. After a reply of kTrimAfterReplyBytes or
// more the allocator's free memory goes back to the system.
inline constexpr std::uint64_t kRpcReplyBudgetBytes = 128ULL * 1024 * 1024;
inline constexpr std::chrono::seconds kRpcBudgetWait{120};
inline constexpr std::uint64_t kTrimAfterReplyBytes = 4ULL * 1024 * 1024;

// Runs the operation on the blocking pool and answers on `writer`. Replies go
// out in completion order; a failed send is dropped. An operation that throws
// is answered with {"error":"op panicked: ..."}. Never throws.
awaitable<void> run_rpc(RpcRequest request, SignalingWriter writer, std::shared_ptr<FleetServices> fleet);

// Closes a removed session's peer connection (ignoring a close error) and
// then releases everything the session holds. The peer-session layer
// provides it.
using ClosePeer = std::function<awaitable<void>(std::shared_ptr<PeerSession>)>;

// Awaits close_peer for the session; logs and sends nothing.
awaitable<void> close_session_task(std::shared_ptr<PeerSession> session, ClosePeer close_peer);

}  // namespace kelvo::agent
