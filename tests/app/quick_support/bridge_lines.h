#pragma once
// Bridge lines as the agent writes them, for the Quick Support tests.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace kelvo::test {

inline constexpr const char* kBase = "https://kelvo.test";
inline constexpr std::uint64_t kNow = 1'800'000'000'000;
inline constexpr std::uint64_t kInviteExpiry = kNow + 600'000;
inline const std::string kToken1 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kToken2 = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
inline const std::string kNonce = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnw";
inline const std::string kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline std::string join_url(const std::string& token = kToken1) { return std::string(kBase) + "/connect/qr#v=1&t=" + token; }

inline std::string tagged(const std::string& tag, const nlohmann::json& payload) { return tag + " " + to_wire(payload); }

inline nlohmann::json invite_payload(const std::string& token = kToken1, std::vector<std::string> scopes = {"view"}) {
  return {{"code", "123456"}, {"joinUrl", join_url(token)}, {"expiresAt", kInviteExpiry}, {"scopes", scopes}};
}
inline std::string invite(const std::string& token = kToken1, std::vector<std::string> scopes = {"view"}) {
  return tagged("TQ_MAYDAY_INVITE", invite_payload(token, std::move(scopes)));
}

inline nlohmann::json approval_payload(const std::string& stage, std::vector<std::string> scopes = {"view"},
                                       std::uint64_t expires = kNow + 60'000) {
  return {{"requestId", kRequest},
          {"approvalNonce", kNonce},
          {"stage", stage},
          {"helper", {{"email", "helper@example.com"}, {"verified", true}}},
          {"scopes", scopes},
          {"expiresAt", expires}};
}
inline std::string approval(const std::string& stage, std::vector<std::string> scopes = {"view"}) {
  return tagged("TQ_MAYDAY_APPROVAL", approval_payload(stage, std::move(scopes)));
}

inline std::string active(std::vector<std::string> scopes = {"view"}) {
  return tagged("TQ_MAYDAY_ACTIVE", {{"session", kSession}, {"requestId", kRequest}, {"scopes", scopes}});
}

inline std::string cancelled(const std::string& reason = "", const std::string& code = "approval-timeout") {
  return tagged("TQ_MAYDAY_CANCELLED",
                {{"requestId", kRequest}, {"approvalNonce", kNonce}, {"code", code}, {"reason", reason}});
}

inline std::string ended(const std::string& reason = "") {
  return tagged("TQ_MAYDAY_ENDED", {{"session", kSession}, {"reason", reason}});
}

inline std::string error_line(const std::string& message, const std::string& code = "", bool invite_active = false) {
  nlohmann::json p = {{"message", message}, {"inviteActive", invite_active}};
  if (!code.empty()) p["code"] = code;
  return tagged("TQ_MAYDAY_ERROR", p);
}

}  // namespace kelvo::test
