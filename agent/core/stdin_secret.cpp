#include "agent/core/stdin_secret.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/core/args.h"
#include "common/env.h"
#include "common/file_io.h"

namespace kelvo::agent {
namespace {

constexpr const char* kPasswordRequired =
    "password required (--password-stdin preferred; --password or KELVO_PASSWORD supported for compatibility)";

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

}  // namespace

Result<std::string> read_stdin_secret(int fd) {
  // Room for the limit plus CR LF; a line without its line feed in that
  // room is too long.
  constexpr std::size_t kMaxRead = kMaxStdinSecretBytes + 2;
  std::string line;
  line.reserve(64);
  // One byte at a time: whatever follows the line feed (the two-factor
  // code) stays unread for the next call.
  while (line.size() < kMaxRead) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (line.size() > kMaxStdinSecretBytes) return Error("password from stdin exceeds the 4096-byte limit");
  if (!is_valid_utf8(line)) return Error("password from stdin must be UTF-8");
  if (line.empty()) return Error("password from stdin is empty");
  return line;
}

Result<AccountSecrets> password_from_options(const std::vector<std::string>& args,
                                             const std::optional<std::string>& env_password, int fd) {
  const bool from_stdin = has_arg(args, "--password-stdin");
  const bool code_from_stdin = has_arg(args, "--two-factor-stdin");
  if (code_from_stdin && !from_stdin) return Error("--two-factor-stdin requires --password-stdin");

  AccountSecrets secrets;
  const std::optional<std::string> arg_password = option_value(args, "--password");
  if (from_stdin) {
    if (arg_password) return Error("use only one of --password-stdin or --password");
    auto line = read_stdin_secret(fd);
    if (!line) return line.error();
    secrets.password = std::move(*line);
  } else if (arg_password) {
    // An empty value is refused even when KELVO_PASSWORD holds one.
    if (arg_password->empty()) return Error(kPasswordRequired);
    secrets.password = *arg_password;
  } else if (env_password && !env_password->empty()) {
    secrets.password = *env_password;
  } else {
    return Error(kPasswordRequired);
  }

  if (code_from_stdin) {
    auto code = read_stdin_secret(fd);
    if (!code) return Error("two-factor code from stdin is empty, invalid, or too long");
    secrets.two_factor_code = std::move(*code);
  }
  return secrets;
}

}  // namespace kelvo::agent
