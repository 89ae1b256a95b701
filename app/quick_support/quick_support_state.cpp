#include "app/quick_support/quick_support_state.h"

#include <algorithm>

namespace kelvo::app {

void clear_support_session(QuickSupportState& s) {
  s.pendingApproval.reset();
  s.approval.reset();
  s.activeSession.reset();
  s.activeRequestId.reset();
  s.activeHelper.clear();
  s.activeHelperVerified = false;
  s.activeScopes.clear();
}

void clear_invite_display(QuickSupportState& s) {
  s.code.clear();
  s.joinUrl.clear();
  s.qrSvg.clear();
  s.expiresAt = 0;
}

void drop_invite_display(QuickSupportState& s) {
  clear_invite_display(s);
  s.invite.reset();
}

void show_invite(QuickSupportState& s, const ShownInvite& invite) {
  s.code = invite.code;
  s.joinUrl = invite.joinUrl;
  s.qrSvg = invite.qrSvg;
  s.expiresAt = invite.expiresAt;
  s.invite = invite;
  s.phase = "ready";
  s.message = "Ready — your helper can scan this QR code.";
  s.rotating = false;
  s.stopping = false;
  s.hideRetiredInvite = false;
}

void set_quick_support_error(QuickSupportState& s, std::string text) {
  drop_invite_display(s);
  s.phase = "error";
  s.message = std::move(text);
  s.rotating = false;
  s.stopping = false;
}

void mark_invalid_invitation(QuickSupportState& s) {
  clear_support_session(s);
  drop_invite_display(s);
  s.phase = "error";
  s.message = kInvalidInvitationMessage;
  s.rotating = false;
}

void record_mayday_decision(QuickSupportState& s, bool control_stage, bool allow) {
  ApprovalRecord& a = *s.approval;
  if (control_stage) {
    a.controlAllowed = allow;
    a.nextStage = "active";
    s.phase = "approved-control";
    s.message = allow ? "Control approved — starting support." : "Control declined — starting view-only support.";
    return;
  }
  if (!allow) {
    s.approval.reset();
    s.phase = "waiting";
    s.message = "Viewing denied.";
    return;
  }
  a.viewAllowed = true;
  const bool control = std::find(a.scopes.begin(), a.scopes.end(), "control") != a.scopes.end();
  a.nextStage = control ? "control" : "active";
  s.phase = "approved-view";
  s.message = control ? "Viewing approved — waiting for your separate control decision."
                      : "Viewing approved — starting view-only support.";
}

}  // namespace kelvo::app
