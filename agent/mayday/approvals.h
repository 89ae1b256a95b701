#pragma once
// The two-stage approval of a helper's request: the records a request passes
// through, the check of the service's request, the app's decision line and
// the decision message. The steps that move a request between records are
// MaydayCore's (core_approvals.cpp).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/server_message.h"
#include "agent/mayday/bridge_lines.h"
#include "agent/mayday/invitation.h"

namespace kelvo::agent {

struct MaydayPendingApproval {
  std::string request_id;
  std::string approval_nonce;
  std::string email;
  bool verified = false;
  ScopeList scopes;
  uint64_t expires_at = 0;
  MaydayStage stage = MaydayStage::View;
};

struct MaydayApprovedRequest {
  std::string request_id;
  std::string approval_nonce;
  ScopeList scopes;
  uint64_t expires_at = 0;
};

struct MaydayStartingSession {
  std::string session;
  std::string request_id;
  ScopeList scopes;
};

struct MaydayDecision {
  std::string request_id;
  std::string approval_nonce;
  MaydayStage stage = MaydayStage::View;
  bool allow = false;
  bool operator==(const MaydayDecision&) const = default;
};

// Nothing unless every check holds; reads no clock (`now_ms` is given).
std::optional<MaydayPendingApproval> validate_approval_request(const MaydayApprovalRequest& request,
                                                               uint64_t invite_expires_at, MaydayAccess access,
                                                               uint64_t now_ms);

// The text after "TQ_MAYDAY_DECISION ": 1 to 1,024 bytes, a JSON object of
// exactly requestId, approvalNonce, stage and allow.
std::optional<MaydayDecision> parse_mayday_decision(std::string_view payload);

// {"approvalNonce","control":view&&control,"requestId","t":"mayday-approval-decision","view"}
nlohmann::json mayday_decision_message(std::string_view request_id, std::string_view nonce, bool view, bool control);

// A service cancellation's reason when it is usable, else the default text.
std::string cancellation_reason(std::string_view reason);
bool is_cancellation_code(const std::optional<std::string>& code);

}  // namespace kelvo::agent
