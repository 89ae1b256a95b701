#pragma once
// The Secret Service for tests: a session bus of its own that activates
// nothing (so a test without a keyring really has none), and gnome-keyring's
// secrets component on a bus, its login keyring created and unlocked with a
// password given on standard input. Tools (secret-tool, dbus-send) run with
// the same variables.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process/line_child.h"

namespace kelvo::test {

class PrivateBus {
 public:
  // A bus whose socket lives in `dir`; nullptr (with *why) when it cannot start.
  static std::unique_ptr<PrivateBus> start(const std::filesystem::path& dir, std::string* why = nullptr);
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<LineChild> daemon_;
  std::string address_;
};

class Keyring {
 public:
  // `env` names the bus (DBUS_SESSION_BUS_ADDRESS) and the folders the
  // daemon keeps its files in (HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR).
  static std::unique_ptr<Keyring> start(const LineChildOptions::Env& env, std::string* why = nullptr);

  // secret-tool lookup with the attribute; "" when nothing is found.
  std::string lookup(const std::string& attribute, const std::string& value) const;
  // secret-tool store into the default collection.
  bool store(const std::string& attribute, const std::string& value, const std::string& secret) const;
  // Locks the login keyring: lookups then find nothing without a prompt.
  bool lock() const;
  // Unlocks it again with its password, as a user at the desktop would.
  bool unlock() const;
  // Whether the login keyring is locked (or cannot be asked).
  bool locked() const;

 private:
  std::string tool(const std::vector<std::string>& argv, const std::string& input = {}, int* exit_code = nullptr) const;
  LineChildOptions::Env env_;
  std::unique_ptr<LineChild> daemon_;
};

// Variables for a throwaway home under `root` on the bus at `bus_address`.
LineChildOptions::Env keyring_env(const std::filesystem::path& root, const std::string& bus_address);

}  // namespace kelvo::test
