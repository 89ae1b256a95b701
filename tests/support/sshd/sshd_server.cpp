#include "tests/support/sshd/sshd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "platform/process.h"

namespace kelvo::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SshdServer::Child {
  platform::ChildProcess process;
};

namespace {

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

const fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
const fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read;

bool run_ok(const std::vector<std::string>& argv, const std::string& input = {}, std::string* out = nullptr) {
  platform::RunOptions o;
  o.spawn.stderr_to = platform::ChildOutput::Capture;
  o.stdin_data = input;
  o.timeout = 30s;
  auto r = platform::run_process(argv, o);
  if (out && r) *out = r->out;
  return r && r->status.success();
}

// useradd and userdel take a lock on the user files; other tests running at
// the same time may hold it for a moment.
bool run_retrying(const std::vector<std::string>& argv, const std::string& input = {}) {
  for (int i = 0; i < 100; ++i) {
    if (run_ok(argv, input)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once the port answers with an SSH banner.
bool answers_ssh(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, 4, 0) == 4 && std::string(buf, 4) == "SSH-";
  }
  ::close(fd);
  return ok;
}

constexpr const char* kUname = R"SH(#!/bin/sh
if [ "$1" = "-m" ]; then echo "${FAKE_UNAME_M:-aarch64}"; else exec /bin/uname "$@"; fi
)SH";

// sudo -S -p '' -- command...
constexpr const char* kSudo = R"SH(#!/bin/sh
rec="$KELVO_FAKE_ROOT/record"
printf '%s\n' "$@" > "$rec/sudo-args"
IFS= read -r line
printf '%s' "$line" > "$rec/sudo-password"
[ "$line" = "$(cat "$KELVO_FAKE_ROOT/password")" ] || { echo "Sorry, try again." >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    -S) shift ;;
    -p) shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ -f "$KELVO_FAKE_ROOT/swap.deb" ]; then cp "$KELVO_FAKE_ROOT/swap.deb" "$HOME/.cache/Kelvo/remote-install.deb"; fi
exec "$@"
)SH";

constexpr const char* kAptGet = R"SH(#!/bin/sh
rec="$KELVO_FAKE_ROOT/record"
printf '%s\n' "$@" > "$rec/apt-args"
for a; do last="$a"; done
sha256sum "$last" | cut -d' ' -f1 | tr -d '\n' > "$rec/apt-digest"
cat > "$rec/apt-stdin"
echo "Selecting previously unselected package kelvo."
exit "${FAKE_APT_EXIT:-0}"
)SH";

constexpr const char* kClaimAgent = R"SH(#!/bin/sh
rec="$KELVO_FAKE_ROOT/record"
printf '%s\n' "$@" >> "$rec/NAME-args"
echo "noise on stderr" >&2
cat "$KELVO_FAKE_ROOT/claim-output"
exit "$(cat "$KELVO_FAKE_ROOT/claim-exit")"
)SH";

std::string claim_agent(const std::string& name) {
  std::string s = kClaimAgent;
  s.replace(s.find("NAME"), 4, name);
  return s;
}

}  // namespace

SshdServer::SshdServer(Options options) : options_(std::move(options)) {
  std::string tmpl = (fs::temp_directory_path() / "kelvo-sshd-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    problem_ = "mkdtemp failed";
    return;
  }
  root_ = tmpl;
  // The test user walks into the root for its shell and fakes.
  fs::permissions(root_, kExec);
  for (const char* d : {"fakebin", "record", "keys"}) fs::create_directories(root_ / d);
  fs::permissions(root_ / "fakebin", kExec);
  fs::permissions(root_ / "record", fs::perms::all);

  user_ = "kt" + to_hex(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(random_bytes(6).data()), 6));
  write_file(root_ / "shell",
             "#!/bin/sh\nKELVO_FAKE_ROOT='" + root_.string() + "'; export KELVO_FAKE_ROOT\n" +
                 "PATH=\"$KELVO_FAKE_ROOT/fakebin:$PATH\"; export PATH\n" +
                 "[ -f \"$KELVO_FAKE_ROOT/env.sh\" ] && . \"$KELVO_FAKE_ROOT/env.sh\"\nexec /bin/sh \"$@\"\n",
             kExec);
  write_file(root_ / "fakebin/uname", kUname, kExec);
  write_file(root_ / "fakebin/sudo", kSudo, kExec);
  write_file(root_ / "fakebin/apt-get", kAptGet, kExec);
  write_file(root_ / "fakebin/kelvo-linux", claim_agent("kelvo-linux"), kExec);
  write_file(root_ / "fakebin/powershell", claim_agent("powershell"), kExec);
  write_file(root_ / "password", options_.password, kReadable);
  set_claim_output("starting the claim\n{\"claimId\":\"claim-1\",\"name\":\"Pi\",\"proofHash\":\"ab12\"}\n");

  if (!run_retrying({"useradd", "-m", "-d", home().string(), "-s", (root_ / "shell").string(), user_})) {
    problem_ = "useradd failed";
    return;
  }
  user_made_ = true;
  if (!run_retrying({"chpasswd"}, user_ + ":" + options_.password + "\n")) {
    problem_ = "chpasswd failed";
    return;
  }
  fs::create_directories("/run/sshd");
  if (!make_keys(options_.host_keys)) {
    problem_ = "ssh-keygen failed";
    return;
  }
  port_ = free_port();
  if (!start()) problem_ = "sshd did not start: " + log();
}

