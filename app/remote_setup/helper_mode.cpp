#include "app/remote_setup/helper_mode.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/remote_setup/linux_install.h"
#include "app/remote_setup/remote_steps.h"
#include "common/env.h"
#include "common/json.h"

namespace kelvo::app {
namespace {

struct HelperInput {
  std::string action, host, username, password, expectedFingerprint, platform;
  std::uint16_t port = 22;
};

nlohmann::json failure(std::string text) { return {{"error", std::move(text)}, {"ok", false}}; }

bool take_text(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<HelperInput> decode(std::string_view text) {
  auto doc = parse_json_strict(text, 128);
  if (!doc || !doc->is_object()) return std::nullopt;
  HelperInput in;
  if (!take_text(*doc, "action", in.action) || !take_text(*doc, "host", in.host) ||
      !take_text(*doc, "username", in.username) || !take_text(*doc, "password", in.password) ||
      !take_text(*doc, "expectedFingerprint", in.expectedFingerprint) || !take_text(*doc, "platform", in.platform)) {
    return std::nullopt;
  }
  if (auto port = doc->find("port"); port != doc->end()) {
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return std::nullopt;
    in.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  return in;
}

}  // namespace

nlohmann::json remote_setup_step(std::string_view input, const RemoteSetupDeps& deps) {
  auto in = decode(input);
  if (!in) return failure("invalid remote setup request");
  if (in->action == "probe") {
    auto probe = probe_remote_host(in->host, in->port, deps);
    if (!probe) return failure(probe.error().message());
    return {{"ok", true}, {"probe", std::move(*probe)}};
  }
  if (in->action != "request" && in->action != "complete") return failure("invalid remote setup action");
  const bool complete = in->action == "complete";
  auto command = remote_claim_command(in->platform, complete, deps.service_base_url);
  if (!command) return failure(command.error().message());

  auto connection = open_claim_session(in->host, in->port, in->username, in->password, in->expectedFingerprint, deps);
  if (!connection) return failure(connection.error().message());
  if (!complete && in->platform == "linux") {
    if (auto installed = install_linux_package_remote(*connection, in->password, deps); !installed) {
      return failure(installed.error().message());
    }
  }
  auto output = run_remote_setup_command(*connection, in->platform, *command);
  if (!output) return failure(output.error().message());
  if (complete) return {{"ok", true}};
  auto claim = find_claim_line(*output);
  if (!claim) return failure(std::string(kNoValidClaim));
  return {{"ok", true}, {"request", std::move(*claim)}};
}

int run_remote_setup_helper(int in_fd, std::FILE* out, const RemoteSetupDeps& deps) {
  std::string input;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kelvo-app: cannot read the remote setup request: %s\n", std::strerror(errno));
      return 1;
    }
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(input)) {
    std::fprintf(stderr, "kelvo-app: the remote setup request is not UTF-8 text\n");
    return 1;
  }
  const std::string line = to_wire(remote_setup_step(input, deps)) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace kelvo::app
