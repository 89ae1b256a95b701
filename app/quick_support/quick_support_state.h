#pragma once
// The shared Quick Support record that the page reads, and the small
// operations on it that the bridge reader and the user's commands share.
// Every function here expects the record's lock to be held by its caller.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::app {

using JoinUrlDigest = std::array<std::uint8_t, 32>;

// The stage of a helper request waiting for the user's decision.
struct PendingApproval {
  std::string requestId, approvalNonce, stage, helperEmail;
  std::vector<std::string> scopes;
  std::uint64_t expiresAt = 0;
  std::uint64_t generation = 0;
  bool helperVerified = false;
};

// The invitation on display, kept aside while a rotation is under way.
struct ShownInvite {
  std::string code, joinUrl, qrSvg;
  std::uint64_t expiresAt = 0;
};

// The helper request being decided, across its view and control stages.
struct ApprovalRecord {
  std::string requestId, approvalNonce, helperEmail;
  std::vector<std::string> scopes;
  std::string nextStage;  // "view", "control" or "active"
  std::uint64_t expiresAt = 0;
  bool helperVerified = false;
  bool viewAllowed = false;
  std::optional<bool> controlAllowed;
};

struct QuickSupportState {
  std::string phase, access, code, joinUrl, qrSvg;
  std::uint64_t expiresAt = 0;
  std::string message, activeHelper;
  std::vector<std::string> activeScopes;
  std::optional<PendingApproval> pendingApproval;
  std::optional<ShownInvite> invite;
  std::optional<ApprovalRecord> approval;
  std::optional<std::string> activeSession, activeRequestId;
  std::uint64_t generation = 0;
  bool running = false;
  bool rotating = false;
  bool stopping = false;
  bool activeHelperVerified = false;
  bool revoked = false;
  bool resumeUnattended = false;
  bool hideRetiredInvite = false;
  std::optional<JoinUrlDigest> retiredJoinUrlDigest;
};

// The record behind its lock (the state lock, taken after the MaydayChild lock).
struct SharedQuickSupportState {
  std::mutex mutex;
  QuickSupportState record;
};

void clear_support_session(QuickSupportState& s);
// Empties the invitation on display (code, link, QR, expiry); `invite` stays.
void clear_invite_display(QuickSupportState& s);
// The same, and `invite` dropped too.
void drop_invite_display(QuickSupportState& s);
void show_invite(QuickSupportState& s, const ShownInvite& invite);
void set_quick_support_error(QuickSupportState& s, std::string text);

// The unusable-line outcome: nothing on display, no request kept, phase "error".
void mark_invalid_invitation(QuickSupportState& s);

// The user's decision on the pending stage, once its line is written: the
// stage's transition of the approval and the phase and message that say it.
// The caller has checked that the decision answers the pending stage (and,
// for control, that viewing was approved) and cleared `pendingApproval`.
void record_mayday_decision(QuickSupportState& s, bool control_stage, bool allow);

inline constexpr const char* kInvalidInvitationMessage =
    "The support process returned an invalid invitation. Quick Support is paused.";

}  // namespace kelvo::app
