#include "agent/program/stdin_secret.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "agent/program/args.h"
#include "common/env.h"
#include "common/file_io.h"

namespace kelvo::agent {
namespace {

constexpr const char* kPasswordRequired =
    "password required (--password-stdin preferred; --password or KELVO_PASSWORD supported for compatibility)";

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// The terminal's settings while its echo is off, for a signal that ends the
// process during the prompt: the shell must not be left without echo.
int g_quiet_fd = -1;
termios g_saved_termios{};

extern "C" void restore_echo_and_reraise(int sig) {
  if (g_quiet_fd >= 0) tcsetattr(g_quiet_fd, TCSANOW, &g_saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off (the line end still shows) for as long as it lives, and the
// signals that end the process restore it first.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &g_saved_termios) != 0) return;
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    g_quiet_fd = fd;
    struct sigaction action {};
    action.sa_handler = restore_echo_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous_[i]);
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
      restore();
      return;
    }
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

  void restore() {
    if (g_quiet_fd < 0) return;
    tcsetattr(g_quiet_fd, TCSANOW, &g_saved_termios);
    g_quiet_fd = -1;
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }

  std::array<struct sigaction, 3> previous_{};
};

// The password line: from a terminal after a prompt on standard error and
// without echo; from anything else (a pipe, a file) as it comes.
Result<std::string> read_password_line(int fd) {
  if (!isatty(fd)) return read_stdin_secret(fd);
  constexpr std::string_view kPrompt = "Password: ";
  (void)!::write(STDERR_FILENO, kPrompt.data(), kPrompt.size());
  EchoOff quiet(fd);
  return read_stdin_secret(fd);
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
    auto line = read_password_line(fd);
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
