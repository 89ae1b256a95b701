#pragma once
// The network gate of remote setup: the target must be an online computer of
// the user's Tailscale network, and the SSH connection goes to the address
// the network tool lists for it, never to one found by a name lookup.

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::app {

struct TailscalePeer {
  std::string name;     // "HostName" as given; empty when not a text
  std::string dnsName;  // "DNSName" lower-cased, trailing dots removed
  std::string os;       // "OS", or "computer"
  std::string address;  // standard text form (dotted IPv4, compressed IPv6)
  bool ipv6 = false;
};

inline constexpr std::string_view kGateToolFailed =
    "NO GO — Kelvo could not check your Tailscale network. Open Tailscale and make sure it is connected before "
    "adding this computer.";
inline constexpr std::string_view kGateUnreadable = "NO GO — Kelvo could not read your Tailscale network status.";
inline constexpr std::string_view kGateNoPeers = "NO GO — no Tailscale computers are available to verify.";
inline constexpr std::string_view kGateNotFound =
    "NO GO — this address is not an online computer in your Tailscale network. To protect your password, use that "
    "computer's Tailscale name or address instead.";

// The peer that `normalised_host` names in the tool's status document, or the
// refusal text. The host must already have passed the host rule.
Result<TailscalePeer> find_tailscale_peer(std::string_view status_json, std::string_view normalised_host);

// The whole gate: the host rule, then "<program> status --json" (at most
// `limit`, standard input empty), then the peer search.
Result<TailscalePeer> check_tailscale_peer(std::string_view typed_host, const std::string& program,
                                           std::chrono::milliseconds limit);

}  // namespace kelvo::app
