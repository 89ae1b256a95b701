#pragma once
// One SSH connection on libssh2 in blocking mode, with every wait bounded:
// the TCP connect by its own limit, every later wait on the server by the
// session's time-out (socket time-outs alone do not bound libssh2's waits).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/remote_setup/tailscale_gate.h"
#include "common/result.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

namespace kelvo::app {

struct SshLimits {
  std::chrono::milliseconds connect_timeout{12000};
  std::chrono::milliseconds ssh_timeout{30000};
};

// The name of a host key type number as libssh2 reports it.
std::string_view host_key_type_name(int type);
// SHA-256 of the public-key blob in SSH wire format, 64 lower-case hex digits.
std::string host_key_fingerprint(std::string_view blob);

// A channel, freed when it goes.
class SshChannel {
 public:
  SshChannel() = default;
  explicit SshChannel(LIBSSH2_CHANNEL* channel) : channel_(channel) {}
  SshChannel(SshChannel&& other) noexcept;
  SshChannel& operator=(SshChannel&& other) noexcept;
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  ~SshChannel();

  LIBSSH2_CHANNEL* get() const { return channel_; }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

class SshConnection {
 public:
  SshConnection(SshConnection&&) noexcept;
  SshConnection& operator=(SshConnection&&) noexcept;
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  ~SshConnection();

  // Connect, handshake and take the host key; the refusal text on failure.
  static Result<SshConnection> connect(const TailscalePeer& peer, std::uint16_t port, const SshLimits& limits);

  int host_key_type() const { return host_key_type_; }
  const std::string& fingerprint() const { return fingerprint_; }
  LIBSSH2_SESSION* session() const { return session_; }

  // Password authentication only; true when the server accepted it.
  bool authenticate_password(std::string_view username, std::string_view password);

  // A "session" channel (window 2,097,152, packets of 32,768) whose standard
  // error the library drops, so a chatty command cannot stall its window.
  SshChannel open_session_channel();

 private:
  SshConnection() = default;
  void close();

  int fd_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
  int host_key_type_ = 0;
  std::string fingerprint_;
};

// Reads stream 0 of `channel` to its end; false on a read failure.
bool read_channel_to_end(LIBSSH2_CHANNEL* channel, std::string& out);
// Writes all of `data` on stream 0; false on a failure.
bool write_channel_all(LIBSSH2_CHANNEL* channel, std::string_view data);
// Sends our close and waits for the server's; false on a failure.
bool close_channel_and_wait(LIBSSH2_CHANNEL* channel);
// The command's exit status; a command ended by a signal is not a success.
bool channel_exited_zero(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel);

}  // namespace kelvo::app
