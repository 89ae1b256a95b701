#pragma once
// The saved account: AppState, its file app.json (e-mail and machine name
// only; the session itself lives in the keyring) and the rules for an
// account session text.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::app {

struct AppState {
  std::string email;
  std::string machine_name;
  std::string token;  // the account session; never written to app.json
  bool operator==(const AppState&) const = default;
};

// app.json as read: a legacy "token" member is still taken, to be moved
// into the keyring.
struct AppJson {
  std::string email;
  std::string machine_name;
  std::string legacy_token;
  bool operator==(const AppJson&) const = default;
};

// The app data folder's "app.json".
std::filesystem::path app_state_path();

// A JSON object with the required texts "email" and "machine_name" and the
// optional text "token"; other members are ignored. A missing, unreadable,
// non-UTF-8 or non-JSON file, a missing or non-text required member, or any
// member given twice gives all fields empty.
AppJson read_app_json(const std::filesystem::path& path);
AppJson parse_app_json(std::string_view text);

// {"email", "machine_name"} pretty-printed with two spaces, no final newline.
std::string app_json_text(const AppState& state);
Result<void> save_app_state(const std::filesystem::path& path, const AppState& state);

// Whether a JSON object's own members are each named once (the strict
// reader keeps the last of a repeated name silently).
bool top_level_names_unique(std::string_view json_text);

// 1 to 2560 characters of ASCII letters, digits, "-", "_" and ".".
bool valid_account_session(std::string_view session);

// The keyring's size bounds for a session, in bytes.
inline constexpr std::size_t kMaxCredentialBytes = 2560;

}  // namespace kelvo::app
