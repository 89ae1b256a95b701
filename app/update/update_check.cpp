#include "app/update/update_check.h"

#include <fmt/format.h>

#include "app/update/update_envelope.h"
#include "common/ascii.h"

namespace kelvo::app {
namespace {

constexpr const char* kUnsafeSize = "the update envelope has an unsafe size; refusing it";

bool has_non_space(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return true;
  }
  return false;
}

}  // namespace

HeadRefusal check_update_head(long status, const HttpHeaders& headers, std::uint64_t limit) {
  HeadRefusal r;
  if (status >= 400) {
    r.status_error = fmt::format("the server answered with status {}", status);
    return r;
  }
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    auto n = parse_content_length(value);
    r.unsafe_size = n && (*n == 0 || *n > limit);
    break;
  }
  return r;
}

Result<WindowsRelease> fetch_update_envelope(const UpdateConfig& config) {
  std::optional<std::string> refused;
  std::string body;
  bool too_large = false;
  bool head_ok = false;
  HttpCall call{.url = config.base_url + "/downloads/latest-envelope.json"};
  call.on_head = [&](long status, const HttpHeaders& headers) {
    const HeadRefusal head = check_update_head(status, headers, kEnvelopeLimit);
    if (!head.status_error.empty()) refused = "couldn't read the update envelope: " + head.status_error;
    if (head.unsafe_size) refused = kUnsafeSize;
    if (head.refused()) return false;
    head_ok = true;
    return true;
  };
  // One byte past the limit is enough to know the body is too large.
  auto answer = http_request(call, config.profile, [&](std::string_view chunk) {
    const std::size_t room = kEnvelopeLimit + 1 - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() > kEnvelopeLimit) {
      too_large = true;
      return false;
    }
    return true;
  });
  if (refused) return Error(*refused);
  if (too_large) return Error(kUnsafeSize);
  if (!answer) {
    // Once the answer's head was accepted, a failure is a cut-short body.
    if (head_ok) return Error("the update envelope was cut short: " + answer.error().message());
    return Error("couldn't read the update envelope: " + answer.error().message());
  }
  if (body.empty()) return Error(kUnsafeSize);
  return release_from_envelope(body, config.base_url);
}

Result<WindowsRelease> release_from_envelope(std::string_view body, std::string_view base_url) {
  auto manifest = verify_update_envelope(body);
  if (!manifest) return manifest.error();
  const RawWindowsUpdate& win = manifest->win;
  if (win.build == 0) return Error("the signed Windows update has no valid build number; refusing it");
  std::string sha = win.sha256.value_or("");
  for (char& c : sha) c = ascii_lower(c);
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Error("the manifest has no checksum for the Windows build; refusing to run it");
  }
  auto url = resolve_trusted_update_url(win.url, base_url);
  if (!url) return Error("the Windows artifact is outside the trusted update origin; refusing it");
  WindowsRelease r;
  r.version = win.version && has_non_space(*win.version) ? *win.version : fmt::format("build {}", win.build);
  r.notes = win.notes.value_or("");
  r.url = std::move(*url);
  r.sha256 = std::move(sha);
  r.build = win.build;
  return r;
}

nlohmann::json update_reply_object(const WindowsRelease& release, const UpdateConfig& config) {
  return {
      {"available", release.build > config.installed_build},
      {"systemManaged", false},
      {"manualUpdate", false},
      {"installedVersion", config.installed_version},
      {"installedBuild", config.installed_build},
      {"latestVersion", release.version},
      {"latestBuild", release.build},
      {"notes", release.notes},
  };
}

}  // namespace kelvo::app
