#pragma once
// The SSH steps of remote setup that the page's requests and the helper mode
// share: the probe, the authenticated claim session, the remote agent's
// commands and running one of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/remote_setup/remote_setup_config.h"
#include "app/remote_setup/ssh_connection.h"
#include "common/result.h"

namespace kelvo::app {

inline constexpr std::string_view kNoValidClaim = "the remote computer did not return a valid Kelvo setup request";
inline constexpr std::string_view kBadPlatform = "choose Linux, macOS, or Windows";

SshLimits ssh_limits(const RemoteSetupTimings& timings);

// The probe object: fingerprint, hostKeyType and the gate's trust object.
nlohmann::json probe_object(const TailscalePeer& peer, const SshConnection& connection);

// Gate, then connect; nothing is authenticated and no channel is opened.
Result<nlohmann::json> probe_remote_host(std::string_view host, std::uint16_t port, const RemoteSetupDeps& deps);

// The input rules, the gate, the connection, the fingerprint comparison and
// password authentication, in that order.
Result<SshConnection> open_claim_session(std::string_view host, std::uint16_t port, std::string_view username,
                                         std::string_view password, std::string_view expected_fingerprint,
                                         const RemoteSetupDeps& deps);

// The remote agent's claim request or completion command for `platform`
// ("linux", "macos" or "windows", exactly); `base_url` without a trailing "/".
Result<std::string> remote_claim_command(std::string_view platform, bool completion, std::string_view base_url);

// Runs one fixed command on a new channel and returns its standard output
// (the windows platform wraps it in a PowerShell line).
Result<std::string> run_remote_setup_command(SshConnection& connection, std::string_view platform,
                                             std::string_view command);

// The claim request in a command's output: the first line that is a JSON
// object with text "claimId" and "proofHash" (a log line such as "0" or "[]"
// is passed over).
std::optional<nlohmann::json> find_claim_line(std::string_view output);

}  // namespace kelvo::app
