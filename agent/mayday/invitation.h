#pragma once
// The MAYDAY invitation: the command's options, the join-link base, the
// register message, the checks of the service's "registered" reply, the
// process-wide memory of the last valid invitation, and the shared forms of
// MAYDAY identifiers and scope lists.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/program/bridge.h"
#include "agent/base/mayday_services.h"
#include "agent/base/server_message.h"
#include "common/result.h"

namespace kelvo::agent {

inline constexpr std::string_view kMaydayDefaultUrl = "ws://localhost:8080/ws";
inline constexpr std::string_view kMaydayUrlError = "MAYDAY requires an absolute ws:// or wss:// signaling URL";
inline constexpr std::string_view kMaydayAccessMissing = "MAYDAY requires --access view|control";
inline constexpr std::string_view kMaydayAccessInvalid = "--access must be exactly 'view' or 'control'";

using ScopeList = std::vector<std::string>;

// ["view"] or ["view","control"].
const ScopeList& access_scopes(MaydayAccess access);
nlohmann::json scopes_json(const ScopeList& scopes);
const char* control_name(MaydayControl control);  // "Rotate", "Revoke"

Result<MaydayAccess> parse_mayday_access(const std::vector<std::string>& args);
// The text after the first "--url", else the built-in default.
std::string mayday_url_from(const std::vector<std::string>& args);
// scheme://authority/connect/qr#v=1&t= for ws/wss URLs; nothing otherwise.
std::optional<std::string> mayday_link_base(std::string_view url);

bool is_invite_code(std::string_view text);
bool is_invite_token(std::string_view text);
bool is_uuid_v4(std::string_view text);
bool is_mayday_device_id(std::string_view text);
std::optional<ScopeList> parse_scopes(const std::optional<nlohmann::json>& value);
std::optional<ScopeList> parse_scopes(const nlohmann::json& value);
bool scopes_equal_access(const std::optional<nlohmann::json>& value, MaydayAccess access);
bool scopes_match_access(const std::optional<nlohmann::json>& capabilities,
                         const std::optional<nlohmann::json>& scopes, MaydayAccess access);

struct InviteTexts {
  std::string code;
  std::string scan_token;
  std::string resume_token;
  bool operator==(const InviteTexts&) const = default;
};

struct MaydayRegistration {
  std::string code;
  std::string scan_token;
  std::string resume_token;
  std::string join_url;
  ScopeList scopes;
  uint64_t expires_at = 0;
};

nlohmann::json mayday_register_message(const InviteTexts& remembered, MaydayAccess access, bool rtp_h264);
std::optional<MaydayRegistration> validate_mayday_registration(const Registered& reply, uint64_t now_ms,
                                                               std::string_view link_base, MaydayAccess access);

// The process-wide RememberedInvite (its own lock, held only to copy).
InviteTexts remembered_invite();
void remember_invite(const MaydayRegistration& registration);
void forget_invite();

// {"t":"mayday-rotate"} or {"t":"mayday-revoke"}.
nlohmann::json mayday_action_message(MaydayControl control);

bool contains_no_longer_active(std::string_view message);
bool is_no_longer_active(std::string_view message, bool local_stop, std::optional<MaydayControl> in_flight,
                         std::optional<MaydayControl> queued);

}  // namespace kelvo::agent
