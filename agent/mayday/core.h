#pragma once
// The MAYDAY run loop's decisions, apart from its waiting: MaydayCore holds
// the loop's state and turns each event (a service message, a decision, a
// command, a timer, a lost connection) into sends, bridge lines and the
// loop's next step. Everything outside goes through MaydayIo, so tests drive
// the core event by event with a fake and a virtual clock.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/program/bridge.h"
#include "agent/base/server_message.h"
#include "agent/base/session_table.h"
#include "agent/mayday/approvals.h"
#include "agent/mayday/bridge_lines.h"
#include "agent/mayday/invitation.h"
#include "agent/mayday/mayday_times.h"
#include "common/asio.h"
#include "common/result.h"

namespace kelvo::agent {

class MaydayIo {
 public:
  virtual ~MaydayIo() = default;
  // One frame on the current connection.
  virtual awaitable<Result<void>> send(nlohmann::json message) = 0;
  // "bye" for a session; a failure is ignored.
  virtual awaitable<void> send_bye(std::string session) = 0;
  // The agent core's handler in MAYDAY mode, awaited to its end.
  virtual awaitable<void> handle(ServerMessage message, SessionTable& sessions) = 0;
  // Every session told to end and drained into close tasks.
  virtual void close_all_sessions(SessionTable& sessions) = 0;
  // True when no close task is left unfinished within `limit`.
  virtual awaitable<bool> await_close_tasks(std::chrono::milliseconds limit) = 0;
  virtual uint64_t now_unix_ms() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
};

enum class MaydayOutcome { GoOn, Reconnect, End };

// Where a reconnect begins: after the connection was in use, after the
// register message could not be sent, or after the connect failed.
enum class ReconnectFrom { Abandoned = 1, RegisterSendFailed = 3, ConnectFailed = 4 };

struct MaydayConfig {
  MaydayAccess access = MaydayAccess::Control;
  std::string link_base;
  MaydayTimes times{};
};

struct MaydayRunState {
  explicit MaydayRunState(MaydayConfig config);

  const MaydayConfig config;
  SessionTable sessions;
  std::shared_ptr<std::atomic<bool>> local_stop = std::make_shared<std::atomic<bool>>(false);

  // Kept across connections.
  bool commands_open = true;
  bool decisions_open = true;
  std::optional<MaydayControl> queued_command;
  std::chrono::milliseconds backoff;
  std::chrono::milliseconds retry_floor{0};
  std::map<std::string, std::string> mayday_sessions;  // session id -> requestId

  // Kept for one connection.
  bool connected = false;
  bool is_registered = false;
  std::optional<MaydayControl> command_in_flight;
  bool rotate_preempted = false;
  uint64_t invite_expires_at = 0;
  std::optional<MaydayPendingApproval> pending;
  std::optional<MaydayApprovedRequest> approved;
  std::chrono::steady_clock::time_point registration_due{};
  std::chrono::steady_clock::time_point ack_due{};

  // Kept for one service message.
  std::optional<MaydayStartingSession> starting;
  std::optional<std::pair<std::string, std::string>> ended_notice;

  bool stopping() const { return local_stop->load(); }
  // A Revoke in flight or queued, or the local stop.
  bool invite_ending() const;
};

class MaydayCore {
 public:
  MaydayCore(MaydayConfig config, MaydayIo& io, MaydayLines lines);

  MaydayRunState& state() { return state_; }
  const MaydayRunState& state() const { return state_; }

  // Connection and registration.
  void before_connect();                    // the retry floor goes back to 0
  nlohmann::json register_message(bool rtp_h264) const;
  void registered_sent();                   // the connection's state starts afresh

  // The head of the wait: the command to send now, if any.
  std::optional<MaydayControl> command_to_send();
  awaitable<MaydayOutcome> send_command(MaydayControl command);

  // The wait's arms.
  awaitable<MaydayOutcome> on_message(ServerMessage message);
  awaitable<MaydayOutcome> on_decision(std::optional<MaydayDecision> decision);  // nullopt: queue closed
  awaitable<MaydayOutcome> on_command(std::optional<MaydayControl> command);     // nullopt: queue closed
  MaydayOutcome on_registration_timeout();
  MaydayOutcome on_ack_timeout();
  bool registration_timer_armed() const { return !state_.is_registered; }
  bool ack_timer_armed() const { return state_.command_in_flight.has_value(); }

  // Reconnect up to the pause; gives the pause.
  awaitable<std::chrono::milliseconds> reconnect(ReconnectFrom from);
  // A command read during the pause; true when the pause ends at once.
  bool on_pause_command(std::optional<MaydayControl> command);
  void after_pause();  // back-off doubles, capped

 private:
  // 6.106, one step each.
  awaitable<MaydayOutcome> on_registered(Registered message);
  MaydayOutcome on_service_error(const ServiceError& error);
  MaydayOutcome on_revoked();
  awaitable<MaydayOutcome> pass_on(ServerMessage message, MaydayOutcome outcome);
  MaydayOutcome registration_check();

  // 6.103.
  MaydayOutcome on_approval_request(const MaydayApprovalRequest& request);
  void on_approval_cancelled(const MaydayApprovalCancelled& message);
  bool match_incoming(const Incoming& incoming);
  void on_session_handled();
  void cancel_for_revoke();
  void cancel_for_reconnect();
  awaitable<MaydayOutcome> decide(const MaydayDecision& decision);

  void retry_floor_from(std::optional<uint64_t> retry_after);
  void local_stop_with_drain();

  MaydayRunState state_;
  MaydayIo& io_;
  MaydayLines lines_;
};

}  // namespace kelvo::agent
