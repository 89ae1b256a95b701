#pragma once
// The start-up diagnostics log: one "{seconds} {message}" line per record in
// webview-startup.log of the app's local "diagnostics" folder. It only grows.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::app {

inline constexpr std::size_t kStartupLogMessageChars = 512;

// Appends one record. Never fails and never reports: a folder or file that
// cannot be made or written simply gets no record. Callable from any thread.
void append_startup_log(std::string_view message);

// The same into `folder` (created with missing parents, 0700).
void append_startup_log_in(const std::filesystem::path& folder, std::string_view message);

// The folder append_startup_log writes to.
std::filesystem::path startup_log_dir();
inline constexpr const char* kStartupLogFile = "webview-startup.log";

// One record with its line feed: the seconds, a space, and the message cut
// to its first 512 characters with U+0000..U+001F and U+007F..U+009F made
// spaces (bytes that are not UTF-8 count as one character each and become
// U+FFFD).
std::string format_startup_record(std::int64_t unix_seconds, std::string_view message);

}  // namespace kelvo::app
