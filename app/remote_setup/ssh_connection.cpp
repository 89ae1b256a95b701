#include "app/remote_setup/ssh_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh2.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "app/remote_setup/input_checks.h"
#include "common/crypto.h"

namespace kelvo::app {
namespace {

constexpr unsigned kChannelWindow = 2097152;
constexpr unsigned kChannelPacket = 32768;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { (void)libssh2_init(0); });
}

// A TCP connection to one address within `limit`; -1 on failure.
int connect_tcp(const TailscalePeer& peer, std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (peer.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, peer.address.c_str(), &a->sin6_addr) != 1) return -1;
    addr_len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, peer.address.c_str(), &a->sin_addr) != 1) return -1;
    addr_len = sizeof *a;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      rc = 0;
    } else {
      rc = -1;
    }
  }
  if (rc != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool set_socket_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

std::string_view host_key_type_name(int type) {
  static constexpr std::array<std::string_view, 7> kNames = {"Unknown",  "Rsa",      "Dss",    "Ecdsa256",
                                                             "Ecdsa384", "Ecdsa521", "Ed25519"};
  if (type < 0 || type >= static_cast<int>(kNames.size())) return kNames[0];
  return kNames[static_cast<std::size_t>(type)];
}

std::string host_key_fingerprint(std::string_view blob) { return sha256_hex(blob); }

SshChannel::SshChannel(SshChannel&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}

SshChannel& SshChannel::operator=(SshChannel&& other) noexcept {
  if (this != &other) {
    if (channel_) libssh2_channel_free(channel_);
    channel_ = std::exchange(other.channel_, nullptr);
  }
  return *this;
}

SshChannel::~SshChannel() {
  if (channel_) libssh2_channel_free(channel_);
}

SshConnection::SshConnection(SshConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      session_(std::exchange(other.session_, nullptr)),
      host_key_type_(other.host_key_type_),
      fingerprint_(std::move(other.fingerprint_)) {}

SshConnection& SshConnection::operator=(SshConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    session_ = std::exchange(other.session_, nullptr);
    host_key_type_ = other.host_key_type_;
    fingerprint_ = std::move(other.fingerprint_);
  }
  return *this;
}

SshConnection::~SshConnection() { close(); }

void SshConnection::close() {
  if (session_) {
    libssh2_session_disconnect(session_, "done");
    libssh2_session_free(session_);
    session_ = nullptr;
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<SshConnection> SshConnection::connect(const TailscalePeer& peer, std::uint16_t port,
                                             const SshLimits& limits) {
  if (auto refused = check_port(port)) return Error(std::string(*refused));
  init_library();
  SshConnection c;
  c.fd_ = connect_tcp(peer, port, limits.connect_timeout);
  if (c.fd_ < 0) return Error("couldn't reach that computer over SSH");
  if (!set_socket_timeouts(c.fd_, limits.ssh_timeout)) return Error("couldn't configure the SSH connection");
  c.session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!c.session_) return Error("couldn't start the SSH connection");
  libssh2_session_set_blocking(c.session_, 1);
  libssh2_session_set_timeout(c.session_, static_cast<long>(limits.ssh_timeout.count()));
  if (libssh2_session_handshake(c.session_, c.fd_) != 0) {
    return Error("that computer didn't complete the SSH security check");
  }
  std::size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(c.session_, &len, &type);
  if (!key || len == 0) return Error("that computer didn't provide an SSH identity");
  c.host_key_type_ = type;
  c.fingerprint_ = host_key_fingerprint(std::string_view(key, len));
  return c;
}

bool SshConnection::authenticate_password(std::string_view username, std::string_view password) {
  const int rc = libssh2_userauth_password_ex(session_, username.data(), static_cast<unsigned>(username.size()),
                                              password.data(), static_cast<unsigned>(password.size()), nullptr);
  return rc == 0 && libssh2_userauth_authenticated(session_) == 1;
}

SshChannel SshConnection::open_session_channel() {
  static constexpr std::string_view kType = "session";
  SshChannel channel(libssh2_channel_open_ex(session_, kType.data(), static_cast<unsigned>(kType.size()),
                                             kChannelWindow, kChannelPacket, nullptr, 0));
  if (channel) libssh2_channel_handle_extended_data2(channel.get(), LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  return channel;
}

bool read_channel_to_end(LIBSSH2_CHANNEL* channel, std::string& out) {
  std::array<char, 32768> buf;
  for (;;) {
    const ssize_t n = libssh2_channel_read_ex(channel, 0, buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) return true;  // end of the stream
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

bool write_channel_all(LIBSSH2_CHANNEL* channel, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = libssh2_channel_write_ex(channel, 0, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool close_channel_and_wait(LIBSSH2_CHANNEL* channel) {
  return libssh2_channel_close(channel) == 0 && libssh2_channel_wait_closed(channel) == 0;
}

bool channel_exited_zero(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) {
  char* signal = nullptr;
  std::size_t signal_len = 0;
  if (libssh2_channel_get_exit_signal(channel, &signal, &signal_len, nullptr, nullptr, nullptr, nullptr) == 0 &&
      signal) {
    libssh2_free(session, signal);
    return false;
  }
  return libssh2_channel_get_exit_status(channel) == 0;
}

}  // namespace kelvo::app
