#pragma once
// The machine fingerprint sent with enrollment and claims: stable for this
// computer, never the raw machine id (which other programs on the machine
// treat as confidential), and useless for matching this computer in any
// other application's records.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::platform {

// 64 lower-case hex digits derived from the machine id, or none when the
// machine has no usable id. Never fails.
std::optional<std::string> machine_fingerprint();

// The same derivation from the text of a machine-id file: its first line,
// trimmed, must be non-empty; the result is HMAC-SHA-256 keyed by that id
// over this application's fixed label.
std::optional<std::string> machine_fingerprint_from_text(std::string_view machine_id_file_text);

// The file machine_fingerprint() reads.
std::filesystem::path machine_id_path();

}  // namespace kelvo::platform
