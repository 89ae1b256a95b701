#pragma once
// The payloads of the mayday child's bridge lines, decoded strictly: exactly
// one JSON object, every listed key of the right type, no other key and no
// key twice. Anything else is undecodable (nullopt).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::app {

struct MaydayInviteBridge {
  std::string code, joinUrl;
  std::uint64_t expiresAt = 0;
  std::vector<std::string> scopes;
};

struct MaydayHelperBridge {
  std::string email;
  bool verified = false;
};

struct MaydayApprovalBridge {
  std::string requestId, approvalNonce, stage;
  MaydayHelperBridge helper;
  std::vector<std::string> scopes;
  std::uint64_t expiresAt = 0;
};

struct MaydayActiveBridge {
  std::string session, requestId;
  std::vector<std::string> scopes;
};

struct MaydayCancelledBridge {
  std::string requestId, approvalNonce, code, reason;
};

struct MaydayEndedBridge {
  std::string session, reason;
};

struct MaydayErrorBridge {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::uint64_t> retryAfter;
  bool inviteActive = false;
};

std::optional<MaydayInviteBridge> decode_invite(std::string_view text);
std::optional<MaydayApprovalBridge> decode_approval(std::string_view text);
std::optional<MaydayActiveBridge> decode_active(std::string_view text);
std::optional<MaydayCancelledBridge> decode_cancelled(std::string_view text);
std::optional<MaydayEndedBridge> decode_ended(std::string_view text);
std::optional<MaydayErrorBridge> decode_error(std::string_view text);

}  // namespace kelvo::app
