#pragma once
// What remote setup is given: its time limits, the service it approves claims
// with and downloads from, the network tool, and the signed-envelope check
// that the update work provides.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/account_session.h"
#include "common/http_client.h"
#include "common/result.h"

namespace kelvo::app {

struct RemoteSetupTimings {
  // The network tool's status command; past it the tool counts as failed.
  std::chrono::milliseconds tailscale_limit{15000};
  // The TCP connection to the SSH server.
  std::chrono::milliseconds connect_timeout{12000};
  // Every later wait on the SSH server (handshake, auth, channels, reads).
  std::chrono::milliseconds ssh_timeout{30000};
};

// The Linux record of a verified update manifest.
struct LinuxPackageRecord {
  std::uint64_t build = 0;
  std::string url;
  std::optional<std::string> sha256;
};

// Checks an update envelope's signature and reads its manifest: the Linux
// record (nullopt when the manifest has none) or the refusal text as the
// error's message.
using EnvelopeVerifier = std::function<Result<std::optional<LinuxPackageRecord>>(std::string_view envelope_json)>;
// An artifact URL of a record as the absolute URL to download, or nullopt
// when it may not be downloaded.
using TrustedUrlResolver = std::function<std::optional<std::string>(std::string_view url)>;

struct RemoteSetupDeps {
  // https origin without a trailing slash.
  std::string service_base_url;
  HttpProfile service_profile = default_service_profile();
  HttpProfile download_profile = update_download_profile();
  // The saved session; claims are refused without one.
  AccountSession* account = nullptr;
  // The network tool, looked up on PATH unless it holds a "/".
  std::string tailscale_program = "tailscale";
  RemoteSetupTimings timings;
  // Empty: the Linux install refuses with a clear text.
  EnvelopeVerifier verify_envelope;
  TrustedUrlResolver resolve_update_url;
};

}  // namespace kelvo::app

namespace kelvo::app {

// The desktop's settings: the service at `base_url` with the CA of
// TQ_TEST_CA_FILE on both client profiles, the network tool on PATH. The
// envelope check and URL rule stay empty until the update work provides them.
RemoteSetupDeps desktop_remote_setup_deps(std::string base_url);

}  // namespace kelvo::app
