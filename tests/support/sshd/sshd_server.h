#pragma once
// A real OpenSSH server for tests: /usr/sbin/sshd on 127.0.0.1 at a free
// port, with its own config and chosen host keys, its log in a file, and a
// test user (useradd/chpasswd, removed again) whose login shell puts a
// fake-bin folder first on PATH:
//   uname        "-m" prints $FAKE_UNAME_M (default aarch64)
//   sudo         records and checks the password line (-S), then runs the
//                rest unprivileged; with a swap file present it first
//                replaces the uploaded package (a swap between copy and
//                install)
//   apt-get      records the package's SHA-256, its arguments and its stdin
//   kelvo-linux  records its arguments, prints claim-output
//   powershell   records its arguments one per line, prints claim-output
// env.sh in the root is sourced by the login shell (FAKE_UNAME_M, HOME, ...).
// Needs root (CI and the dev box run tests as root).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

class SshdServer {
 public:
  struct Options {
    // ssh-keygen -t values, in order.
    std::vector<std::string> host_keys = {"ecdsa", "ed25519"};
    std::string password = "s3cret pass";
    // An OpenSSH public key line the user may also log in with (the scp
    // command in benchmarks); empty: password only.
    std::string authorized_key;
  };

  explicit SshdServer(Options options);
  SshdServer() : SshdServer(Options{}) {}
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  // False with `problem()` set when the server could not start.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return options_.password; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const;
  // What the fakes recorded, by name ("sudo-password", "apt-digest", ...).
  std::optional<std::string> record(const std::string& name) const;
  std::string log() const;

  // Restarts on the same port with new host keys of these types.
  bool restart_with_new_keys(const std::vector<std::string>& host_keys);

  // Lines of the login shell's env.sh ("export NAME=value").
  void set_env_script(const std::string& text) const;
  // What kelvo-linux and powershell print, and their exit status.
  void set_claim_output(const std::string& text, int exit_status = 0) const;
  // sudo swaps the uploaded package for these bytes before running.
  void set_swap_package(const std::string& bytes) const;

  // "SHA256:..." fingerprints as ssh-keyscan | ssh-keygen -lf - shows them.
  std::vector<std::string> keyscan_fingerprints() const;

 private:
  bool make_keys(const std::vector<std::string>& types);
  bool start();
  void stop();

  Options options_;
  std::filesystem::path root_;
  std::string user_;
  std::uint16_t port_ = 0;
  std::string problem_;
  struct Child;
  std::unique_ptr<Child> child_;
  bool user_made_ = false;
  std::string key_types_config_;
};

// A TCP listener on 127.0.0.1 that accepts and never speaks.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::test
