// "ls", "read" and "search": looking at files without changing them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "agent/files/files_helpers.h"
#include "agent/files/protected_paths.h"
#include "agent/fleet/fleet_args.h"
#include "agent/fleet/ops.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/unicode_space.h"
#include "platform/process.h"

namespace kelvo::agent::fleet {
namespace fs = std::filesystem;
namespace {

// The agent's own data (agent.json, receipts, the key of its secrets) is
// never listed or read: fleet operations answer the service, not the agent's
// own secrets.
constexpr std::string_view kOwnData = "the agent's own data folder is not available to remote operations";

nlohmann::json file_error(std::string text) { return {{"error", std::move(text)}}; }
nlohmann::json os_error_value(int errnum) {
  return file_error(os_error_text(errnum) + " (os error " + std::to_string(errnum) + ")");
}

std::uint64_t unix_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// One entry as a listing item (or search hit), from its own metadata: links
// are not followed, so a link is never a folder and its size is its own.
struct Entry {
  std::string name;
  fs::path path;
  bool dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

std::optional<Entry> entry_at(int dir_fd, const fs::path& folder, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  Entry entry;
  entry.name = name;
  entry.path = folder / name;
  entry.dir = S_ISDIR(st.st_mode);
  entry.size = entry.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  entry.modified = unix_seconds(st);
  return entry;
}

nlohmann::json item_json(const Entry& entry, bool with_dir) {
  nlohmann::json item{{"modified", entry.modified},
                      {"name", utf8_lossy(entry.name)},
                      {"path", path_text(entry.path)},
                      {"size", entry.size}};
  if (with_dir) item["dir"] = entry.dir;
  return item;
}

class DirHandle {
 public:
  explicit DirHandle(const fs::path& path) : dir_(::opendir(path.c_str())) {}
  ~DirHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads up to `want` bytes from `offset`, stopping early only at the end.
// The buffer grows with what is read, from `expected` bytes (what the file's
// size promises; 0: unknown), so a small file never costs the whole limit.
Result<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t want, std::uint64_t expected = 0) {
  constexpr std::uint64_t kFirstBlock = 64 * 1024;
  std::string bytes;
  std::uint64_t got = 0;
  while (got < want) {
    if (got == bytes.size()) {
      const std::uint64_t grown = got > 0 ? got * 2 : expected > 0 ? expected : kFirstBlock;
      bytes.resize(static_cast<size_t>(std::min(want, grown)));
    }
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      return make_error("{} (os error {})", os_error_text(saved), saved);
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Unicode White_Space at both ends.
std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

size_t scalar_count(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Folders that hold tool output and caches rather than the user's files.
bool skipped_folder(std::string_view name) {
  for (std::string_view skip : {"Library", "Caches", "target", "node_modules", "Applications", "DerivedData"}) {
    if (name == skip) return true;
  }
  return false;
}

}  // namespace

fs::path search_home() {
  if (auto profile = env_var("USERPROFILE")) return *profile;
  if (auto home = env_var("HOME")) return *home;
  return "/";
}

nlohmann::json fleet_op_ls(const nlohmann::json& args, const FleetLimits& limits) {
  std::string chosen = arg_text(args, "path").value_or("");
  if (chosen.empty()) chosen = home_dir().string();
  const bool all = arg_bool(args, "all").value_or(false);
  const fs::path folder(chosen);

  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return file_error("not a folder");
  if (!refuse_agent_path(folder)) return file_error(std::string(kOwnData));
  DirHandle dir(folder);
  if (!dir.get()) return os_error_value(errno);

  nlohmann::json items = nlohmann::json::array();
  bool truncated = false;
  while (dirent* raw = ::readdir(dir.get())) {
    if (is_dot_or_dotdot(raw->d_name)) continue;
    // Any further entry, even one that would be hidden, marks the list cut.
    if (items.size() >= limits.list_items) {
      truncated = true;
      break;
    }
    if (raw->d_name[0] == '.' && !all) continue;
    auto entry = entry_at(dirfd(dir.get()), folder, raw->d_name);
    if (!entry) continue;
    items.push_back(item_json(*entry, true));
  }
  sort_listing_items(items);
  return {{"items", std::move(items)}, {"path", utf8_lossy(chosen)}, {"truncated", truncated}};
}

nlohmann::json fleet_op_read(const nlohmann::json& args, const FleetLimits& limits) {
  const std::string path_arg = arg_text(args, "path").value_or("");
  const fs::path path(path_arg);
  struct stat st;
  if (path_arg.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return file_error("not a file");
  if (!refuse_agent_path(path)) return file_error(std::string(kOwnData));
  // Non-blocking: a FIFO swapped in after the check must not hang the read.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_error_value(errno);
  if (::fstat(fd.get(), &st) != 0) return os_error_value(errno);
  if (!S_ISREG(st.st_mode)) return file_error("not a file");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Kernel pseudo-files (/proc, /sys) report 0 and still have content: their
  // size is only learnt by reading them.
  const bool size_known = size > 0;
  const std::string name = path.has_filename() ? path_text(path.filename()) : std::string();

  if (auto offset = arg_count(args, "offset")) {
    if (size_known && *offset > size) return file_error("offset is past the end of the file");
    const std::uint64_t len = std::min(arg_count(args, "len").value_or(limits.range_read_bytes), limits.range_read_bytes);
    const std::uint64_t want = size_known ? std::min(len, size - *offset) : len;
    auto bytes = read_range(fd.get(), *offset, want, size_known ? want : 0);
    if (!bytes) return file_error(bytes.error().message());
    const std::uint64_t n = bytes->size();
    std::uint64_t reported_size = size;
    bool eof;
    if (size_known) {
      if (n < want) return file_error("failed to fill whole buffer");
      eof = *offset + n >= size;
    } else {
      // Nothing at a non-zero offset: the end is either exactly there or before it.
      if (n == 0 && *offset > 0) {
        auto before = read_range(fd.get(), *offset - 1, 1);
        if (!before || before->empty()) return file_error("offset is past the end of the file");
      }
      auto more = read_range(fd.get(), *offset + n, 1);
      eof = !more || more->empty();
      reported_size = *offset + n + (eof ? 0 : 1);
    }
    return {{"b64", base64_encode(*bytes)}, {"eof", eof},          {"len", n},
            {"name", name},                 {"offset", *offset}, {"size", reported_size}};
  }

  // The whole file: never more than the limit, whatever the metadata says.
  auto too_large = [&] {
    return file_error(
        fmt::format("{} is larger than the {} transfer limit", path_arg, format_byte_size(limits.whole_read_bytes)));
  };
  if (size > limits.whole_read_bytes) return too_large();
  // One byte past the known size shows whether the file grew meanwhile.
  auto bytes = read_range(fd.get(), 0, limits.whole_read_bytes + 1, size_known ? size + 1 : 0);
  if (!bytes) return file_error(bytes.error().message());
  if (bytes->size() > limits.whole_read_bytes) return too_large();
  const std::uint64_t read_size = bytes->size();
  return {{"b64", base64_encode(*bytes)}, {"name", name}, {"size", size_known ? size : read_size}};
}

nlohmann::json fleet_op_search(const nlohmann::json& args, const FleetLimits& limits) {
  const std::string query = unicode_lower(trim_unicode(arg_text(args, "q").value_or("")));
  if (scalar_count(query) < 2) return file_error("search needs at least two characters");
  const std::uint64_t limit =
      std::min(arg_count(args, "limit").value_or(limits.search_hits_default), limits.search_hits_max);

  std::deque<fs::path> work;
  if (refuse_agent_path(search_home())) work.push_back(search_home());
  const AgentItems own;
  const auto deadline = std::chrono::steady_clock::now() + limits.search_time;
  nlohmann::json hits = nlohmann::json::array();
  std::uint64_t scanned = 0;
  bool done = false;
  while (!done && !work.empty()) {
    // The limits are looked at only between folders.
    if (hits.size() >= limit || scanned > limits.search_entries || std::chrono::steady_clock::now() > deadline) break;
    const fs::path folder = std::move(work.front());
    work.pop_front();
    DirHandle dir(folder);
    if (!dir.get()) continue;
    struct stat folder_st;
    if (::fstat(dirfd(dir.get()), &folder_st) != 0 || own.holds(folder_st)) continue;
    while (dirent* raw = ::readdir(dir.get())) {
      if (is_dot_or_dotdot(raw->d_name)) continue;
      ++scanned;
      if (raw->d_name[0] == '.') continue;
      auto entry = entry_at(dirfd(dir.get()), folder, raw->d_name);
      if (!entry) continue;
      if (entry->dir) {
        if (!skipped_folder(entry->name)) work.push_back(entry->path);
        continue;
      }
      if (unicode_lower(entry->name).find(query) == std::string::npos) continue;
      hits.push_back(item_json(*entry, false));
      if (hits.size() >= limit) {
        done = true;
        break;
      }
    }
  }
  const bool truncated = hits.size() >= limit;
  return {{"hits", std::move(hits)}, {"scanned", scanned}, {"truncated", truncated}};
}

}  // namespace kelvo::agent::fleet
