#include "agent/mayday/invitation.h"

#include <boost/url/parse.hpp>

#include <mutex>

#include "agent/program/registration.h"

namespace kelvo::agent {
namespace {

bool is_hex(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'f') return true;
  return !lower_only && c >= 'A' && c <= 'F';
}

// 8-4-4-4-12 hex groups with hyphens.
bool is_hyphenated_uuid(std::string_view text, bool lower_only) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!is_hex(text[i], lower_only)) {
      return false;
    }
  }
  return true;
}

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct RememberedInvite {
  std::mutex mutex;
  InviteTexts texts;
};

RememberedInvite& remembered() {
  static RememberedInvite invite;
  return invite;
}

}  // namespace

const ScopeList& access_scopes(MaydayAccess access) {
  static const ScopeList view{"view"};
  static const ScopeList control{"view", "control"};
  return access == MaydayAccess::View ? view : control;
}

nlohmann::json scopes_json(const ScopeList& scopes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& scope : scopes) list.push_back(scope);
  return list;
}

const char* control_name(MaydayControl control) { return control == MaydayControl::Rotate ? "Rotate" : "Revoke"; }

Result<MaydayAccess> parse_mayday_access(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--access") continue;
    if (i + 1 >= args.size()) return make_error("{}", kMaydayAccessMissing);
    if (args[i + 1] == "view") return MaydayAccess::View;
    if (args[i + 1] == "control") return MaydayAccess::Control;
    return make_error("{}", kMaydayAccessInvalid);
  }
  return make_error("{}", kMaydayAccessMissing);
}

std::string mayday_url_from(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--url") continue;
    if (i + 1 < args.size()) return args[i + 1];
    break;
  }
  return std::string(kMaydayDefaultUrl);
}

std::optional<std::string> mayday_link_base(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // Scheme and authority exactly as written: no case folding, no trimming.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  std::string web;
  if (scheme == "ws") {
    web = "http";
  } else if (scheme == "wss") {
    web = "https";
  } else {
    return std::nullopt;
  }
  std::string_view authority = parsed->encoded_authority();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return web + "://" + std::string(authority) + "/connect/qr#v=1&t=";
}

bool is_invite_code(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_invite_token(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text) {
    if (!is_base64url_char(c)) return false;
  }
  // The last character carries four data bits and two zero bits.
  return std::string_view("AEIMQUYcgkosw048").find(text.back()) != std::string_view::npos;
}

bool is_uuid_v4(std::string_view text) { return is_hyphenated_uuid(text, false) && text[14] == '4'; }

bool is_mayday_device_id(std::string_view text) {
  constexpr std::string_view prefix = "mayday-";
  return text.starts_with(prefix) && is_hyphenated_uuid(text.substr(prefix.size()), true);
}

std::optional<ScopeList> parse_scopes(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  ScopeList list;
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    list.push_back(entry.get<std::string>());
  }
  if (list == access_scopes(MaydayAccess::View) || list == access_scopes(MaydayAccess::Control)) return list;
  return std::nullopt;
}

std::optional<ScopeList> parse_scopes(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return parse_scopes(*value);
}

bool scopes_equal_access(const std::optional<nlohmann::json>& value, MaydayAccess access) {
  auto list = parse_scopes(value);
  return list && *list == access_scopes(access);
}

bool scopes_match_access(const std::optional<nlohmann::json>& capabilities,
                         const std::optional<nlohmann::json>& scopes, MaydayAccess access) {
  auto first = parse_scopes(capabilities);
  auto second = parse_scopes(scopes);
  if (!first || !second || *first != *second) return false;
  // A valid list is a prefix of the control list, so it fits when it is no
  // longer than the access level's own.
  return first->size() <= access_scopes(access).size();
}

nlohmann::json mayday_register_message(const InviteTexts& remembered, MaydayAccess access, bool rtp_h264) {
  nlohmann::json message = {
      {"t", "register"},
      {"role", "agent-mayday"},
      {"name", "MAYDAY Windows PC"},
      {"protocol", 4},
      {"features", capabilities_json(rtp_h264)},
      {"scopes", scopes_json(access_scopes(access))},
  };
  if (is_invite_code(remembered.code) && is_invite_token(remembered.scan_token) &&
      is_invite_token(remembered.resume_token)) {
    message["code"] = remembered.code;
    message["scanToken"] = remembered.scan_token;
    message["resumeToken"] = remembered.resume_token;
  }
  return message;
}

std::optional<MaydayRegistration> validate_mayday_registration(const Registered& reply, uint64_t now_ms,
                                                               std::string_view link_base, MaydayAccess access) {
  if (!reply.device_id || !reply.code || !reply.scan_token || !reply.resume_token || !reply.expires_at ||
      !reply.join_url || !reply.scopes || !reply.protocol) {
    return std::nullopt;
  }
  if (!is_mayday_device_id(*reply.device_id)) return std::nullopt;
  if (!is_invite_code(*reply.code)) return std::nullopt;
  if (!is_invite_token(*reply.scan_token)) return std::nullopt;
  if (!is_invite_token(*reply.resume_token)) return std::nullopt;
  if (now_ms >= *reply.expires_at) return std::nullopt;
  if (*reply.protocol != 4) return std::nullopt;
  if (!scopes_equal_access(reply.scopes, access)) return std::nullopt;
  if (*reply.join_url != std::string(link_base) + *reply.scan_token) return std::nullopt;
  return MaydayRegistration{*reply.code,     *reply.scan_token,    *reply.resume_token,
                            *reply.join_url, access_scopes(access), *reply.expires_at};
}

InviteTexts remembered_invite() {
  std::lock_guard lock(remembered().mutex);
  return remembered().texts;
}

void remember_invite(const MaydayRegistration& registration) {
  InviteTexts texts{registration.code, registration.scan_token, registration.resume_token};
  std::lock_guard lock(remembered().mutex);
  remembered().texts = std::move(texts);
}

void forget_invite() {
  InviteTexts empty;
  std::lock_guard lock(remembered().mutex);
  std::swap(remembered().texts, empty);
}

nlohmann::json mayday_action_message(MaydayControl control) {
  return {{"t", control == MaydayControl::Rotate ? "mayday-rotate" : "mayday-revoke"}};
}

bool contains_no_longer_active(std::string_view message) {
  std::string lowered(message);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("no longer active") != std::string::npos;
}

bool is_no_longer_active(std::string_view message, bool local_stop, std::optional<MaydayControl> in_flight,
                         std::optional<MaydayControl> queued) {
  if (!contains_no_longer_active(message)) return false;
  return local_stop || in_flight == MaydayControl::Revoke || queued == MaydayControl::Revoke;
}

}  // namespace kelvo::agent
