#pragma once
// Starting the desktop app when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/Kelvo.desktop (else ~/.config/autostart).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::platform {

// Where the entry lives. Only composes the path.
std::filesystem::path autostart_entry_path();

// On when the entry exists and does not say "Hidden=true"; off when it is
// missing. Any other failure to read it is an error with the system's text.
Result<bool> read_autostart(const std::filesystem::path& entry);

// The entry's text for a program: Type, Name and an Exec line that runs
// exactly `program` (quoted, with the Desktop Entry escapes).
std::string autostart_entry_text(std::string_view program);

// Writes the entry atomically (creating the autostart folder), or removes it
// (a missing entry is already off). The error is the system's text.
Result<void> write_autostart(const std::filesystem::path& entry, std::string_view program);
Result<void> remove_autostart(const std::filesystem::path& entry);

// This program's own path (/proc/self/exe).
Result<std::string> own_executable_path();

}  // namespace kelvo::platform
