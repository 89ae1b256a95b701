#include "agent/files/upload_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <vector>

#include "agent/files/file_errors.h"
#include "common/env.h"

namespace kelvo::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = ".kelvo-upload-";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool same_components(const fs::path& a, const fs::path& b) {
  // "\" separates too, as in the stored form of a Windows path.
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    bool rooted = !s.empty() && (s[0] == '/' || s[0] == '\\');
    for (char c : s) {
      if (c == '/' || c == '\\') {
        if (!cur.empty()) parts.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return std::make_pair(rooted, parts);
  };
  return split(a.native()) == split(b.native());
}

}  // namespace

bool is_valid_upload_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_lease_owner(std::string_view owner) {
  if (owner.empty() || owner.size() > 128 || !is_valid_utf8(owner)) return false;
  for (std::size_t i = 0; i < owner.size(); ++i) {
    auto b = static_cast<unsigned char>(owner[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 .. U+009F are C2 80 .. C2 9F.
    if (b == 0xC2 && i + 1 < owner.size()) {
      auto n = static_cast<unsigned char>(owner[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return all_hex(s);
  if (s.size() == 36) return hyphenated_uuid(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45) return s.substr(0, 9) == "urn:uuid:" && hyphenated_uuid(s.substr(9));
  return false;
}

bool is_part_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  if (name.size() <= 18 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  return is_uuid_text(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::optional<std::pair<std::string, std::uint64_t>> parse_checkpoint_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json", kMark = ".checkpoint-";
  if (name.size() < 19 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  auto mark = middle.find(kMark);
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view id = middle.substr(0, mark);
  if (!is_valid_upload_id(id)) return std::nullopt;
  auto generation = parse_u64_plus(middle.substr(mark + kMark.size()));
  if (!generation) return std::nullopt;
  return std::make_pair(std::string(id), *generation);
}

std::optional<std::string> parse_receipt_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".done.json";
  if (name.size() < 25 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (!is_valid_upload_id(id)) return std::nullopt;
  return std::string(id);
}

std::string checkpoint_file_name(std::string_view id, std::uint64_t generation) {
  return fmt::format(".kelvo-upload-{}.checkpoint-{}.json", id, generation);
}

std::string receipt_file_name(std::string_view id) { return fmt::format(".kelvo-upload-{}.done.json", id); }

Result<std::optional<std::string>> normalize_whole_file_sha256(std::optional<std::string_view> text, bool required) {
  if (!text || text->empty()) {
    if (required) return Error("resumable upload requires a whole-file SHA-256");
    return std::optional<std::string>();
  }
  if (text->size() != 64 || !all_hex(*text)) return Error("invalid whole-file SHA-256");
  std::string lower(*text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return std::optional<std::string>(std::move(lower));
}

Result<void> check_upload_binding(const fs::path& stored_dest, std::uint64_t stored_size,
                                  const std::optional<std::string>& stored_sha256, const fs::path& requested_dest,
                                  std::uint64_t requested_size, const std::optional<std::string>& requested_sha256) {
  bool same_dest = stored_dest.native() == requested_dest.native() || same_components(stored_dest, requested_dest);
  if (same_dest && stored_size == requested_size && stored_sha256 == requested_sha256) return success();
  return Error("resume id belongs to a different source or destination");
}

Result<UniqueFd> open_upload_file(const fs::path& path, bool append) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Error("upload state path is not a regular file");
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP) return Error("upload partial changed while it was opened");
    return last_os_error();
  }
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return Error("upload partial changed while it was opened");
  return fd;
}

Result<void> try_lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Error("lock acquisition failed because the operation would block");
    return Error("lock acquisition failed due to I/O error");
  }
  return success();
}

Result<bool> remove_part_unless_leased(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return last_os_error();
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return true;
  }
  if (S_ISDIR(st.st_mode)) return false;
  auto fd = open_upload_file(path, false);
  if (!fd.ok()) return fd.error();
  if (!try_lock_exclusive(fd->get()).ok()) return false;
  fd->reset();
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return true;
}

Result<void> sync_dir_fd(int dir_fd) {
  if (::fsync(dir_fd) != 0) return last_os_error();
  return success();
}

Result<void> sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_os_error();
  return sync_dir_fd(fd.get());
}

}  // namespace kelvo::agent
