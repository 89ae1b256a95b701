#pragma once
// What the agent does with each message the service sends. The connection's
// message pump awaits handle_server_message for one message at a time, to
// its end, so whatever the handler awaits holds back the next message;
// remote operations run as tasks of their own.
//
// Session admission, the viewer's answer and candidates, and the end of a
// session are reached through SessionHooks: the peer session hooks of
// admission.h.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/program/approvals.h"
#include "agent/base/fleet_services.h"
#include "agent/base/mayday_services.h"
#include "agent/base/server_message.h"
#include "agent/base/session_table.h"
#include "agent/base/signaling.h"
#include "common/asio.h"

namespace kelvo::agent {

// Whether a session needs the local user's approval. Process-wide; survives
// reconnects.
struct ApprovalState {
  explicit ApprovalState(bool forced_by_env) : approval_forced(forced_by_env), approval_required(forced_by_env) {}
  // TQ_REQUIRE_APPROVAL exactly "1"; fixed for the process.
  const bool approval_forced;
  // Set anew by "registered" and "prefs", never below approval_forced.
  std::atomic<bool> approval_required;
};

// From TQ_REQUIRE_APPROVAL.
std::shared_ptr<ApprovalState> approval_state_from_environment();

struct MessageContext;

// The branches that need a peer session, filled by the peer-session layer.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  virtual awaitable<void> incoming(Incoming message, MessageContext& context) = 0;
  virtual awaitable<void> signal(Signal message, MessageContext& context) = 0;
  virtual awaitable<void> peer_gone(PeerGone message, MessageContext& context) = 0;
};

// What a handler call is lent. The pump builds one per connection.
struct MessageContext {
  SignalingWriter writer;
  SessionTable& sessions;
  std::shared_ptr<PendingApprovals> pending_approvals;
  ApprovalState& approval;
  std::shared_ptr<FleetServices> fleet;
  std::shared_ptr<SessionHooks> session_hooks;
  // Where remote-operation tasks run (the runtime); the caller's executor when empty.
  asio::any_io_executor runtime{};
  // MAYDAY support calls the handler too; the run command never sets these.
  bool mayday = false;
  std::shared_ptr<std::atomic<bool>> mayday_stop{};
  // The authority check and the stop of every session; without it no
  // session is admitted in MAYDAY mode.
  std::shared_ptr<MaydayServices> mayday_services{};
  // Owned by the MAYDAY loop: the handles of the session closes it waits for.
  std::shared_ptr<MaydayCloseList> mayday_close_list{};
};

// Never throws (except when the caller's coroutine is cancelled).
awaitable<void> handle_server_message(ServerMessage message, MessageContext& context);


}  // namespace kelvo::agent
