#pragma once
// Per-user folders.

#include <filesystem>

#include "common/result.h"

namespace kelvo::platform {

// The roaming application-data root: APPDATA when set (used unchanged, even
// when empty), else the XDG config folder ($XDG_CONFIG_HOME, else ~/.config).
// The agent's and the app's data folders are "Kelvo" inside it.
std::filesystem::path app_data_root();

// The agent's data directory: app_data_root() / "Kelvo". Not created here.
std::filesystem::path agent_data_dir();

// The per-user temporary folder, created when missing: $XDG_RUNTIME_DIR/kelvo
// when that variable holds an absolute path, else /tmp/kelvo-<uid>. It is a
// real folder (not a link) owned by this user with mode 0700; anything else
// is an error, so nothing here ever lands in a folder another user controls.
Result<std::filesystem::path> private_temp_dir();

// The desktop app's local folder: "Kelvo" inside the user's local data
// folder ($XDG_DATA_HOME, else ~/.local/share), and `child` inside it (the
// folder itself for an empty child). Only composes the path.
std::filesystem::path local_app_dir(const std::filesystem::path& child);

}  // namespace kelvo::platform
