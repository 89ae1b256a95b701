#include "app/remote_setup/linux_install.h"

#include <libssh2.h>

#include <boost/url/parse.hpp>

#include "app/remote_setup/remote_steps.h"
#include "common/ascii.h"
#include "common/crypto.h"
#include "common/env.h"

namespace kelvo::app {
namespace {

Error fail(std::string_view text) { return Error(std::string(text)); }

constexpr std::string_view kNotArm = "remote installation currently supports ARM64 Linux only";
constexpr std::string_view kRecordRead = "couldn't read the signed Linux package record: ";
constexpr std::string_view kRecordSize = "the signed Linux package record has an unsafe size";
constexpr std::string_view kNoRecord = "Kelvo has no signed Linux package available";
constexpr std::string_view kNoBuild = "the signed Linux package has no valid build number";
constexpr std::string_view kNoChecksum = "the signed Linux package has no valid checksum";
constexpr std::string_view kNotArmPackage =
    "the signed Linux package is not the supported ARM64 Debian update; refusing it";
constexpr std::string_view kDownload = "couldn't download the signed Linux package: ";
constexpr std::string_view kPackageSize = "the Linux package has an unsafe size";
constexpr std::string_view kChecksumDiffers = "the Linux package checksum did not match its signed record";
constexpr std::string_view kBadHome = "the remote Linux account has an unsupported home-folder path";

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// GET `url` keeping at most `cap` + 1 bytes; `too_large` when more came.
struct Download {
  std::string body;
  bool too_large = false;
  std::optional<std::uint64_t> announced;
};

Result<Download> bounded_get(const std::string& url, const HttpProfile& profile, std::uint64_t cap) {
  Download d;
  HttpCall call;
  call.url = url;
  HttpProfile p = profile;
  p.max_body_bytes = 0;
  auto result = http_request(call, p, [&d, cap](std::string_view chunk) {
    d.body.append(chunk);
    if (d.body.size() > cap) {
      d.too_large = true;
      return false;
    }
    return true;
  });
  if (d.too_large) return d;
  if (!result) return result.error();
  if (result->status >= 400) return Error("the server answered with status " + std::to_string(result->status));
  d.announced = result->content_length();
  return d;
}

// The ARM64 Debian package file name on a URL without query or fragment.
bool is_arm64_package_url(const std::string& resolved) {
  auto url = boost::urls::parse_absolute_uri(resolved);
  if (!url || url->has_query() || url->has_fragment()) return false;
  const std::string path = std::string(url->encoded_path());
  const std::string name = path.substr(path.rfind('/') + 1);
  constexpr std::string_view kPrefix = "Kelvo-Linux-ARM64-", kSuffix = ".deb";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

}  // namespace

Result<VerifiedPackage> fetch_signed_linux_package(const RemoteSetupDeps& deps) {
  auto envelope = bounded_get(deps.service_base_url + "/downloads/latest-envelope.json", deps.download_profile,
                              kMaxEnvelopeBytes);
  if (!envelope) return Error(std::string(kRecordRead) + envelope.error().message());
  if (envelope->too_large || envelope->body.empty()) return fail(kRecordSize);
  if (!deps.verify_envelope) return fail("the signed update check is not part of this build");
  auto record = deps.verify_envelope(envelope->body);
  if (!record) return record.error();
  if (!record->has_value()) return fail(kNoRecord);
  const LinuxPackageRecord& linux = **record;
  if (linux.build == 0) return fail(kNoBuild);
  std::string digest = linux.sha256.value_or("");
  for (char& c : digest) c = ascii_lower(c);
  if (!is_lower_hex64(digest)) return fail(kNoChecksum);
  std::optional<std::string> resolved = deps.resolve_update_url ? deps.resolve_update_url(linux.url) : std::nullopt;
  if (!resolved || !is_arm64_package_url(*resolved)) return fail(kNotArmPackage);

  auto package = bounded_get(*resolved, deps.download_profile, kMaxPackageBytes);
  if (!package) return Error(std::string(kDownload) + package.error().message());
  if (package->announced && (*package->announced == 0 || *package->announced > kMaxPackageBytes)) {
    return fail(kPackageSize);
  }
  if (package->too_large || package->body.empty()) return fail(kPackageSize);
  VerifiedPackage out{std::move(package->body), {}};
  out.sha256 = sha256_hex(out.bytes);
  if (out.sha256 != digest) return fail(kChecksumDiffers);
  return out;
}

Result<std::string> checked_home_folder(std::string_view printed) {
  const std::string_view home = trim_ascii_space(printed);
  if (home.empty() || home.front() != '/') return fail(kBadHome);
  for (char c : home) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return fail(kBadHome);
  }
  return std::string(home);
}

std::string install_command(std::string_view remote_path, std::string_view sha256) {
  // Both values passed the checks above (no quote, blank or shell character).
  // The uploaded file belongs to the user, who could swap it after the copy:
  // root copies it into a folder of its own, checks that copy against the
  // signed digest and installs only that copy. apt-get reads nothing of the
  // password line.
  const std::string path(remote_path), digest(sha256);
  return "sudo -S -p '' -- sh -c 'set -e; d=$(mktemp -d); trap \"rm -rf -- \\\"\\$d\\\"\" EXIT; cp -- \"" + path +
         "\" \"$d/remote-install.deb\"; echo \"" + digest +
         "  $d/remote-install.deb\" | sha256sum -c --status -; env DEBIAN_FRONTEND=noninteractive apt-get install "
         "-y \"$d/remote-install.deb\" </dev/null' && rm -f \"$HOME/.cache/Kelvo/remote-install.deb\"";
}

Result<void> scp_upload(SshConnection& connection, const std::string& remote_path, std::string_view data) {
  SshChannel channel(libssh2_scp_send64(connection.session(), remote_path.c_str(), 0600,
                                        static_cast<libssh2_int64_t>(data.size()), 0, 0));
  if (!channel || !write_channel_all(channel.get(), data)) {
    return fail("couldn't securely copy the verified Linux package");
  }
  if (libssh2_channel_send_eof(channel.get()) != 0 || libssh2_channel_wait_eof(channel.get()) != 0 ||
      !close_channel_and_wait(channel.get())) {
    return fail("the package copy ended unexpectedly");
  }
  return success();
}

Result<void> install_linux_package_remote(SshConnection& connection, std::string_view password,
                                          const RemoteSetupDeps& deps) {
  auto machine = run_remote_setup_command(connection, "linux", "uname -m");
  if (!machine) return machine.error();
  const std::string_view arch = trim_ascii_space(*machine);
  if (arch != "aarch64" && arch != "arm64") return fail(kNotArm);

  auto package = fetch_signed_linux_package(deps);
  if (!package) return package.error();

  auto printed = run_remote_setup_command(connection, "linux", "printf '%s\\n' \"$HOME\"");
  if (!printed) return printed.error();
  auto home = checked_home_folder(*printed);
  if (!home) return home.error();
  const std::string remote_path = *home + (home->back() == '/' ? "" : "/") + std::string(kRemotePackage);

  auto made = run_remote_setup_command(connection, "linux",
                                       "mkdir -p \"$HOME/.cache/Kelvo\" && chmod 700 \"$HOME/.cache/Kelvo\"");
  if (!made) return made.error();
  if (auto copied = scp_upload(connection, remote_path, package->bytes); !copied) return copied.error();

  SshChannel channel = connection.open_session_channel();
  if (!channel) return fail("couldn't open the secure installer channel");
  const std::string command = install_command(remote_path, package->sha256);
  if (libssh2_channel_process_startup(channel.get(), "exec", 4, command.data(),
                                      static_cast<unsigned>(command.size())) != 0) {
    return fail("the remote computer couldn't start the signed package installer");
  }
  if (!write_channel_all(channel.get(), std::string(password) + "\n")) {
    return fail("couldn't pass the installer authorization");
  }
  if (libssh2_channel_send_eof(channel.get()) != 0) {
    return fail("the installer authorization channel closed unexpectedly");
  }
  std::string output;
  if (!read_channel_to_end(channel.get(), output) || !is_valid_utf8(output)) {
    return fail("couldn't read the package installer result");
  }
  if (!close_channel_and_wait(channel.get())) return fail("the package installer closed unexpectedly");
  if (!channel_exited_zero(connection.session(), channel.get())) {
    return fail("Kelvo's signed Linux package could not be installed on that computer");
  }
  return success();
}

}  // namespace kelvo::app
