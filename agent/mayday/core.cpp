// The run loop's own steps: commands, timers and the reconnect.

#include "agent/mayday/core.h"

#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

constexpr std::string_view kRotationUncertain = "Confirming whether the new support invitation was created.";

}  // namespace

MaydayRunState::MaydayRunState(MaydayConfig config_value)
    : config(std::move(config_value)), backoff(config.times.initial_backoff) {}

bool MaydayRunState::invite_ending() const {
  return stopping() || command_in_flight == MaydayControl::Revoke || queued_command == MaydayControl::Revoke;
}

MaydayCore::MaydayCore(MaydayConfig config, MaydayIo& io, MaydayLines lines)
    : state_(std::move(config)), io_(io), lines_(std::move(lines)) {}

void MaydayCore::before_connect() { state_.retry_floor = std::chrono::milliseconds(0); }

nlohmann::json MaydayCore::register_message(bool rtp_h264) const {
  return mayday_register_message(remembered_invite(), state_.config.access, rtp_h264);
}

void MaydayCore::registered_sent() {
  auto& s = state_;
  s.connected = true;
  s.is_registered = false;
  s.command_in_flight.reset();
  s.rotate_preempted = false;
  s.pending.reset();
  s.approved.reset();
  s.invite_expires_at = 0;
  const auto now = io_.steady_now();
  s.registration_due = now + s.config.times.registration_timeout;
  s.ack_due = now + s.config.times.ack_timeout;
}

std::optional<MaydayControl> MaydayCore::command_to_send() {
  auto& s = state_;
  if (s.stopping()) s.queued_command = MaydayControl::Revoke;
  if (!s.is_registered || s.command_in_flight || !s.queued_command) return std::nullopt;
  return std::exchange(s.queued_command, std::nullopt);
}

awaitable<MaydayOutcome> MaydayCore::send_command(MaydayControl command) {
  auto& s = state_;
  nlohmann::json message = mayday_action_message(command);
  auto sent = co_await io_.send(std::move(message));
  if (!sent) {
    LOG_WARN(kAgentLog, "MAYDAY control send failed: {}", sent.error().message());
    if (command == MaydayControl::Revoke || !s.queued_command) s.queued_command = command;
    co_return MaydayOutcome::Reconnect;
  }
  s.command_in_flight = command;
  s.rotate_preempted = false;
  s.ack_due = io_.steady_now() + s.config.times.ack_timeout;
  co_return MaydayOutcome::GoOn;
}

void MaydayCore::local_stop_with_drain() {
  state_.local_stop->exchange(true);
  io_.close_all_sessions(state_.sessions);
}

awaitable<MaydayOutcome> MaydayCore::on_command(std::optional<MaydayControl> command) {
  auto& s = state_;
  if (!command) {
    s.commands_open = false;
    co_return MaydayOutcome::GoOn;
  }
  if (*command == MaydayControl::Revoke) {
    cancel_for_revoke();
    local_stop_with_drain();
    if (s.command_in_flight == MaydayControl::Rotate) {
      // The Revoke overtakes the unanswered Rotate.
      s.queued_command.reset();
      nlohmann::json message = mayday_action_message(MaydayControl::Revoke);
      auto sent = co_await io_.send(std::move(message));
      if (!sent) {
        LOG_WARN(kAgentLog, "MAYDAY preempting revoke send failed: {}", sent.error().message());
        s.command_in_flight.reset();
        s.queued_command = MaydayControl::Revoke;
        co_return MaydayOutcome::Reconnect;
      }
      s.command_in_flight = MaydayControl::Revoke;
      s.rotate_preempted = true;
      s.ack_due = io_.steady_now() + s.config.times.ack_timeout;
      co_return MaydayOutcome::GoOn;
    }
  }
  if (s.command_in_flight != *command && (*command == MaydayControl::Revoke || !s.queued_command)) {
    s.queued_command = *command;
  }
  co_return MaydayOutcome::GoOn;
}

MaydayOutcome MaydayCore::on_registration_timeout() {
  LOG_WARN(kAgentLog, "MAYDAY registration timed out");
  lines_.error("registration-timeout", "The support server did not finish creating an invitation.", std::nullopt,
               false);
  return MaydayOutcome::Reconnect;
}

MaydayOutcome MaydayCore::on_ack_timeout() {
  auto& s = state_;
  if (!s.command_in_flight) return MaydayOutcome::GoOn;
  const MaydayControl command = *std::exchange(s.command_in_flight, std::nullopt);
  if (command == MaydayControl::Revoke || !s.queued_command) s.queued_command = command;
  LOG_WARN(kAgentLog, "MAYDAY {} acknowledgement timed out", control_name(command));
  if (command == MaydayControl::Rotate) lines_.error("rotation-uncertain", kRotationUncertain, std::nullopt, false);
  return MaydayOutcome::Reconnect;
}

awaitable<std::chrono::milliseconds> MaydayCore::reconnect(ReconnectFrom from) {
  auto& s = state_;
  if (from == ReconnectFrom::Abandoned) {
    cancel_for_reconnect();
    if (auto command = std::exchange(s.command_in_flight, std::nullopt)) {
      if (*command == MaydayControl::Rotate) {
        if (!s.queued_command) s.queued_command = MaydayControl::Rotate;
        lines_.error("rotation-uncertain", kRotationUncertain, std::nullopt, false);
      } else {
        s.queued_command = MaydayControl::Revoke;
      }
    }
  }
  if (from != ReconnectFrom::ConnectFailed) {
    LOG_WARN(kAgentLog, "MAYDAY signaling connection lost — reconnecting");
  }
  s.connected = false;
  s.is_registered = false;
  s.command_in_flight.reset();
  s.rotate_preempted = false;
  s.pending.reset();
  s.approved.reset();

  io_.close_all_sessions(s.sessions);
  co_await io_.await_close_tasks(s.config.times.reconnect_close_wait);
  for (const auto& [session, request_id] : s.mayday_sessions) lines_.ended(session, "The connection was interrupted.");
  s.mayday_sessions.clear();
  lines_.reconnecting();
  co_return std::max(s.backoff, s.retry_floor);
}

bool MaydayCore::on_pause_command(std::optional<MaydayControl> command) {
  auto& s = state_;
  if (!command) {
    s.commands_open = false;
    return false;
  }
  if (*command == MaydayControl::Revoke) {
    local_stop_with_drain();
    s.queued_command = MaydayControl::Revoke;
    return true;
  }
  if (!s.queued_command) s.queued_command = MaydayControl::Rotate;
  return false;
}

void MaydayCore::after_pause() {
  auto& s = state_;
  const auto cap = s.config.times.max_backoff;
  s.backoff = s.backoff > cap / 2 ? cap : s.backoff * 2;
}

void MaydayCore::retry_floor_from(std::optional<uint64_t> retry_after) {
  auto& s = state_;
  if (!retry_after) {
    s.retry_floor = s.config.times.default_retry_floor;
    return;
  }
  const uint64_t cap = static_cast<uint64_t>(s.config.times.max_retry_floor.count());
  s.retry_floor = std::chrono::seconds(std::min(*retry_after, cap));
}

}  // namespace kelvo::agent
