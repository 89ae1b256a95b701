#include "app/quick_support/mayday_bridge.h"

#include <algorithm>
#include <limits>

#include "app/quick_support/bridge_payloads.h"
#include "app/quick_support/mayday_values.h"
#include "app/quick_support/qr_svg.h"

namespace kelvo::app {
namespace {

bool starts_with(std::string_view line, std::string_view tag, std::string_view& rest) {
  if (line.substr(0, tag.size()) != tag) return false;
  rest = line.substr(tag.size());
  return true;
}

bool has_control_byte(std::string_view t) {
  return std::any_of(t.begin(), t.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

void on_revoked(QuickSupportState& s) {
  clear_support_session(s);
  drop_invite_display(s);
  s.running = false;
  s.phase = "stopped";
  s.message = "Quick Support stopped. The invitation has been revoked.";
  s.rotating = false;
  s.stopping = false;
  s.revoked = true;
  s.hideRetiredInvite = false;
  s.retiredJoinUrlDigest.reset();
}

void on_reconnecting(QuickSupportState& s, const BridgeContext& c) {
  if (!s.retiredJoinUrlDigest) s.retiredJoinUrlDigest = join_url_digest(s.joinUrl, c.base_url);
  clear_support_session(s);
  drop_invite_display(s);
  s.phase = "reconnecting";
  s.message = "Connection interrupted — confirming the invitation before showing it again…";
  s.rotating = false;
}

bool is_six_digits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void on_invite(QuickSupportState& s, std::string_view payload, const BridgeContext& c) {
  if (s.stopping || s.revoked) return;
  auto p = decode_invite(payload);
  auto access = parse_access(s.access);
  if (!p || !access || p->scopes != access_scopes(*access) || !is_six_digits(p->code) || p->expiresAt <= c.now_ms() ||
      !is_join_url(p->joinUrl, c.base_url)) {
    return mark_invalid_invitation(s);
  }
  auto svg = build_qr_svg(p->joinUrl);
  if (!svg) return mark_invalid_invitation(s);
  if (s.hideRetiredInvite) {
    if (!s.retiredJoinUrlDigest || *s.retiredJoinUrlDigest == join_url_digest(p->joinUrl, c.base_url)) return;
  }
  if (!s.joinUrl.empty() && s.joinUrl != p->joinUrl) clear_support_session(s);
  s.running = true;
  s.revoked = false;
  show_invite(s, ShownInvite{p->code, p->joinUrl, std::move(*svg), p->expiresAt});
}

bool is_helper_email(std::string_view e) {
  return !e.empty() && e.size() <= 254 && trim_unicode_white_space(e).size() == e.size() &&
         e.find('@') != std::string_view::npos && !has_control_byte(e);
}

void on_approval(QuickSupportState& s, std::string_view payload, const BridgeContext& c) {
  if (s.stopping || s.revoked) return;
  auto p = decode_approval(payload);
  auto access = parse_access(s.access);
  if (!p || !access || !is_canonical_id(p->requestId) || !is_canonical_token(p->approvalNonce) ||
      (p->stage != "view" && p->stage != "control") || !is_helper_email(p->helper.email) ||
      p->scopes != access_scopes(*access) || p->expiresAt <= c.now_ms()) {
    return mark_invalid_invitation(s);
  }
  auto same_request = [&](const auto& r) { return r.requestId == p->requestId && r.approvalNonce == p->approvalNonce; };
  if (p->stage == "view") {
    if (s.joinUrl.empty()) return;
    const std::uint64_t limit =
        s.expiresAt > std::numeric_limits<std::uint64_t>::max() - 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : s.expiresAt + 1000;
    if (p->expiresAt > limit) return;
    if (s.approval && same_request(*s.approval) && (s.approval->nextStage != "view" || s.approval->viewAllowed)) return;
    if (s.pendingApproval && same_request(*s.pendingApproval) && s.pendingApproval->stage == "view") return;
    s.approval = ApprovalRecord{p->requestId, p->approvalNonce, p->helper.email, p->scopes, "view",
                                p->expiresAt,  p->helper.verified, false,        std::nullopt};
  } else {
    const auto& a = s.approval;
    if (!a || !same_request(*a) || a->helperEmail != p->helper.email || a->helperVerified != p->helper.verified ||
        a->scopes != p->scopes || a->expiresAt != p->expiresAt || !a->viewAllowed || a->controlAllowed ||
        a->nextStage != "control" || *access != "control") {
      return;
    }
  }
  s.pendingApproval = PendingApproval{p->requestId,  p->approvalNonce, p->stage,       p->helper.email,
                                      p->scopes,     p->expiresAt,     s.generation,   p->helper.verified};
  s.phase = "approval-" + p->stage;
  s.message = p->stage == "view" ? "A signed-in helper is waiting for your permission to view."
                                 : "Viewing is approved. Choose separately whether to allow control.";
}

void on_active(QuickSupportState& s, std::string_view payload, const BridgeContext& c) {
  auto p = decode_active(payload);
  if (!p) return mark_invalid_invitation(s);
  const auto& a = s.approval;
  if (!a || !is_canonical_id(p->session) || !is_canonical_id(p->requestId) || p->requestId != a->requestId ||
      !a->viewAllowed || a->nextStage != "active") {
    return;
  }
  const std::vector<std::string> expected =
      a->controlAllowed.value_or(false) ? std::vector<std::string>{"view", "control"} : std::vector<std::string>{"view"};
  if (p->scopes != expected) return;
  s.pendingApproval.reset();
  s.retiredJoinUrlDigest = join_url_digest(s.joinUrl, c.base_url);
  s.hideRetiredInvite = s.retiredJoinUrlDigest.has_value();
  drop_invite_display(s);
  s.activeSession = p->session;
  s.activeRequestId = p->requestId;
  s.activeHelper = a->helperEmail;
  s.activeHelperVerified = a->helperVerified;
  s.activeScopes = p->scopes;
  s.approval.reset();
  s.phase = "active";
  const bool control = std::find(s.activeScopes.begin(), s.activeScopes.end(), "control") != s.activeScopes.end();
  s.message = s.activeHelper + (control ? " is viewing and can control this PC." : " is viewing this PC (view only).");
}

bool is_cancel_code(std::string_view code) {
  return !code.empty() && code.size() <= 64 &&
         std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

void on_cancelled(QuickSupportState& s, std::string_view payload) {
  auto p = decode_cancelled(payload);
  if (!p || !is_canonical_id(p->requestId) || !is_canonical_token(p->approvalNonce) || !is_cancel_code(p->code) ||
      !is_support_text(p->reason)) {
    return mark_invalid_invitation(s);
  }
  if (!s.approval || s.approval->requestId != p->requestId || s.approval->approvalNonce != p->approvalNonce) return;
  s.pendingApproval.reset();
  s.approval.reset();
  s.phase = "ready";
  s.message = trim_unicode_white_space(p->reason).empty() ? std::string("Invite ready for another helper.")
                                                    : p->reason + " — invite still ready.";
}

void on_ended(QuickSupportState& s, std::string_view payload) {
  auto p = decode_ended(payload);
  if (!p || !is_canonical_id(p->session) || !is_support_text(p->reason)) return mark_invalid_invitation(s);
  if (s.activeSession != p->session) return;
  s.activeSession.reset();
  s.activeRequestId.reset();
  s.activeHelper.clear();
  s.activeHelperVerified = false;
  s.activeScopes.clear();
  s.phase = "waiting";
  s.message = trim_unicode_white_space(p->reason).empty() ? std::string("Support session ended.") : p->reason;
}

void on_error(QuickSupportState& s, std::string_view payload) {
  auto p = decode_error(payload);
  if (!p || p->message.empty() || p->message.size() > 512 || (p->code && p->code->size() > 64) ||
      (p->retryAfter && *p->retryAfter > 86'400)) {
    return mark_invalid_invitation(s);
  }
  const bool keep = s.rotating && p->inviteActive && p->code == "mayday-limit";
  clear_invite_display(s);
  clear_support_session(s);
  if (keep && s.invite) {
    const ShownInvite old = *s.invite;
    show_invite(s, old);
  }
  if (keep) {
    s.phase = "ready";
  } else {
    s.invite.reset();
    s.phase = "error";
  }
  s.message = p->message;
  s.rotating = false;
}

}  // namespace

bool run_mayday_bridge(QuickSupportState& s, std::string_view line, const BridgeContext& c) {
  std::string_view rest;
  if (line == "TQ_MAYDAY_REVOKED") {
    on_revoked(s);
    return true;
  }
  if (line == "TQ_MAYDAY_RECONNECTING") {
    on_reconnecting(s, c);
  } else if (starts_with(line, "TQ_MAYDAY_APPROVAL ", rest)) {
    on_approval(s, rest, c);
  } else if (starts_with(line, "TQ_MAYDAY_ACTIVE ", rest)) {
    on_active(s, rest, c);
  } else if (starts_with(line, "TQ_MAYDAY_CANCELLED ", rest)) {
    on_cancelled(s, rest);
  } else if (starts_with(line, "TQ_MAYDAY_ENDED ", rest)) {
    on_ended(s, rest);
  } else if (starts_with(line, "TQ_MAYDAY_INVITE ", rest)) {
    on_invite(s, rest, c);
  } else if (starts_with(line, "TQ_MAYDAY_ERROR ", rest)) {
    on_error(s, rest);
  }
  return false;
}

}  // namespace kelvo::app
