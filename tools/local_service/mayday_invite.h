#pragma once
// Support invitations as the stand-in issues them to `tq-agent mayday`: a
// six-digit code, a scan token that ends the join link, and a resume token,
// each fresh for every registration and every rotation.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kelvo::local_service {

// An unpadded base64url text of 32 random bytes (43 characters).
std::string invite_token();

// The "registered" reply for a support registration: `origin` is the
// service's own https origin (the join link is formed from it as the agent
// forms its own), `scopes` as the agent asked, `now_ms` in Unix milliseconds.
nlohmann::json mayday_registered(const std::string& origin, const nlohmann::json& scopes, std::uint64_t now_ms);

}  // namespace kelvo::local_service
