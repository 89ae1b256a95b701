#include "app/remote_setup/tailscale_gate.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <vector>

#include "app/remote_setup/input_checks.h"
#include "common/ascii.h"
#include "common/json.h"
#include "platform/process.h"

namespace kelvo::app {
namespace {

struct Ip {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};

  bool operator==(const Ip& o) const { return v6 == o.v6 && bytes == o.bytes; }

  std::string text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
};

std::optional<Ip> parse_ip(const std::string& text) {
  Ip ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string text_member(const nlohmann::json& peer, const char* key) {
  auto it = peer.find(key);
  return it != peer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dns_form(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  for (char& c : text) c = ascii_lower(c);
  return text;
}

std::vector<Ip> peer_addresses(const nlohmann::json& peer) {
  std::vector<Ip> out;
  auto it = peer.find("TailscaleIPs");
  if (it == peer.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    if (!entry.is_string()) continue;
    if (auto ip = parse_ip(entry.get<std::string>())) out.push_back(*ip);
  }
  return out;
}

TailscalePeer make_peer(const nlohmann::json& peer, std::string name, std::string dns, const Ip& address) {
  TailscalePeer out;
  out.name = std::move(name);
  out.dnsName = std::move(dns);
  auto os = peer.find("OS");
  out.os = os != peer.end() && os->is_string() ? os->get<std::string>() : "computer";
  out.address = address.text();
  out.ipv6 = address.v6;
  return out;
}

}  // namespace

Result<TailscalePeer> find_tailscale_peer(std::string_view status_json, std::string_view normalised_host) {
  auto doc = parse_json_strict(status_json, 128);
  if (!doc) return Error(std::string(kGateUnreadable));
  if (!doc->is_object()) return Error(std::string(kGateNoPeers));
  auto peers = doc->find("Peer");
  if (peers == doc->end() || !peers->is_object()) return Error(std::string(kGateNoPeers));

  const std::optional<Ip> host_ip = parse_ip(std::string(normalised_host));
  // nlohmann's object keeps its members sorted bytewise by key.
  for (const auto& [key, peer] : peers->items()) {
    (void)key;
    if (!peer.is_object()) continue;
    auto online = peer.find("Online");
    if (online == peer.end() || !online->is_boolean() || !online->get<bool>()) continue;
    std::string name = text_member(peer, "HostName");
    std::string dns = dns_form(text_member(peer, "DNSName"));
    const std::vector<Ip> addresses = peer_addresses(peer);
    if (host_ip) {
      for (const Ip& ip : addresses) {
        if (ip == *host_ip) return make_peer(peer, std::move(name), std::move(dns), ip);
      }
      continue;
    }
    if (!ascii_iequals(normalised_host, name) && !ascii_iequals(normalised_host, dns)) continue;
    if (addresses.empty()) continue;
    const Ip* chosen = &addresses.front();
    for (const Ip& ip : addresses) {
      if (!ip.v6) {
        chosen = &ip;
        break;
      }
    }
    return make_peer(peer, std::move(name), std::move(dns), *chosen);
  }
  return Error(std::string(kGateNotFound));
}

Result<TailscalePeer> check_tailscale_peer(std::string_view typed_host, const std::string& program,
                                           std::chrono::milliseconds limit) {
  const std::string host = normalise_host(typed_host);
  if (auto refused = check_host(host)) return Error(std::string(*refused));

  platform::RunOptions options;
  options.spawn.stdout_to = platform::ChildOutput::Capture;
  options.spawn.stderr_to = platform::ChildOutput::Capture;
  options.stdin_data = std::string();
  options.timeout = limit;
  auto ran = platform::run_process({program, "status", "--json"}, options);
  if (!ran || ran->timed_out || !ran->status.success() || ran->out_truncated) {
    return Error(std::string(kGateToolFailed));
  }
  return find_tailscale_peer(ran->out, host);
}

}  // namespace kelvo::app
