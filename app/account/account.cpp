#include "app/account/account.h"

#include "common/env.h"

namespace kelvo::app {

Result<void> store_account_credential(platform::CredentialStore& store, std::string_view session) {
  if (session.empty() || session.size() > kMaxCredentialBytes) {
    return Error("the account credential has an unsafe size");
  }
  if (auto stored = store.store(session); !stored) {
    return Error("the keyring refused the session: " + stored.error().message());
  }
  return success();
}

AccountCredentialRead read_account_credential_state(platform::CredentialStore& store) {
  auto found = store.lookup();
  if (!found) return {};
  if (!found->secret) return {std::nullopt, found->locked};
  const std::string& bytes = *found->secret;
  if (bytes.empty() || bytes.size() > kMaxCredentialBytes || !is_valid_utf8(bytes)) return {};
  return {bytes, false};
}

std::optional<std::string> read_account_credential(platform::CredentialStore& store) {
  return read_account_credential_state(store).session;
}

Account::Account(std::filesystem::path app_json, platform::CredentialStore& store)
    : app_json_(std::move(app_json)), store_(store) {}

bool Account::load() {
  unsigned changes_seen;
  {
    std::lock_guard lock(mu_);
    changes_seen = changes_;
  }
  const AppJson file = read_app_json(app_json_);
  AppState state{file.email, file.machine_name, file.legacy_token};
  AccountCredentialRead read = read_account_credential_state(store_);
  if (read.locked) {
    // With automatic login the keyring is often still locked when the app
    // starts: keep app.json and wait for the unlock rather than sign out.
    std::lock_guard lock(mu_);
    if (changes_ != changes_seen) return !state_.email.empty() && !keyring_locked_;
    state_ = AppState{file.email, file.machine_name, ""};
    keyring_locked_ = true;
    return false;
  }
  if (read.session) {
    state.token = std::move(*read.session);
  } else if (!state.token.empty()) {
    if (!store_account_credential(store_, state.token)) {
      state.token.clear();
      state.email.clear();
    }
  } else {
    state.email.clear();
  }
  std::lock_guard lock(mu_);
  if (changes_ != changes_seen) return !state_.email.empty() && !keyring_locked_;
  state_ = std::move(state);
  keyring_locked_ = false;
  save_locked();
  return !state_.email.empty();
}

bool Account::keyring_locked() const {
  std::lock_guard lock(mu_);
  return keyring_locked_;
}

bool Account::reload_if_keyring_locked() {
  if (!keyring_locked()) return false;
  load();
  return !keyring_locked();
}

AppState Account::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string Account::token() const {
  std::lock_guard lock(mu_);
  return state_.token;
}

std::string Account::machine_name() const {
  std::lock_guard lock(mu_);
  return state_.machine_name;
}

bool Account::retire_if_current(const std::string& session) {
  if (session.empty()) return false;
  std::lock_guard lock(mu_);
  if (state_.token != session) return false;
  ++changes_;
  (void)store_.clear();
  state_.token.clear();
  state_.email.clear();
  save_locked();
  return true;
}

Result<void> Account::sign_in(const std::string& email, const std::string& machine_name, const std::string& session) {
  (void)store_.clear();
  if (auto stored = store_account_credential(store_, session); !stored) {
    std::lock_guard lock(mu_);
    ++changes_;
    keyring_locked_ = false;
    state_.email.clear();
    state_.token.clear();
    save_locked();
    return stored.error();
  }
  std::lock_guard lock(mu_);
  ++changes_;
  keyring_locked_ = false;
  state_ = AppState{email, machine_name, session};
  save_locked();
  return success();
}

void Account::sign_out() {
  (void)store_.clear();
  std::lock_guard lock(mu_);
  ++changes_;
  keyring_locked_ = false;
  state_ = AppState{};
  save_locked();
}

// A write failure never changes what the user sees: the state in memory holds.
void Account::save_locked() const { (void)save_app_state(app_json_, state_); }

}  // namespace kelvo::app
