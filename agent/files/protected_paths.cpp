#include "agent/files/protected_paths.h"

#include <deque>
#include <optional>
#include <string>
#include <system_error>

#include "agent/files/files_helpers.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;

// As the kernel allows: a longer chain of links is a loop.
constexpr int kMostLinks = 40;

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A name in a folder, the folder known by device and inode: what a rename
// or a move to the Trash acts on, however the path to it was written.
struct EntryId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const EntryId&) const = default;
};

// The entry `path` names, its last component not followed.
std::optional<EntryId> entry_of(const fs::path& path) {
  fs::path item = path;
  if (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
  if (!item.has_filename()) return std::nullopt;
  const fs::path folder = item.has_parent_path() ? item.parent_path() : fs::path(".");
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return EntryId{st.st_dev, st.st_ino, item.filename().native()};
}

// Every entry the agent passes on its way to `folder` by the path it uses:
// each name in the folder that holds it, and at a link the names of the
// link's target as well, up to the first name that does not exist.
std::vector<EntryId> entries_on_the_way(const fs::path& folder) {
  std::vector<EntryId> entries;
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return entries;
  const fs::path names = absolute.relative_path();
  std::deque<fs::path> rest(names.begin(), names.end());
  fs::path at = absolute.root_path();
  int links = 0;
  while (!rest.empty()) {
    const fs::path name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    struct stat holder;
    if (::stat(at.c_str(), &holder) != 0) break;
    entries.push_back({holder.st_dev, holder.st_ino, name.native()});
    const fs::path next = at / name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) break;
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++links > kMostLinks) break;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) break;
    if (target.is_absolute()) at = target.root_path();
    const fs::path target_names = target.relative_path();
    rest.insert(rest.begin(), target_names.begin(), target_names.end());
  }
  return entries;
}

// `path` or one of its folders, by device and inode.
bool held_by(const AgentItems& items, const fs::path& path) {
  for (fs::path at = path;; at = at.parent_path()) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0 && items.holds(st)) return true;
    if (!at.has_relative_path()) return false;
  }
}

}  // namespace

std::vector<fs::path> agent_folders() {
  return {platform::agent_data_dir(), platform::user_key_path().parent_path(), home_dir() / ".kelvo" / "uploads"};
}

AgentItems::AgentItems() {
  std::vector<fs::path> items = agent_folders();
  items.push_back(platform::user_key_path());
  for (const auto& item : items) {
    struct stat st;
    if (::stat(item.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
  }
}

bool AgentItems::holds(const struct stat& st) const {
  for (const auto& [dev, ino] : ids_) {
    if (st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

Result<void> refuse_agent_path(const fs::path& path, bool containing) {
  auto refused = [] { return make_error("that path belongs to the agent"); };
  const fs::path target = resolved(path);
  const auto folders = agent_folders();
  for (const auto& folder : folders) {
    const fs::path guarded = resolved(folder);
    if (lies_within(target, guarded) || (containing && lies_within(guarded, target))) return refused();
  }
  if (held_by(AgentItems(), target)) return refused();
  if (!containing) return success();
  const auto entry = entry_of(path);
  if (!entry) return success();
  for (const auto& folder : folders) {
    for (const auto& passed : entries_on_the_way(folder)) {
      if (passed == *entry) return refused();
    }
  }
  return success();
}

}  // namespace kelvo::agent
