#pragma once
// Keeps an enrolled computer reachable under the run command: connect the
// signaling WebSocket, register, serve the connection (the message pump and
// the display re-report), pause 3 s, start again; until the parent
// watchdog's shutdown signal, which ends it wherever it stands.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "agent/base/config.h"
#include "agent/base/fleet_services.h"
#include "agent/program/message_handler.h"
#include "agent/program/registration.h"
#include "agent/base/server_message.h"
#include "agent/base/session_table.h"
#include "agent/base/signaling.h"
#include "common/asio.h"
#include "common/async_queue.h"
#include "common/oneshot.h"

namespace kelvo::agent {

struct OnlineLoopTimings {
  // After a failed connect and after a lost connection; no back-off.
  std::chrono::milliseconds reconnect_pause{3000};
  // Period of the display re-report check; the first check runs at once.
  std::chrono::milliseconds display_check{5000};
  SignalingTimes signaling{};
};

// What the loop uses of other subsystems; an empty member takes the agent's own.
struct OnlineLoopServices {
  std::shared_ptr<DisplaySource> displays;       // system_display_source()
  std::shared_ptr<FleetServices> fleet;          // agent_fleet_services()
  std::shared_ptr<SessionHooks> sessions;        // the agent's own session hooks
  std::function<nlohmann::json()> network_identity;  // the "net" object; network_identity()
  // Opens one signaling connection; connect_signaling.
  std::function<awaitable<Result<SignalingConnected>>(std::string url, SignalingTimes times)> connect;
  OnlineLoopTimings timings{};
};

// Runs until `shutdown` completes (sent, or its sender dropped); never
// returns without one. On shutdown it returns at once and nothing more is
// sent: a connect, pause, send or message under way is abandoned. The loop
// runs on a strand of its own, so the pump, the handler and the display
// check never run at the same moment.
awaitable<void> run_online_loop(AgentConfig config, std::shared_ptr<ApprovalState> approval,
                                std::shared_ptr<PendingApprovals> pending_approvals,
                                std::optional<SignalReceiver> shutdown, OnlineLoopServices services);
// The same with the agent's own services. (No default argument: GCC 12
// mishandles a temporary passed by value into a coroutine.)
awaitable<void> run_online_loop(AgentConfig config, std::shared_ptr<ApprovalState> approval,
                                std::shared_ptr<PendingApprovals> pending_approvals,
                                std::optional<SignalReceiver> shutdown);

// The message pump of one connection: hands each queued message to
// handle_server_message and awaits it to its end before taking the next;
// ends when the queue ends (the reader has ended and everything it queued
// has been handled).
struct PumpServices {
  std::shared_ptr<FleetServices> fleet;
  std::shared_ptr<SessionHooks> sessions;
  asio::any_io_executor runtime{};  // where remote-operation tasks run
};
awaitable<void> run_message_task(QueueReceiver<ServerMessage> queue, SignalingWriter writer, SessionTable& sessions,
                                 std::shared_ptr<PendingApprovals> pending_approvals, ApprovalState& approval,
                                 PumpServices services);

}  // namespace kelvo::agent