SshdServer::~SshdServer() {
  stop();
  if (user_made_) (void)run_retrying({"userdel", "-f", user_});
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

fs::path SshdServer::home() const { return root_ / "home"; }

bool SshdServer::make_keys(const std::vector<std::string>& types) {
  fs::remove_all(root_ / "keys");
  fs::create_directories(root_ / "keys");
  for (const auto& t : types) {
    if (!run_ok({"ssh-keygen", "-q", "-t", t, "-N", "", "-f", (root_ / "keys" / t).string()})) return false;
  }
  std::ostringstream config;
  config << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
  for (const auto& t : types) config << "HostKey " << (root_ / "keys" / t).string() << "\n";
  if (options_.authorized_key.empty()) {
    config << "PubkeyAuthentication no\n";
  } else {
    write_file(root_ / "authorized_keys", options_.authorized_key + "\n", kReadable);
    config << "PubkeyAuthentication yes\nAuthorizedKeysFile " << (root_ / "authorized_keys").string() << "\n";
  }
  config << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
            "UsePAM yes\nLogLevel VERBOSE\nStrictModes no\nPermitRootLogin no\n"
         << "AllowUsers " << user_ << "\nPidFile " << (root_ / "sshd.pid").string()
         << "\nSubsystem sftp internal-sftp\n";
  key_types_config_ = config.str();
  return true;
}

bool SshdServer::start() {
  std::ostringstream config;
  config << "Port " << port_ << "\n" << key_types_config_.substr(key_types_config_.find('\n') + 1);
  write_file(root_ / "sshd_config", config.str());
  auto child = platform::ChildProcess::spawn(
      {"/usr/sbin/sshd", "-D", "-f", (root_ / "sshd_config").string(), "-E", (root_ / "sshd.log").string()});
  if (!child) return false;
  child_ = std::make_unique<Child>(Child{std::move(*child)});
  for (int i = 0; i < 200; ++i) {
    if (answers_ssh(port_)) return true;
    if (child_->process.has_ended()) return false;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

void SshdServer::stop() {
  if (child_) {
    child_->process.kill_and_reap();
    child_.reset();
  }
}

bool SshdServer::restart_with_new_keys(const std::vector<std::string>& host_keys) {
  stop();
  return make_keys(host_keys) && start();
}

std::optional<std::string> SshdServer::record(const std::string& name) const {
  std::ifstream in(root_ / "record" / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string SshdServer::log() const {
  std::ifstream in(root_ / "sshd.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void SshdServer::set_env_script(const std::string& text) const { write_file(root_ / "env.sh", text, kReadable); }

void SshdServer::set_claim_output(const std::string& text, int exit_status) const {
  write_file(root_ / "claim-output", text, kReadable);
  write_file(root_ / "claim-exit", std::to_string(exit_status), kReadable);
}

void SshdServer::set_swap_package(const std::string& bytes) const {
  write_file(root_ / "swap.deb", bytes, kReadable);
}

std::vector<std::string> SshdServer::keyscan_fingerprints() const {
  std::string scanned, listed;
  if (!run_ok({"ssh-keyscan", "-p", std::to_string(port_), "127.0.0.1"}, {}, &scanned)) return {};
  if (!run_ok({"ssh-keygen", "-l", "-E", "sha256", "-f", "-"}, scanned, &listed)) return {};
  std::vector<std::string> out;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string bits, fp;
    words >> bits >> fp;
    out.push_back(fp);
  }
  return out;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 8);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvo::test
