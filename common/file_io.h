#pragma once
// File helpers for records: atomic replacement, private folders and bounded
// reads. Error messages carry the system's text for the failure.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo {

// Replaces `path` with `data` so that a reader sees the old file or the new
// one, never a part: a temporary file in the same folder (created exclusively
// with `mode`), written whole, fsync-ed, renamed over the target, then the
// folder fsync-ed. On an error before the rename the temporary file is removed
// and the old file is untouched.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Creates `path` and missing ancestors. The final folder is left with mode
// 0700: an existing one owned by this user is chmod-ed to 0700; one owned by
// another user, or anything that is not a folder, is an error.
Result<void> create_private_dir(const std::filesystem::path& path);

// The whole regular file, at most max_bytes of it (a larger file is an error). The
// error's message is the system's text alone (for example "No such file or
// directory"), so callers can put it after their own context.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The system's text for an errno value.
std::string os_error_text(int errnum);

}  // namespace kelvo
