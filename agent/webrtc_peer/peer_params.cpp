#include "agent/webrtc_peer/peer_params.h"

#include "common/debug_text.h"
#include "common/env.h"

namespace kelvo::agent {

uint16_t ice_mux_port_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultIceMuxPort;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultIceMuxPort;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultIceMuxPort;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return kDefaultIceMuxPort;
  }
  return static_cast<uint16_t>(port);
}

uint16_t ice_mux_port() { return ice_mux_port_from(env_var("TQ_ICE_PORT")); }

std::vector<rtc::IceServer> ice_servers_from_json(const nlohmann::json& value) {
  std::vector<rtc::IceServer> servers;
  if (!value.is_array()) return servers;
  for (const auto& entry : value) {
    if (!entry.is_object()) continue;
    auto urls = entry.find("urls");
    if (urls == entry.end()) continue;
    rtc::IceServer server;
    if (urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    } else if (urls->is_array()) {
      for (const auto& url : *urls) {
        if (url.is_string()) server.urls.push_back(url.get<std::string>());
      }
      if (server.urls.empty()) continue;
    } else {
      continue;
    }
    auto text_member = [&](const char* name) {
      auto it = entry.find(name);
      return (it != entry.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    server.username = text_member("username");
    server.credential = text_member("credential");
    servers.push_back(std::move(server));
  }
  return servers;
}

std::string session_short_id(std::string_view session) {
  size_t end = 0;
  int characters = 0;
  while (end < session.size() && characters < 8) {
    ++end;
    // Continuation bytes belong to the character already counted.
    while (end < session.size() && (static_cast<unsigned char>(session[end]) & 0xC0) == 0x80) ++end;
    ++characters;
  }
  return std::string(session.substr(0, end));
}

bool session_id_is_safe(std::string_view session) {
  if (session.empty() || session.size() > 128) return false;
  for (size_t i = 0; i < session.size(); ++i) {
    if (control_char_at(session, i)) return false;
  }
  return session.find_first_not_of(' ') != std::string_view::npos;
}

std::string candidate_type_of(std::string_view line) {
  auto at = line.find(" typ ");
  if (at == std::string_view::npos) return "?";
  auto rest = line.substr(at + 5);
  return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace kelvo::agent
