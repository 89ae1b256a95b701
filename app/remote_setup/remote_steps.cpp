#include "app/remote_setup/remote_steps.h"

#include <libssh2.h>

#include "app/remote_setup/input_checks.h"
#include "app/remote_setup/tailscale_gate.h"
#include "common/ascii.h"
#include "common/env.h"
#include "common/json.h"

namespace kelvo::app {
namespace {

constexpr std::string_view kLinuxAgent = "kelvo-linux";
constexpr std::string_view kMacAgent = "/Applications/Kelvo.app/Contents/MacOS/tq-agent";
constexpr std::string_view kWindowsAgent = "& 'C:\\Program Files\\Kelvo\\tq-agent.exe'";

Error refusal(std::string_view text) { return Error(std::string(text)); }

}  // namespace

SshLimits ssh_limits(const RemoteSetupTimings& timings) {
  return SshLimits{timings.connect_timeout, timings.ssh_timeout};
}

nlohmann::json probe_object(const TailscalePeer& peer, const SshConnection& connection) {
  return {{"fingerprint", connection.fingerprint()},
          {"hostKeyType", std::string(host_key_type_name(connection.host_key_type()))},
          {"trust",
           {{"status", "go"},
            {"name", peer.name},
            {"dnsName", peer.dnsName},
            {"os", peer.os},
            {"address", peer.address}}}};
}

Result<nlohmann::json> probe_remote_host(std::string_view host, std::uint16_t port, const RemoteSetupDeps& deps) {
  auto peer = check_tailscale_peer(host, deps.tailscale_program, deps.timings.tailscale_limit);
  if (!peer) return peer.error();
  auto connection = SshConnection::connect(*peer, port, ssh_limits(deps.timings));
  if (!connection) return connection.error();
  return probe_object(*peer, *connection);
}

Result<SshConnection> open_claim_session(std::string_view host, std::uint16_t port, std::string_view username,
                                         std::string_view password, std::string_view expected_fingerprint,
                                         const RemoteSetupDeps& deps) {
  if (auto refused = check_credentials(username, password)) return refusal(*refused);
  if (auto refused = check_fingerprint(expected_fingerprint)) return refusal(*refused);
  auto peer = check_tailscale_peer(host, deps.tailscale_program, deps.timings.tailscale_limit);
  if (!peer) return peer.error();
  auto connection = SshConnection::connect(*peer, port, ssh_limits(deps.timings));
  if (!connection) return connection.error();
  if (!ascii_iequals(connection->fingerprint(), expected_fingerprint)) {
    return refusal("this computer's identity changed. Stop and verify it before entering a password.");
  }
  const std::string_view user = trim_unicode_white_space(username);
  constexpr std::string_view kRejected = "the SSH username or password was not accepted";
  if (user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    return refusal(kRejected);
  }
  if (!connection->authenticate_password(user, password)) return refusal(kRejected);
  return std::move(*connection);
}

Result<std::string> remote_claim_command(std::string_view platform, bool completion, std::string_view base_url) {
  const std::string_view verb = completion ? "remote-claim-complete" : "remote-claim-request";
  if (platform == "linux") return std::string(kLinuxAgent) + " " + std::string(verb);
  std::string_view agent;
  if (platform == "macos") {
    agent = kMacAgent;
  } else if (platform == "windows") {
    agent = kWindowsAgent;
  } else {
    return refusal(kBadPlatform);
  }
  return std::string(agent) + " " + std::string(verb) + " --server " + std::string(base_url);
}

Result<std::string> run_remote_setup_command(SshConnection& connection, std::string_view platform,
                                             std::string_view command) {
  SshChannel channel = connection.open_session_channel();
  if (!channel) return refusal("couldn't open the secure setup channel");
  std::string line = platform == "windows"
                         ? "powershell -NoProfile -NonInteractive -Command \"" + std::string(command) + "\""
                         : std::string(command);
  if (libssh2_channel_process_startup(channel.get(), "exec", 4, line.data(), static_cast<unsigned>(line.size())) !=
      0) {
    return refusal("the remote computer couldn't start Kelvo setup");
  }
  std::string out;
  if (!read_channel_to_end(channel.get(), out) || !is_valid_utf8(out)) {
    return refusal("couldn't read the remote setup result");
  }
  if (!close_channel_and_wait(channel.get())) return refusal("the remote setup connection closed unexpectedly");
  if (!channel_exited_zero(connection.session(), channel.get())) {
    return refusal("Kelvo setup on the remote computer did not finish. Make sure it is installed for that user.");
  }
  return out;
}

std::optional<nlohmann::json> find_claim_line(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    auto value = parse_json_strict(line);
    if (!value || !value->is_object()) continue;
    auto id = value->find("claimId");
    auto proof = value->find("proofHash");
    if (id != value->end() && id->is_string() && proof != value->end() && proof->is_string()) return *value;
  }
  return std::nullopt;
}

}  // namespace kelvo::app
