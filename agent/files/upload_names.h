#pragma once
// Low-level rules of the upload store: ids, lease owners, store file names,
// the whole-file digest argument, the resume binding, and opening, locking
// and removing partial files. Every descriptor opened here is close-on-exec,
// so a child process never keeps a lease or the store lock alive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/files/unique_fd.h"
#include "common/result.h"

namespace kelvo::agent {

// 1 to 128 characters, each an ASCII letter or digit, "_" or "-".
bool is_valid_upload_id(std::string_view id);

// 1 to 128 bytes of UTF-8 without C0 or C1 control characters.
bool is_valid_lease_owner(std::string_view owner);

// 32 hex digits, 8-4-4-4-12 with hyphens, that form in braces, or after "urn:uuid:".
bool is_uuid_text(std::string_view text);

// ".kelvo-upload-{uuid}.part".
bool is_part_name(std::string_view name);

// (id, generation) of ".kelvo-upload-{id}.checkpoint-{generation}.json".
std::optional<std::pair<std::string, std::uint64_t>> parse_checkpoint_name(std::string_view name);

// The id of ".kelvo-upload-{id}.done.json".
std::optional<std::string> parse_receipt_name(std::string_view name);

std::string checkpoint_file_name(std::string_view id, std::uint64_t generation);
std::string receipt_file_name(std::string_view id);

// Absent or empty: none (an error when required). Otherwise 64 hex digits,
// returned in lower case.
Result<std::optional<std::string>> normalize_whole_file_sha256(std::optional<std::string_view> text, bool required);

// Same destination (bytes, or component by component), size and digest.
Result<void> check_upload_binding(const std::filesystem::path& stored_dest, std::uint64_t stored_size,
                                  const std::optional<std::string>& stored_sha256,
                                  const std::filesystem::path& requested_dest, std::uint64_t requested_size,
                                  const std::optional<std::string>& requested_sha256);

// Opens an existing regular file (never a link or a folder) for reading and
// writing, appending when asked. No lock is taken.
Result<UniqueFd> open_upload_file(const std::filesystem::path& path, bool append);

// An exclusive lock on the whole file without waiting. Two descriptors of one
// process conflict, which is what keeps two sessions apart.
Result<void> try_lock_exclusive(int fd);

// Deletes a partial file unless a lease holds its lock. A link is removed
// itself; a folder is left alone. True when the file is gone.
Result<bool> remove_part_unless_leased(const std::filesystem::path& path);

// fsync of a folder, so a created, renamed or deleted entry survives a power cut.
Result<void> sync_dir(const std::filesystem::path& dir);
Result<void> sync_dir_fd(int dir_fd);

}  // namespace kelvo::agent
