#pragma once
// The service's side of MAYDAY for the service double: the messages it sends
// to an agent in MAYDAY mode, and a responder that plays a support service
// (answers "register" with a fresh invitation, "mayday-rotate" with a new
// one and "mayday-revoke" with "mayday-revoked").

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/service_double/service_double.h"

namespace kelvo::test::mayday {

// A 43-character invitation token or nonce whose last character is valid.
inline std::string token(char fill, char last = 'A') { return std::string(42, fill) + last; }

inline std::string join_base(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/connect/qr#v=1&t=";
}

inline std::uint64_t unix_ms_in(std::chrono::milliseconds from_now) {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>((system_clock::now() + from_now).time_since_epoch()).count());
}

struct Invite {
  std::string code = "482913";
  std::string scan_token = token('s');
  std::string resume_token = token('r');
  std::uint64_t expires_at = unix_ms_in(std::chrono::hours(1));
  nlohmann::json scopes = {"view", "control"};
};

inline nlohmann::json registered(std::uint16_t port, const Invite& invite) {
  return {{"t", "registered"},
          {"deviceId", "mayday-0e0f6c63-7d4b-4b1a-9a57-2b1f0c3d4e5f"},
          {"code", invite.code},
          {"scanToken", invite.scan_token},
          {"resumeToken", invite.resume_token},
          {"joinUrl", join_base(port) + invite.scan_token},
          {"expiresAt", invite.expires_at},
          {"scopes", invite.scopes},
          {"protocol", 4}};
}

inline nlohmann::json approval_request(const std::string& request_id, const std::string& nonce,
                                       nlohmann::json scopes, std::uint64_t expires_at,
                                       std::string email = "helper@example.com", bool verified = true) {
  return {{"t", "mayday-approval-request"},
          {"requestId", request_id},
          {"approvalNonce", nonce},
          {"helper", {{"email", email}, {"verified", verified}}},
          {"scopes", scopes},
          {"expiresAt", expires_at}};
}

inline nlohmann::json approval_cancelled(const std::string& request_id, const std::string& nonce, std::string code,
                                         std::string reason) {
  return {{"t", "mayday-approval-cancelled"},
          {"requestId", request_id},
          {"approvalNonce", nonce},
          {"code", code},
          {"reason", reason}};
}

inline nlohmann::json incoming(const std::string& session, const std::string& request_id, const std::string& nonce,
                               nlohmann::json scopes, nlohmann::json ice_servers = nlohmann::json::array()) {
  return {{"t", "incoming"},       {"session", session},   {"requestId", request_id}, {"approvalNonce", nonce},
          {"capabilities", scopes}, {"scopes", scopes},     {"iceServers", ice_servers}};
}

inline nlohmann::json error(std::string message, std::optional<std::string> code = {},
                            std::optional<std::uint64_t> retry_after = {}, std::optional<bool> invite_active = {}) {
  nlohmann::json m = {{"t", "error"}, {"message", message}};
  if (code) m["code"] = *code;
  if (retry_after) m["retryAfter"] = *retry_after;
  if (invite_active) m["inviteActive"] = *invite_active;
  return m;
}

inline nlohmann::json revoked() { return {{"t", "mayday-revoked"}}; }

// Plays the support service: every "register" gets `invite` (resumed when the
// agent sends its code back), "mayday-rotate" a new code, "mayday-revoke" the
// end. Runs on the double's thread.
inline ServiceDouble::Responder support_service(std::uint16_t port, Invite invite = {}) {
  auto rotations = std::make_shared<std::atomic<int>>(0);
  return [port, invite, rotations](std::size_t, const nlohmann::json& message) -> std::vector<Action> {
    const std::string t = message.value("t", "");
    if (t == "register") return {Action::json(registered(port, invite))};
    if (t == "mayday-rotate") {
      Invite next = invite;
      next.code = std::to_string(100000 + ++*rotations);
      next.scan_token = token(static_cast<char>('a' + *rotations % 26), 'Q');
      return {Action::json(registered(port, next))};
    }
    if (t == "mayday-revoke") return {Action::json(revoked())};
    return {};
  };
}

}  // namespace kelvo::test::mayday
