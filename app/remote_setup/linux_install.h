#pragma once
// Installs the agent's signed Debian package on a remote 64-bit ARM Linux
// computer: the package is downloaded and checked here first, copied into
// the remote user's cache folder over SCP, then checked again and installed
// as root under one sudo that reads the SSH password from standard input.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/remote_setup/remote_setup_config.h"
#include "app/remote_setup/ssh_connection.h"
#include "common/result.h"

namespace kelvo::app {

inline constexpr std::uint64_t kMaxEnvelopeBytes = 1048576;
inline constexpr std::uint64_t kMaxPackageBytes = 268435456;

// The remote file below the home folder.
inline constexpr std::string_view kRemotePackage = ".cache/Kelvo/remote-install.deb";

// The downloaded and checked package.
struct VerifiedPackage {
  std::string bytes;
  std::string sha256;  // lower-case hex
};

// The envelope, its Linux record and the package, checked on this computer.
Result<VerifiedPackage> fetch_signed_linux_package(const RemoteSetupDeps& deps);

// The remote home folder from `printf '%s\n' "$HOME"` output, or nothing when
// it is not a plain absolute path.
Result<std::string> checked_home_folder(std::string_view printed);

// The one sudo command that copies the uploaded file into a private folder of
// root's, checks it against `sha256` and installs that copy.
std::string install_command(std::string_view remote_path, std::string_view sha256);

// Uploads `data` to `remote_path` with mode 0600 over SCP.
Result<void> scp_upload(SshConnection& connection, const std::string& remote_path, std::string_view data);

// The whole install on an authenticated session.
Result<void> install_linux_package_remote(SshConnection& connection, std::string_view password,
                                          const RemoteSetupDeps& deps);

}  // namespace kelvo::app
