#pragma once
// Small file helpers shared by the files channel, the upload store and the
// remote operations: the home folder, the upload limit, byte-count and digest
// texts, joining a viewer's relative path, the home-folder check, free names
// and renames, and the listing order. Plain synchronous functions; none logs.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/result.h"

namespace kelvo::agent {

// The byte-hashing sha256_hex of common/ stays callable next to the digest one.
using kelvo::sha256_hex;

// HOME, else USERPROFILE, else "." (unset or not UTF-8 counts as absent; an
// empty value is returned as it is). Read on every call.
std::filesystem::path home_dir();

// TQ_MAX_UPLOAD_BYTES when it is an unsigned decimal (optional "+"), else
// 21,474,836,480. Read on every call.
std::uint64_t upload_size_limit();

inline constexpr std::uint64_t kDefaultUploadSizeLimit = 21'474'836'480ULL;

// "{} B" below 1024, else one decimal and KB, MB, GB or TB ("12.0 MB").
std::string format_byte_size(std::uint64_t bytes);

// 64 lower-case hex digits of a digest.
std::string sha256_hex(const Sha256Digest& digest);

// SHA-256 of an open file from its current position to its end, read in
// 64 KiB blocks. The first read error ends it.
Result<Sha256Digest> sha256_file(int fd);

// SHA-256 of the file at `path` (opened read-only).
Result<Sha256Digest> sha256_path(const std::filesystem::path& path);

// base joined with rel when rel has at least one component and every one is
// a plain name ("/" and "\" both separate; "." inside the path is dropped).
// Nothing for an empty path, a root, a drive prefix, a leading "." or "..".
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// The canonical form of `path` when it lies within the canonical home folder
// (the home folder itself included). A path that does not exist yet is
// resolved through its nearest existing ancestor with the rest appended; a
// ".." in that unresolved rest is refused. Nothing otherwise.
std::optional<std::filesystem::path> path_within_home(const std::filesystem::path& path);

// `path` when nothing exists there, else the first free "stem (n).ext" beside
// it for n = 1 .. 9999. Creates nothing; every name taken is an error.
Result<std::filesystem::path> free_sibling_path(const std::filesystem::path& path);

// Renames the item to `name` (trimmed) inside its folder and gives the new
// path. Errors: "that name isn't allowed", "no parent directory", "something
// with that name already exists", or the system's "{} (os error {})". The
// rename never replaces an entry that appears in the meantime.
Result<std::filesystem::path> check_new_name(const std::filesystem::path& item, std::string_view name);

// Sorts a JSON array of listing items in place, stably: "dir": true first,
// then by "name" after Unicode lower-casing, byte by byte. A value that is
// not an array is left alone.
void sort_listing_items(nlohmann::json& items);


// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);

// Text with every invalid UTF-8 sequence replaced by U+FFFD; file names become
// JSON text through it.
std::string utf8_lossy(std::string_view bytes);

// A path's text for JSON and messages (utf8_lossy of its bytes).
std::string path_text(const std::filesystem::path& path);

}  // namespace kelvo::agent
