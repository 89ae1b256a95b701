#pragma once
// A stand-in for the Kelvo service on 127.0.0.1, enough to watch a computer:
//   - POST /api/app/login enrolls a device when the password matches the one
//     the service was started with (there is no built-in password);
//   - the agent's signaling WebSocket registers with the issued device key;
//   - GET /view/<token> serves the viewer page, whose own WebSocket asks to
//     view a monitor (or the files only); the service then sends the agent
//     "incoming" and relays "signal" payloads both ways, "peer-gone" when the
//     page leaves and the page a "bye" when the agent ends the session.
// For the desktop app it also signs in (the same password), lists this
// computer as the account's machine, issues viewer tickets and speaks the
// support invitations of `tq-agent mayday` (register, rotate, revoke).
// A viewing session is granted the clipboard and the files, and control when
// the page asks for it: the page's user is the computer's owner.
// The token is random per start, so no other web page can reach the viewer's
// WebSocket by guessing its address.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelvo::local_service {

struct Options {
  std::string enroll_password;          // empty: enrollment is refused
  std::filesystem::path page_dir;       // viewer.html and its scripts
  std::uint16_t port = 0;               // 0: a free port
  // https and wss on "localhost" with a certificate from a CA made at start
  // (ca_file()), as the desktop app requires of its service.
  bool tls = false;
  nlohmann::json ice_servers = nlohmann::json::array();
  // One line per event (agent registered, viewer joined, session ended).
  std::function<void(const std::string&)> log;
};

class LocalService {
 public:
  // Throws std::runtime_error when the page files cannot be read, and
  // boost::system::system_error when the port is taken.
  explicit LocalService(Options options);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Base URL for `tq-agent enroll --server`.
  std::string service_url() const;
  // The viewer page's address, token included.
  std::string viewer_url() const;
  // The CA to trust with `tls`; empty without.
  std::filesystem::path ca_file() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::local_service
