// The run loop's handling of one service message: which kinds reach the
// agent core's handler, which are taken here, which are refused.

#include <variant>

#include "agent/log_targets.h"
#include "agent/mayday/core.h"
#include "common/log.h"

namespace kelvo::agent {

awaitable<MaydayOutcome> MaydayCore::on_message(ServerMessage message) {
  auto& s = state_;
  s.starting.reset();
  s.ended_notice.reset();

  if (auto* m = std::get_if<Registered>(&message)) co_return co_await on_registered(std::move(*m));
  if (auto* m = std::get_if<MaydayApprovalRequest>(&message)) co_return on_approval_request(*m);
  if (auto* m = std::get_if<MaydayApprovalCancelled>(&message)) {
    on_approval_cancelled(*m);
    co_return MaydayOutcome::GoOn;
  }
  if (auto* m = std::get_if<ServiceError>(&message)) co_return on_service_error(*m);
  if (std::holds_alternative<MaydayRevoked>(message)) co_return on_revoked();

  if (auto* m = std::get_if<Incoming>(&message)) {
    if (scopes_match_access(m->capabilities, m->scopes, s.config.access)) {
      if (!match_incoming(*m)) {
        std::string session = m->session;
        co_await io_.send_bye(std::move(session));
        co_return MaydayOutcome::GoOn;
      }
      co_return co_await pass_on(std::move(message), MaydayOutcome::GoOn);
    }
    LOG_WARN(kAgentLog, "MAYDAY rejected a message outside the view/control allowlist");
    std::string session = m->session;
    co_await io_.send_bye(std::move(session));
    co_return registration_check();
  }

  bool passed = std::holds_alternative<Prefs>(message) || std::holds_alternative<Signal>(message) ||
                std::holds_alternative<PeerGone>(message);
  if (auto* m = std::get_if<PeerGone>(&message)) {
    if (auto it = s.mayday_sessions.find(m->session); it != s.mayday_sessions.end()) {
      s.mayday_sessions.erase(it);
      s.ended_notice.emplace(m->session, m->reason.value_or("The helper disconnected."));
    }
  }
  if (!passed) LOG_WARN(kAgentLog, "MAYDAY rejected a message outside the view/control allowlist");
  MaydayOutcome checked = registration_check();
  if (checked != MaydayOutcome::GoOn || !passed) {
    // Not passed on; what follows the handler still runs.
    on_session_handled();
    if (s.ended_notice) {
      lines_.ended(s.ended_notice->first, s.ended_notice->second);
      s.ended_notice.reset();
    }
    co_return checked;
  }
  co_return co_await pass_on(std::move(message), MaydayOutcome::GoOn);
}

MaydayOutcome MaydayCore::registration_check() {
  if (state_.is_registered) return MaydayOutcome::GoOn;
  LOG_ERROR(kAgentLog, "MAYDAY server sent session data before a valid registration");
  lines_.error("invalid-registration", "The support connection could not be verified.", std::nullopt, false);
  return MaydayOutcome::Reconnect;
}

awaitable<MaydayOutcome> MaydayCore::pass_on(ServerMessage message, MaydayOutcome outcome) {
  auto& s = state_;
  co_await io_.handle(std::move(message), s.sessions);
  on_session_handled();
  if (s.ended_notice) {
    lines_.ended(s.ended_notice->first, s.ended_notice->second);
    s.ended_notice.reset();
  }
  co_return outcome;
}

awaitable<MaydayOutcome> MaydayCore::on_registered(Registered message) {
  auto& s = state_;
  auto registration = validate_mayday_registration(message, io_.now_unix_ms(), s.config.link_base, s.config.access);
  if (!registration) {
    LOG_ERROR(kAgentLog, "MAYDAY server returned an invalid registration; reconnecting fail-closed");
    forget_invite();
    lines_.error("invalid-registration", "The support server returned an invalid invitation.", std::nullopt, false);
    co_return MaydayOutcome::Reconnect;
  }
  const InviteTexts before = remembered_invite();
  if (s.command_in_flight == MaydayControl::Revoke && s.rotate_preempted) {
    s.rotate_preempted = false;  // answers the Rotate that the Revoke overtook
  } else if (s.command_in_flight == MaydayControl::Rotate) {
    s.command_in_flight.reset();
  } else if (s.queued_command == MaydayControl::Rotate && registration->scan_token != before.scan_token) {
    s.queued_command.reset();  // a new invitation arrived meanwhile
  }
  remember_invite(*registration);
  s.invite_expires_at = registration->expires_at;
  s.is_registered = true;
  s.backoff = s.config.times.initial_backoff;
  if (!s.invite_ending()) lines_.invite(*registration);
  ServerMessage passed = std::move(message);
  co_return co_await pass_on(std::move(passed), MaydayOutcome::GoOn);
}

MaydayOutcome MaydayCore::on_service_error(const ServiceError& error) {
  auto& s = state_;
  if (s.command_in_flight == MaydayControl::Revoke && s.rotate_preempted) {
    s.rotate_preempted = false;  // answers the Rotate that the Revoke overtook
    return MaydayOutcome::GoOn;
  }
  const bool terminal = is_no_longer_active(error.message, s.stopping(), s.command_in_flight, s.queued_command);
  const std::optional<MaydayControl> answered = std::exchange(s.command_in_flight, std::nullopt);
  const bool no_longer_active = contains_no_longer_active(error.message);
  const bool is_limit = error.code == "mayday-limit";
  const bool is_capacity = error.code == "mayday-capacity";
  const bool invite_active = is_limit && error.invite_active.value_or(false) && s.is_registered &&
                             !no_longer_active && !s.stopping() && s.queued_command != MaydayControl::Revoke;
  std::optional<std::string_view> code;
  if (error.code) code = *error.code;
  lines_.error(code, error.message, error.retry_after, invite_active);
  if (no_longer_active || is_capacity || (is_limit && !s.is_registered)) forget_invite();
  if (terminal) return MaydayOutcome::End;
  if (answered == MaydayControl::Revoke) {
    s.queued_command = MaydayControl::Revoke;
    retry_floor_from(error.retry_after);
    return MaydayOutcome::Reconnect;
  }
  if (is_capacity || no_longer_active) {
    s.is_registered = false;
    return MaydayOutcome::Reconnect;
  }
  if (s.is_registered) return MaydayOutcome::GoOn;
  retry_floor_from(error.retry_after);
  return MaydayOutcome::Reconnect;
}

MaydayOutcome MaydayCore::on_revoked() {
  auto& s = state_;
  forget_invite();
  for (const auto& [session, request_id] : s.mayday_sessions) lines_.ended(session, "You ended this MAYDAY session.");
  s.mayday_sessions.clear();
  return MaydayOutcome::End;
}

}  // namespace kelvo::agent
