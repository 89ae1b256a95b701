#pragma once
// The start-at-login setting as the page sees it: reading it, and the
// setAutostart command that changes it and checks the result.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kelvo::app {

// On or off, or the error text the page shows.
Result<bool> autostart_setting(const std::filesystem::path& entry);
// A read error counts as off.
bool autostart_enabled(const std::filesystem::path& entry);

// Turns the setting on (an entry that starts `program`) or off, reads it back
// and decides the reply: {"ok": true, "autostart": bool} or an error reply.
nlohmann::json set_autostart(bool on, const std::filesystem::path& entry, const Result<std::string>& program);

}  // namespace kelvo::app
