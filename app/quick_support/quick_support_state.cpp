#include "app/quick_support/quick_support_state.h"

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

}  // namespace kelvo::app
