#pragma once
// Per-user folders.

#include <filesystem>

namespace kelvo::platform {

// The roaming application-data root: APPDATA when set (used unchanged, even
// when empty), else the XDG config folder ($XDG_CONFIG_HOME, else ~/.config).
// The agent's and the app's data folders are "Kelvo" inside it.
std::filesystem::path app_data_root();

// The agent's data directory: app_data_root() / "Kelvo". Not created here.
std::filesystem::path agent_data_dir();

}  // namespace kelvo::platform
