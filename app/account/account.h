#pragma once
// The saved account session behind its lock: the start-up load, the
// keyring entry "Kelvo/account", retiring a session the service refused,
// and the changes sign-in and sign-out make.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/app_state.h"
#include "app/services/account_session.h"
#include "common/result.h"
#include "platform/credentials.h"

namespace kelvo::app {

inline constexpr const char* kAccountCredentialTarget = "Kelvo/account";

// Stores a session in the keyring: "the account credential has an unsafe
// size" (0 or more than 2560 bytes) or "the keyring refused the session: "
// and the keyring's text.
Result<void> store_account_credential(platform::CredentialStore& store, std::string_view session);
// The saved session when one of 1 to 2560 bytes of UTF-8 can be read.
std::optional<std::string> read_account_credential(platform::CredentialStore& store);

// The saved session as above, and whether the keyring holds one that cannot
// be read until the user unlocks it.
struct AccountCredentialRead {
  std::optional<std::string> session;
  bool locked = false;
};
AccountCredentialRead read_account_credential_state(platform::CredentialStore& store);

class Account final : public AccountSession {
 public:
  // `store` outlives the account.
  Account(std::filesystem::path app_json, platform::CredentialStore& store);

  // The start-up load: app.json, the keyring entry, a legacy session moved
  // into the keyring, an e-mail without a session cleared, app.json written
  // again (without "token"). Never fails. True when signed in afterwards
  // (e-mail not empty). When the keyring holds the session but is locked,
  // app.json is left as it is and nothing is cleared: the state keeps the
  // e-mail and machine name without a session until a later load (see
  // reload_if_keyring_locked) reads it.
  bool load();
  // Whether the last load found the session in a locked keyring.
  bool keyring_locked() const;
  // The load again when the keyring was locked at the last one (and no
  // sign-in or sign-out came since); true when the keyring has been unlocked
  // and the state changed.
  bool reload_if_keyring_locked();

  AppState snapshot() const;
  std::string token() const override;
  std::string machine_name() const override;
  bool retire_if_current(const std::string& session) override;

  // After the agent returned `session`: the old entry deleted, the new one
  // stored, then the state set and app.json written. When the keyring
  // refuses, the state is signed out (machine name kept) and the error is
  // the keyring's.
  Result<void> sign_in(const std::string& email, const std::string& machine_name, const std::string& session);
  // Deletes the entry and empties every field; app.json written.
  void sign_out();

 private:
  void save_locked() const;

  const std::filesystem::path app_json_;
  platform::CredentialStore& store_;
  mutable std::mutex mu_;
  AppState state_;
  bool keyring_locked_ = false;
  // Bumped by every change other than a load, so that a load that raced
  // with one does not overwrite it.
  unsigned changes_ = 0;
};

}  // namespace kelvo::app
