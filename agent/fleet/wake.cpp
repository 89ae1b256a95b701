#include "agent/fleet/wake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/base/portmap.h"
#include "agent/fleet/fleet_args.h"
#include "agent/files/unique_fd.h"
#include "agent/fleet/effect_errors.h"
#include "platform/net.h"

namespace kelvo::agent::fleet {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string mac_hex_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out.push_back(c);
  }
  return out;
}

std::array<uint8_t, 102> magic_packet(const std::array<uint8_t, 6>& mac) {
  std::array<uint8_t, 102> packet{};
  for (int i = 0; i < 6; ++i) packet[i] = 0xFF;
  for (int k = 0; k < 16; ++k) std::memcpy(packet.data() + 6 + 6 * k, mac.data(), 6);
  return packet;
}

nlohmann::json send_wake(std::string_view mac_text, const std::string& route_ip) {
  const std::string digits = mac_hex_digits(mac_text);
  if (digits.size() != 12) return {{"error", fmt::format("'{}' is not a MAC address", mac_text)}};
  std::array<uint8_t, 6> mac{};
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  const auto packet = magic_packet(mac);

  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return {{"error", "couldn't open a socket: " + system_error_text(errno)}};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return {{"error", "couldn't open a socket: " + system_error_text(errno)}};
  }
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return {{"error", "couldn't enable broadcast: " + system_error_text(errno)}};
  }

  std::vector<std::string> destinations = {"255.255.255.255"};
  if (auto prefix = ipv4_slash24_broadcast(route_ip); !prefix.empty()) destinations.push_back(prefix + ".255");
  int sent = 0;
  for (const auto& address : destinations) {
    for (uint16_t port : {9, 7}) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) continue;
      if (::sendto(sock.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(packet.size())) {
        ++sent;
      }
    }
  }
  if (sent == 0) return {{"error", "no magic packet could be sent"}};
  return {{"from", route_ip}, {"mac", std::string(mac_text)}, {"sent", sent}};
}

nlohmann::json fleet_op_wake(const nlohmann::json& args) {
  const std::string mac = arg_text(args, "mac").value_or("");
  if (mac_hex_digits(mac).size() != 12) return send_wake(mac, "");
  return send_wake(mac, platform::default_route_mac_ip().ipv4);
}

}  // namespace kelvo::agent::fleet
