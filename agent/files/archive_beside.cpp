#include "agent/files/archive_beside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "agent/files/archive.h"
#include "agent/files/file_errors.h"
#include "agent/files/files_helpers.h"
#include "agent/files/unique_fd.h"
#include "common/crypto.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;

// Another writer may keep taking the free name; this many tries, then fail.
constexpr int kNamingTries = 64;

// The hidden-name fallback below is left behind by a crash; one this old is
// no archive still being written.
constexpr std::string_view kTempPrefix = ".kelvo-zip-";
constexpr std::string_view kTempSuffix = ".part";
constexpr std::chrono::hours kStaleTemp{1};

// The archive before it has its name. Without a name a crash leaves nothing
// behind; the hidden-name fallback is removed on every failure path.
class UnnamedArchive {
 public:
  static Result<UnnamedArchive> create(const fs::path& folder, bool unnamed) {
    if (unnamed) {
      UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
      if (fd) return UnnamedArchive(folder, std::move(fd), {});
      // File systems without unnamed files say so in one of these ways.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_os_error();
    }
    for (int attempt = 0; attempt < kNamingTries; ++attempt) {
      fs::path temp = folder / fmt::format("{}{}{}", kTempPrefix, uuid_v4(), kTempSuffix);
      UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd) return UnnamedArchive(folder, std::move(fd), std::move(temp));
      if (errno != EEXIST) return last_os_error();
    }
    return make_error("no temporary name is free in {}", path_text(folder));
  }

  UnnamedArchive(UnnamedArchive&& other) noexcept
      : folder_(std::move(other.folder_)), fd_(std::move(other.fd_)), temp_(std::exchange(other.temp_, {})) {}
  UnnamedArchive& operator=(UnnamedArchive&&) = delete;
  ~UnnamedArchive() {
    if (!temp_.empty()) (void)::unlink(temp_.c_str());
  }

  int fd() const { return fd_.get(); }

  Result<void> flush() {
    if (::fsync(fd_.get()) != 0) return last_os_error();
    return success();
  }

  // Gives the file the first free name from `wanted` on; a name that appears
  // meanwhile is never replaced, the next one is tried instead.
  Result<fs::path> name(const fs::path& wanted) {
    for (int attempt = 0; attempt < kNamingTries; ++attempt) {
      auto target = free_sibling_path(wanted);
      if (!target) return target.error();
      if (place(*target)) {
        temp_.clear();
        return std::move(*target);
      }
      if (errno != EEXIST) return last_os_error();
    }
    return make_error("no free name is left beside {}", path_text(wanted.filename()));
  }

  // The new name survives a power loss only once the folder is flushed too.
  void flush_folder() const {
    UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
  }

 private:
  UnnamedArchive(fs::path folder, UniqueFd fd, fs::path temp)
      : folder_(std::move(folder)), fd_(std::move(fd)), temp_(std::move(temp)) {}

  // True once the file is at `target`; errno tells why not.
  bool place(const fs::path& target) {
    if (temp_.empty()) {
      // Linking an unnamed file by its descriptor needs no privilege through /proc.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // No exclusive rename here: a hard link refuses an existing name as well.
    if (::link(temp_.c_str(), target.c_str()) != 0) return false;
    (void)::unlink(temp_.c_str());
    return true;
  }

  fs::path folder_;
  UniqueFd fd_;
  fs::path temp_;  // empty while the file has no name, and once it has its final one
};

}  // namespace

Result<fs::path> zip_beside(const fs::path& source, const fs::path& wanted, const ArchiveBesideOptions& options) {
  auto step = [&](ArchiveStep s) {
    if (options.on_step) options.on_step(s);
  };
  // Fails early when every name is taken, before any packing.
  if (auto free = free_sibling_path(wanted); !free) return free.error();
  const fs::path folder = wanted.has_parent_path() ? wanted.parent_path() : fs::path(".");
  remove_stale_files(folder, kTempPrefix, kTempSuffix, kStaleTemp);
  auto archive = UnnamedArchive::create(folder, options.unnamed_temp);
  if (!archive) return archive.error();
  step(ArchiveStep::Created);
  if (auto packed = zip_into(source, archive->fd()); !packed) return packed.error();
  step(ArchiveStep::Packed);
  if (auto flushed = archive->flush(); !flushed) return flushed.error();
  step(ArchiveStep::Flushed);
  auto named = archive->name(wanted);
  if (!named) return named.error();
  step(ArchiveStep::Named);
  archive->flush_folder();
  return named;
}

}  // namespace kelvo::agent
