#include "agent/files/files_helpers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "agent/files/file_errors.h"
#include "agent/files/unique_fd.h"
#include "common/env.h"
#include "common/unicode_space.h"

namespace kelvo::agent {
namespace fs = std::filesystem;
namespace {

bool entry_exists_following_links(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// A name counts as taken when anything is there, a dangling link included:
// creating over it would fail or follow the link.
bool name_taken(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// `inner` begins with `outer`, whole component by whole component.
bool starts_with_components(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

fs::path home_dir() {
  if (auto home = env_var("HOME")) return *home;
  if (auto profile = env_var("USERPROFILE")) return *profile;
  return ".";
}

std::uint64_t upload_size_limit() {
  auto text = env_var("TQ_MAX_UPLOAD_BYTES");
  if (!text) return kDefaultUploadSizeLimit;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultUploadSizeLimit;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultUploadSizeLimit;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return kDefaultUploadSizeLimit;
    value = value * 10 + d;
  }
  return value;
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
    x /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

std::string sha256_hex(const Sha256Digest& digest) { return to_hex(digest); }

Result<Sha256Digest> sha256_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("SHA-256 is unavailable");
  std::vector<unsigned char> buffer(65536);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return Error("SHA-256 failed");
  return out;
}

Result<Sha256Digest> sha256_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return last_os_error();
  return sha256_file(fd.get());
}

std::optional<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  // A root ("/", "\") or a drive prefix ("C:") makes the path absolute somewhere else.
  if (rel.front() == '/' || rel.front() == '\\') return std::nullopt;
  if (rel.size() >= 2 && rel[1] == ':' &&
      ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
    return std::nullopt;
  fs::path out = base;
  bool appended = false;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;  // a leading "." is kept as a component, and refused
      continue;
    }
    first = false;
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    out /= fs::path(std::string(part));
    appended = true;
  }
  if (!appended) return std::nullopt;
  return out;
}

std::optional<fs::path> path_within_home(const fs::path& path) {
  // A NUL would cut the path short in the system calls on it.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  auto home = canonical_of(home_dir());
  if (!home) return std::nullopt;
  std::optional<fs::path> candidate = canonical_of(path);
  if (!candidate) {
    fs::path current = path;
    while (true) {
      fs::path parent = current.parent_path();
      if (parent.empty() || parent == current) return std::nullopt;
      if (auto resolved = canonical_of(parent)) {
        std::string_view rest = path.native();
        rest.remove_prefix(parent.native().size());
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        fs::path tail(rest);
        // The unresolved rest is appended as written: a ".." in it could climb
        // out of the resolved folder once created, and an entry that exists
        // but did not resolve (a dangling link) could point anywhere.
        for (const auto& part : tail) {
          if (part == "..") return std::nullopt;
        }
        auto first = tail.begin();
        if (first != tail.end()) {
          struct stat st{};
          if (*first != "." && ::lstat((*resolved / *first).c_str(), &st) == 0) return std::nullopt;
        }
        candidate = *resolved / tail;
        break;
      }
      current = parent;
    }
  }
  if (!starts_with_components(*candidate, *home)) return std::nullopt;
  return candidate;
}

Result<fs::path> free_sibling_path(const fs::path& path) {
  if (!name_taken(path)) return path;
  const std::string name = path.filename().native();
  std::string stem = name, ext;
  if (name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  stem = utf8_lossy(stem);
  ext = utf8_lossy(ext);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!name_taken(candidate)) return candidate;
  }
  return make_error("no free name is left beside {}", path_text(path.filename()));
}

Result<fs::path> check_new_name(const fs::path& item, std::string_view name) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return Error("that name isn't allowed");
  if (item.empty() || !item.has_filename() || item == item.root_path()) return Error("no parent directory");
  const fs::path target = item.parent_path() / fs::path(std::string(trimmed));
  if (entry_exists_following_links(target)) return Error("something with that name already exists");
  // The check above and the rename are two steps: the rename itself refuses
  // to replace whatever appeared in between.
  if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST) return Error("something with that name already exists");
    if (err != EINVAL && err != ENOSYS) return os_error(err);
    // File systems without RENAME_NOREPLACE: the existence check stands alone.
    if (::rename(item.c_str(), target.c_str()) != 0) return last_os_error();
  }
  return target;
}

}  // namespace kelvo::agent
