#include "agent/files/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "agent/files/archive_beside.h"
#include "agent/files/file_errors.h"
#include "agent/files/files_helpers.h"
#include "agent/files/protected_paths.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

DirHandle open_dir(const fs::path& path) { return DirHandle(::opendir(path.c_str()), ::closedir); }

// "/a/b/" names the same folder as "/a/b"; a root stays as it is.
fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The Unicode white space characters, as UTF-8.
bool unicode_space_at(std::string_view text, size_t at, size_t& length) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto space : kSpaces) {
    if (text.substr(at, space.size()) == space) {
      length = space.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode(std::string_view text) {
  size_t length = 0;
  while (!text.empty() && unicode_space_at(text, 0, length)) text.remove_prefix(length);
  for (;;) {
    bool trimmed = false;
    for (size_t width = 1; width <= 3 && width <= text.size(); ++width) {
      if (unicode_space_at(text, text.size() - width, length) && length == width) {
        text.remove_suffix(width);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return text;
  }
}

Result<std::string> make_folder(const fs::path& path, std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty() || name.find_first_of("/\\") != std::string_view::npos) {
    return make_error("that name isn't allowed");
  }
  const fs::path target = path / std::string(trimmed);
  if (auto refused = refuse_agent_path(target); !refused) return refused.error();
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return make_error("that folder already exists");
  if (::mkdir(target.c_str(), 0777) != 0) return last_os_error();
  return fmt::format("Created folder {}", trimmed);
}

Result<std::string> rename_item(const fs::path& path, std::string_view name) {
  if (auto refused = refuse_agent_path(path, true); !refused) return refused.error();
  auto renamed = check_new_name(path, name);
  if (!renamed) return renamed.error();
  return fmt::format("Renamed to {}", path_text(renamed->filename()));
}

Result<std::string> move_to_trash(const fs::path& requested) {
  const fs::path path = without_trailing_separator(requested);
  if (!path.has_filename()) return make_error("no file name");
  if (auto refused = refuse_agent_path(path, true); !refused) return refused.error();
  const fs::path trash = home_dir() / ".Trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return os_error(ec.value());
  auto target = free_sibling_path(trash / path.filename());
  if (!target) return target.error();
  // Never replaces an entry that appeared under the free name meanwhile.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EXDEV) return make_error("cross-volume delete isn't supported here");
    return last_os_error();
  }
  return fmt::format("Moved {} to Trash", path_text(path.filename()));
}

Result<std::string> compress_item(const fs::path& requested) {
  const fs::path path = without_trailing_separator(requested);
  if (auto refused = refuse_agent_path(path); !refused) return refused.error();
  // The archive goes beside the item; a root or a bare relative name has no
  // folder to hold it.
  if (!path.has_relative_path() || path.parent_path().empty()) return make_error("no parent directory");
  const std::string base = path.has_filename() ? path_text(path.filename()) : "archive";
  auto created = zip_beside(path, path.parent_path() / (base + ".zip"));
  if (!created) return created.error();
  return fmt::format("Created {}", path_text(created->filename()));
}

}  // namespace

json list_directory(std::string_view requested) {
  const fs::path folder = requested.empty() ? home_dir() : fs::path(std::string(requested));
  json reply = json::object();
  reply["t"] = "ls-result";
  reply["path"] = path_text(folder);
  auto fail = [&](const Error& error) {
    reply["parent"] = nullptr;
    reply["entries"] = json::array();
    reply["error"] = error.message();
    return reply;
  };
  if (auto refused = refuse_agent_path(folder); !refused) return fail(refused.error());
  DirHandle dir = open_dir(folder);
  if (!dir) return fail(last_os_error());
  json entries = json::array();
  const int dir_fd = ::dirfd(dir.get());
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    entries.push_back(json{{"dir", is_dir},
                           {"name", utf8_lossy(name)},
                           {"size", is_dir ? uint64_t{0} : static_cast<uint64_t>(st.st_size)}});
  }
  sort_listing_items(entries);
  const fs::path own = without_trailing_separator(folder);
  const fs::path parent = own.has_relative_path() ? own.parent_path() : fs::path();
  reply["parent"] = parent.empty() ? json(nullptr) : json(path_text(parent));
  reply["entries"] = std::move(entries);
  return reply;
}

FolderStats folder_stats(std::string_view path, uint64_t cap) {
  FolderStats stats;
  const fs::path start{std::string(path)};
  if (!refuse_agent_path(start)) return stats;
  std::vector<fs::path> stack{start};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    DirHandle dir = open_dir(folder);
    if (!dir) continue;
    const int dir_fd = ::dirfd(dir.get());
    while (dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        ++stats.dirs;
        stack.push_back(folder / entry->d_name);
      } else {
        ++stats.files;
        stats.bytes += static_cast<uint64_t>(st.st_size);
      }
      if (stats.files + stats.dirs >= cap) {
        stats.capped = true;
        return stats;
      }
    }
  }
  return stats;
}

Result<std::string> file_operation(std::string_view path, std::string_view op, std::string_view name) {
  const fs::path item{std::string(path)};
  if (op == "mkdir") return make_folder(item, name);
  if (op == "rename") return rename_item(item, name);
  if (op == "delete") return move_to_trash(item);
  if (op == "compress") return compress_item(item);
  return make_error("unknown operation");
}

}  // namespace kelvo::agent
