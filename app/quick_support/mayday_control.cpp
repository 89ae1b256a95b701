#include "app/quick_support/mayday_control.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/quick_support/mayday_values.h"
#include "common/json.h"

namespace kelvo::app {

Result<void> write_mayday_line(MaydayChild& child, std::string_view line) {
  if (!mayday_child_running(child)) return Error("Quick Support is not running");
  if (!child.stdinPipe) return Error("the Quick Support control channel is unavailable");
  // One write per line: a pipe takes up to 4096 bytes at once, so a line
  // never reaches the agent in pieces.
  std::string whole(line);
  whole.push_back('\n');
  for (;;) {
    const ssize_t n = ::write(child.stdinPipe.get(), whole.data(), whole.size());
    if (n == static_cast<ssize_t>(whole.size())) return success();
    if (n < 0 && errno == EINTR) continue;
    const int code = n < 0 ? errno : EIO;
    return Error(std::string("couldn't control Quick Support: ") + std::strerror(code));
  }
}

std::string mayday_decision_line(const req::RespondMayday& r) {
  const nlohmann::json decision = {
      {"allow", r.allow}, {"approvalNonce", r.approvalNonce}, {"requestId", r.requestId}, {"stage", r.stage}};
  return "TQ_MAYDAY_DECISION " + to_wire(decision);
}

namespace {

Result<QuickSupportState> write_or_fail(MaydayChild& child, QuickSupportState& s, std::string_view line) {
  if (auto written = write_mayday_line(child, line); !written) {
    set_quick_support_error(s, written.error().message());
    return written.error();
  }
  return s;
}

}  // namespace

Result<QuickSupportState> respond_mayday(MaydayChild& child, const req::RespondMayday& r) {
  if (!is_canonical_id(r.requestId) || !is_canonical_token(r.approvalNonce) ||
      (r.stage != "view" && r.stage != "control")) {
    return Error("the support approval response was invalid");
  }
  std::lock_guard guard(child.state->mutex);
  QuickSupportState& s = child.state->record;
  if (!s.pendingApproval) return Error("that support approval is no longer pending");
  const PendingApproval& p = *s.pendingApproval;
  const Error replaced("that support approval expired or was replaced");
  if (s.stopping || r.generation != s.generation || r.generation != p.generation || r.requestId != p.requestId ||
      r.approvalNonce != p.approvalNonce || r.stage != p.stage || child.config().now_ms() >= p.expiresAt) {
    return replaced;
  }
  if (!s.approval) return Error("that support approval is no longer authorized");
  ApprovalRecord& a = *s.approval;
  if (a.requestId != r.requestId || a.approvalNonce != r.approvalNonce || a.nextStage != r.stage ||
      a.expiresAt != p.expiresAt) {
    return replaced;
  }
  const std::string line = mayday_decision_line(r);
  if (line.size() > 1024) return Error("the support approval response was too large");
  s.pendingApproval.reset();
  const bool control_stage = r.stage != "view";
  if (control_stage && (!a.viewAllowed || a.nextStage != "control")) {
    return Error("control cannot be decided before viewing is approved");
  }
  record_mayday_decision(s, control_stage, r.allow);
  return write_or_fail(child, s, line);
}

Result<QuickSupportState> rotate_mayday(MaydayChild& child) {
  std::lock_guard guard(child.state->mutex);
  QuickSupportState& s = child.state->record;
  if (s.stopping || s.rotating) return Error("an invitation update is already in progress");
  if (s.pendingApproval || s.approval || s.activeSession) {
    return Error("finish the current support request before creating another invitation");
  }
  const std::string_view base = child.config().service_base_url;
  if (!s.joinUrl.empty()) {
    clear_support_session(s);
    s.retiredJoinUrlDigest = join_url_digest(s.joinUrl, base);
    s.hideRetiredInvite = true;
    clear_invite_display(s);
    s.phase = "rotating";
    s.message = "Creating a new invitation and retiring the old one…";
  } else if (s.phase == "waiting" || s.phase == "reconnecting" || s.phase == "error" || s.phase == "ready") {
    clear_support_session(s);
    s.hideRetiredInvite = s.retiredJoinUrlDigest.has_value();
    drop_invite_display(s);
    s.phase = "rotating";
    s.message = "Creating a new invitation…";
  } else {
    return Error("there is no completed support session to replace");
  }
  s.rotating = true;
  return write_or_fail(child, s, "TQ_MAYDAY_ROTATE");
}

Result<QuickSupportState> stop_mayday(MaydayChild& child, bool keep_resume) {
  const bool running = mayday_child_running(child);
  std::lock_guard guard(child.state->mutex);
  QuickSupportState& s = child.state->record;
  // Once the agent has confirmed the revoke there is nothing left to stop,
  // even while its process is still on its way out: a second revoke would
  // leave the record "stopping" with no answer ever to come.
  if (s.revoked) return s;
  if (!running) return Error("Quick Support is not running");
  s.resumeUnattended = s.resumeUnattended && keep_resume;
  if (s.stopping) return s;
  clear_support_session(s);
  s.hideRetiredInvite = true;
  drop_invite_display(s);
  s.phase = "stopping";
  s.message = "Revoking the invitation and safely ending support…";
  s.rotating = false;
  s.stopping = true;
  return write_or_fail(child, s, "TQ_MAYDAY_REVOKE");
}

Result<bool> sign_out_quick_support_step(MaydayChild& child) {
  std::lock_guard guard(child.lock());
  cancel_agent_resume(child);
  if (!mayday_child_running(child) || mayday_revoked(child)) return false;
  if (auto stopped = stop_mayday(child, false); !stopped) {
    return Error("couldn't safely stop Quick Support, so you were not signed out: " + stopped.error().message());
  }
  return true;
}

}  // namespace kelvo::app
