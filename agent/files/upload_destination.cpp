#include "agent/files/upload_destination.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "agent/files/file_errors.h"

namespace kelvo::agent {
namespace fs = std::filesystem;
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_real_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<fs::path> canonical_all(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec) out.push_back(std::move(c));
  }
  return out;
}

bool within_any(const fs::path& p, const std::vector<fs::path>& list) {
  for (const auto& r : list)
    if (within(p, r)) return true;
  return false;
}

Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return make_error("{} (os error {})", ec.message(), ec.value());
  return c;
}

}  // namespace

Result<UniqueFd> open_dir_nofollow(const fs::path& dir) {
  if (!dir.is_absolute()) return Error("folder path is not absolute");
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return last_os_error();
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    UniqueFd next(::openat(current.get(), part.c_str(), kDirFlags));
    if (!next) return last_os_error();
    current = std::move(next);
  }
  return current;
}

Result<fs::path> check_upload_destination(const UploadRoots& roots, const fs::path& requested) {
  // A NUL would cut the path short in every system call that follows.
  if (requested.native().find('\0') != std::string::npos) return Error("destination path is not normalized");
  // 1. No "." or ".." parts; "." between separators is dropped.
  fs::path normalized;
  bool first = true;
  for (const auto& part : requested) {
    if (part == "..") return Error("destination path is not normalized");
    if (part == ".") {
      if (first && requested.is_relative()) return Error("destination path is not normalized");
      continue;
    }
    first = false;
    if (part.empty()) continue;
    normalized /= part;
  }
  // 2., 3.
  if (!normalized.has_filename() || normalized == normalized.root_path()) return Error("destination has no file name");
  const fs::path file_name = normalized.filename();
  const fs::path parent = normalized.parent_path();
  if (parent.empty()) return Error("destination has no parent");
  // 4.
  const auto allowed = canonical_all(roots.roots);
  if (allowed.empty()) return Error("no valid upload destination root is available");
  const auto excluded = canonical_all(roots.excluded);
  // 5. The nearest existing ancestor; the missing names on the way, nearest first.
  std::vector<fs::path> missing;
  fs::path current = parent;
  while (true) {
    struct stat st{};
    if (::lstat(current.c_str(), &st) == 0) {
      if (is_real_dir(st)) break;
      return Error("upload destination parent contains a symlink or non-directory");
    }
    if (errno != ENOENT) return last_os_error();
    if (!current.has_filename() || current == current.root_path())
      return Error("upload destination has no existing ancestor");
    missing.push_back(current.filename());
    fs::path up = current.parent_path();
    if (up.empty() || up == current) return Error("upload destination has no existing ancestor");
    current = up;
  }
  // 6.
  auto ancestor = canonical_of(current);
  if (!ancestor.ok()) return ancestor.error();
  if (!within_any(*ancestor, allowed) || within_any(*ancestor, excluded))
    return Error("upload destination is outside the allowed roots");
  auto dir_fd = open_dir_nofollow(*ancestor);
  if (!dir_fd.ok()) return Error("upload destination parent changed while it was being prepared");
  fs::path canonical = *ancestor;
  UniqueFd fd = std::move(*dir_fd);
  // 7. Each missing folder is made and entered through the descriptor of the
  // one before it, so nothing in between can be swapped for a link.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const char* name = it->c_str();
    struct stat st{};
    if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!is_real_dir(st)) return Error("upload destination parent changed while it was being prepared");
    } else if (errno != ENOENT) {
      return last_os_error();
    } else if (::mkdirat(fd.get(), name, 0777) != 0 && errno != EEXIST) {
      return last_os_error();
    }
    UniqueFd next(::openat(fd.get(), name, kDirFlags));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return Error("upload destination parent changed while it was being prepared");
      return last_os_error();
    }
    fd = std::move(next);
    canonical /= *it;
    if (!within_any(canonical, allowed)) return Error("upload destination escaped its allowed root");
  }
  // 8.
  fs::path dest = canonical / file_name;
  if (within_any(dest, excluded)) return Error("upload destination is outside the allowed roots");
  return dest;
}

Result<UniqueFd> check_checkpoint_destination(const UploadRoots& roots, const fs::path& stored) {
  const fs::path parent = stored.parent_path();
  if (parent.empty() || !stored.has_filename()) return Error("checkpoint destination has no parent");
  struct stat st{};
  if (::lstat(parent.c_str(), &st) != 0) return last_os_error();
  if (!is_real_dir(st)) return Error("checkpoint destination parent is no longer a real directory");
  auto canonical = canonical_of(parent);
  if (!canonical.ok()) return canonical.error();
  const auto allowed = canonical_all(roots.roots);
  if (*canonical != parent || !within_any(*canonical, allowed)) return Error("checkpoint destination binding changed");
  auto fd = open_dir_nofollow(*canonical);
  if (!fd.ok()) return Error("checkpoint destination binding changed");
  return std::move(*fd);
}

}  // namespace kelvo::agent
