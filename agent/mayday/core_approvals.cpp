// The approval steps of the run loop: a helper's request, the user's
// decisions for its two stages, cancellations, and the one "incoming" that
// the approval lets through.

#include "agent/log_targets.h"
#include "agent/mayday/core.h"
#include "common/log.h"

namespace kelvo::agent {

MaydayOutcome MaydayCore::on_approval_request(const MaydayApprovalRequest& request) {
  auto& s = state_;
  if (!s.is_registered) return MaydayOutcome::Reconnect;
  if (s.invite_ending()) return MaydayOutcome::GoOn;
  auto pending = validate_approval_request(request, s.invite_expires_at, s.config.access, io_.now_unix_ms());
  if (!pending) {
    LOG_WARN(kAgentLog, "MAYDAY server sent an invalid approval request");
    lines_.error("invalid-approval-request", "The support server returned an invalid approval request.",
                 std::nullopt, true);
    return MaydayOutcome::Reconnect;
  }
  constexpr std::string_view kReplaced = "A newer help request replaced this one.";
  if (auto old = std::exchange(s.pending, std::nullopt)) {
    lines_.cancelled(old->request_id, old->approval_nonce, "approval-replaced", kReplaced);
  }
  if (auto old = std::exchange(s.approved, std::nullopt)) {
    lines_.cancelled(old->request_id, old->approval_nonce, "approval-replaced", kReplaced);
  }
  s.pending = std::move(*pending);
  const auto& p = *s.pending;
  lines_.approval(p.request_id, p.approval_nonce, p.email, p.verified, p.scopes, p.expires_at, MaydayStage::View);
  return MaydayOutcome::GoOn;
}

awaitable<MaydayOutcome> MaydayCore::on_decision(std::optional<MaydayDecision> decision) {
  if (!decision) {
    state_.decisions_open = false;
    co_return MaydayOutcome::GoOn;
  }
  co_return co_await decide(*decision);
}

awaitable<MaydayOutcome> MaydayCore::decide(const MaydayDecision& decision) {
  auto& s = state_;
  if (!s.pending || s.pending->request_id != decision.request_id ||
      s.pending->approval_nonce != decision.approval_nonce || s.pending->stage != decision.stage) {
    co_return MaydayOutcome::GoOn;
  }
  MaydayPendingApproval& p = *s.pending;
  auto send = [&](bool view, bool control) -> awaitable<Result<void>> {
    nlohmann::json message = mayday_decision_message(p.request_id, p.approval_nonce, view, control);
    co_return co_await io_.send(std::move(message));
  };

  if (io_.now_unix_ms() >= p.expires_at) {
    (void)co_await send(false, false);  // a failure changes nothing: the request is gone either way
    MaydayPendingApproval gone = std::move(*std::exchange(s.pending, std::nullopt));
    lines_.cancelled(gone.request_id, gone.approval_nonce, "approval-timeout",
                     "This help request expired before it was approved.");
    co_return MaydayOutcome::GoOn;
  }
  if (p.stage == MaydayStage::Control) {
    auto sent = co_await send(true, decision.allow);
    if (!sent) co_return MaydayOutcome::Reconnect;
    ScopeList scopes = decision.allow ? access_scopes(MaydayAccess::Control) : access_scopes(MaydayAccess::View);
    s.approved = MaydayApprovedRequest{p.request_id, p.approval_nonce, std::move(scopes), p.expires_at};
    s.pending.reset();
    co_return MaydayOutcome::GoOn;
  }
  if (!decision.allow) {
    auto sent = co_await send(false, false);
    if (!sent) co_return MaydayOutcome::Reconnect;
    MaydayPendingApproval gone = std::move(*std::exchange(s.pending, std::nullopt));
    lines_.cancelled(gone.request_id, gone.approval_nonce, "approval-denied", "You declined this help request.");
    co_return MaydayOutcome::GoOn;
  }
  const bool asks_control = p.scopes.size() == 2;
  if (asks_control && s.config.access == MaydayAccess::Control) {
    p.stage = MaydayStage::Control;
    lines_.approval(p.request_id, p.approval_nonce, p.email, p.verified, p.scopes, p.expires_at,
                    MaydayStage::Control);
    co_return MaydayOutcome::GoOn;
  }
  auto sent = co_await send(true, false);
  if (!sent) co_return MaydayOutcome::Reconnect;
  s.approved = MaydayApprovedRequest{p.request_id, p.approval_nonce, access_scopes(MaydayAccess::View), p.expires_at};
  s.pending.reset();
  co_return MaydayOutcome::GoOn;
}

void MaydayCore::on_approval_cancelled(const MaydayApprovalCancelled& message) {
  auto& s = state_;
  if (!is_cancellation_code(message.code) || !message.approval_nonce) return;
  const std::string reason = cancellation_reason(message.reason);
  auto matches = [&](const std::string& request_id, const std::string& nonce) {
    return request_id == message.request_id && nonce == *message.approval_nonce;
  };
  bool matched = false;
  if (s.pending && matches(s.pending->request_id, s.pending->approval_nonce)) {
    s.pending.reset();
    matched = true;
  }
  if (s.approved && matches(s.approved->request_id, s.approved->approval_nonce)) {
    s.approved.reset();
    matched = true;
  }
  if (matched) lines_.cancelled(message.request_id, *message.approval_nonce, *message.code, reason);
}

bool MaydayCore::match_incoming(const Incoming& incoming) {
  auto& s = state_;
  if (!s.approved) return false;
  const MaydayApprovedRequest& a = *s.approved;
  if (!is_uuid_v4(incoming.session)) return false;
  if (incoming.request_id != a.request_id || incoming.approval_nonce != a.approval_nonce) return false;
  if (io_.now_unix_ms() >= a.expires_at) return false;
  auto scopes = parse_scopes(incoming.scopes);
  if (!scopes || *scopes != a.scopes) return false;
  if (!scopes_match_access(incoming.capabilities, incoming.scopes, s.config.access)) return false;
  if (s.invite_ending()) return false;
  s.starting = MaydayStartingSession{incoming.session, a.request_id, a.scopes};
  s.approved.reset();
  return true;
}

void MaydayCore::on_session_handled() {
  auto& s = state_;
  auto starting = std::exchange(s.starting, std::nullopt);
  if (!starting || !s.sessions.contains(starting->session)) return;
  s.mayday_sessions[starting->session] = starting->request_id;
  lines_.active(starting->session, starting->request_id, starting->scopes);
}

void MaydayCore::cancel_for_revoke() {
  auto& s = state_;
  constexpr std::string_view kEnded = "You ended this MAYDAY invite.";
  if (auto p = std::exchange(s.pending, std::nullopt)) {
    lines_.cancelled(p->request_id, p->approval_nonce, "support-invite-ended", kEnded);
  }
  if (auto a = std::exchange(s.approved, std::nullopt)) {
    lines_.cancelled(a->request_id, a->approval_nonce, "support-invite-ended", kEnded);
  }
}

void MaydayCore::cancel_for_reconnect() {
  auto& s = state_;
  if (auto p = std::exchange(s.pending, std::nullopt)) {
    lines_.cancelled(p->request_id, p->approval_nonce, "host-disconnected",
                     "The connection changed before this request was approved.");
  }
  if (auto a = std::exchange(s.approved, std::nullopt)) {
    lines_.cancelled(a->request_id, a->approval_nonce, "host-disconnected",
                     "The connection changed before the approved session started.");
  }
}

}  // namespace kelvo::agent
