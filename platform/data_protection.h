#pragma once
// Per-user protection of secrets at rest: what one user protects only the
// same user can unprotect. On Linux: AES-256-GCM under a random per-user key
// kept in a 0600 file inside a 0700 folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::platform {

// Encrypts `plain` for the current user. The result is binary; callers
// encode it (Base64) where text is needed. Creates the user's key on first use.
Result<std::string> protect_for_user(std::string_view plain);

// Reverses protect_for_user. Damaged, truncated or foreign data (another
// user's key) is an error, never a crash.
Result<std::string> unprotect_for_user(std::string_view blob);

// Where the per-user key lives: $XDG_DATA_HOME/kelvo/user.key when that is an
// absolute path, else ~/.local/share/kelvo/user.key.
std::filesystem::path user_key_path();

}  // namespace kelvo::platform
