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

std::optional<std::string> read_account_credential(platform::CredentialStore& store) {
  auto found = store.lookup();
  if (!found || !*found) return std::nullopt;
  const std::string& bytes = **found;
  if (bytes.empty() || bytes.size() > kMaxCredentialBytes || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

Account::Account(std::filesystem::path app_json, platform::CredentialStore& store)
    : app_json_(std::move(app_json)), store_(store) {}

bool Account::load() {
  const AppJson file = read_app_json(app_json_);
  AppState state{file.email, file.machine_name, file.legacy_token};
  if (auto saved = read_account_credential(store_)) {
    state.token = std::move(*saved);
  } else if (!state.token.empty()) {
    if (!store_account_credential(store_, state.token)) {
      state.token.clear();
      state.email.clear();
    }
  } else {
    state.email.clear();
  }
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  save_locked();
  return !state_.email.empty();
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
    state_.email.clear();
    state_.token.clear();
    save_locked();
    return stored.error();
  }
  std::lock_guard lock(mu_);
  state_ = AppState{email, machine_name, session};
  save_locked();
  return success();
}

void Account::sign_out() {
  (void)store_.clear();
  std::lock_guard lock(mu_);
  state_ = AppState{};
  save_locked();
}

// A write failure never changes what the user sees: the state in memory holds.
void Account::save_locked() const { (void)save_app_state(app_json_, state_); }

}  // namespace kelvo::app
