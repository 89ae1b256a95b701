#include "tools/local_service/mayday_invite.h"

#include <algorithm>

#include "common/crypto.h"

namespace kelvo::local_service {

std::string invite_token() {
  std::string text = base64_encode(random_bytes(32));
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

nlohmann::json mayday_registered(const std::string& origin, const nlohmann::json& scopes, std::uint64_t now_ms) {
  const std::string raw = random_bytes(4);
  std::uint32_t n = 0;
  for (unsigned char c : raw) n = (n << 8) | c;
  std::string code = std::to_string(100000 + n % 900000);
  const std::string scan = invite_token();
  constexpr std::uint64_t kValidMs = 60 * 60 * 1000;
  return {{"t", "registered"},
          {"deviceId", "mayday-" + uuid_v4()},
          {"code", code},
          {"scanToken", scan},
          {"resumeToken", invite_token()},
          {"joinUrl", origin + "/connect/qr#v=1&t=" + scan},
          {"expiresAt", now_ms + kValidMs},
          {"scopes", scopes},
          {"protocol", 4}};
}

}  // namespace kelvo::local_service
