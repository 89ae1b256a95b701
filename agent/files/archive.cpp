#include "agent/files/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/files/file_errors.h"
#include "agent/files/files_helpers.h"
#include "agent/files/protected_paths.h"
#include "agent/files/unique_fd.h"
#include "agent/files/zip_writer.h"
#include "common/crypto.h"
#include "common/saturating.h"
#include "platform/paths.h"

namespace kelvo::agent {
namespace {

constexpr size_t kCopyBlock = 256 * 1024;

// A folder still to be walked: opened from its parent's descriptor when it is
// taken off the stack, so only the folders on the current branch hold one.
struct PendingFolder {
  std::shared_ptr<UniqueFd> parent;  // null for the source itself
  std::string name;                  // inside `parent`
  std::string prefix;                // relative name, "" for the source
};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool same(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// Copies the whole descriptor into the open entry; a read error fails.
Result<void> copy_into(ZipWriter& zip, int fd, std::vector<uint8_t>& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return success();
    if (auto wrote = zip.write({buffer.data(), static_cast<size_t>(n)}); !wrote) return wrote;
  }
}

// Opens a regular file for reading without following a link and without
// blocking on a FIFO; anything else is refused.
Result<UniqueFd> open_regular(int dir_fd, const char* name, struct stat& st) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return last_os_error();
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

class FolderPacker {
 public:
  FolderPacker(ZipWriter& zip, FileId archive, uint64_t limit) : zip_(zip), archive_(archive), limit_(limit) {}

  Result<void> pack(UniqueFd source) {
    auto root = std::make_shared<UniqueFd>(std::move(source));
    std::vector<PendingFolder> stack;
    if (auto walked = walk(root, "", stack); !walked) return walked;
    while (!stack.empty()) {
      PendingFolder next = std::move(stack.back());
      stack.pop_back();
      auto fd = std::make_shared<UniqueFd>(
          ::openat(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!*fd) continue;  // a folder that cannot be listed is left out
      if (auto walked = walk(fd, next.prefix, stack); !walked) return walked;
    }
    return success();
  }

 private:
  Result<void> walk(const std::shared_ptr<UniqueFd>& folder, const std::string& prefix,
                    std::vector<PendingFolder>& stack) {
    struct stat folder_st;
    if (::fstat(folder->get(), &folder_st) != 0 || agent_items_.holds(folder_st)) return success();
    const int listing_fd = ::dup(folder->get());
    if (listing_fd < 0) return success();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), ::closedir);
    if (!dir) {
      ::close(listing_fd);
      return success();
    }
    while (dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;  // ".", ".." and every dot-name
      const std::string rel = prefix.empty() ? utf8_lossy(name) : prefix + "/" + utf8_lossy(name);
      struct stat st;
      if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (agent_items_.holds(st)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (auto added = zip_.add_directory(rel + "/"); !added) return added;
        stack.push_back(PendingFolder{folder, name, rel});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // devices, FIFOs and sockets hold no file data
      if (archive_.same(st)) continue;     // the archive being written
      total_ = saturating_add(total_, static_cast<uint64_t>(st.st_size));
      if (total_ > limit_) return make_error("archive contents exceed transfer quota");
      struct stat opened;
      auto file = open_regular(folder->get(), name.c_str(), opened);
      if (!file) continue;  // unreadable files are left out
      if (archive_.same(opened)) continue;
      if (auto begun = zip_.begin_file(rel, static_cast<uint64_t>(opened.st_size)); !begun) return begun;
      // A read failure fails the archive: a short entry would pass as the file.
      if (auto copied = copy_into(zip_, file->get(), buffer_); !copied) {
        return make_error("could not read {}: {}", rel, copied.error().message());
      }
      if (auto ended = zip_.end_file(); !ended) return ended;
    }
    return success();
  }

  ZipWriter& zip_;
  AgentItems agent_items_;
  FileId archive_;
  uint64_t limit_;
  uint64_t total_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCopyBlock);
};

Result<void> pack_into(const std::filesystem::path& source, UniqueFd out) {
  struct stat out_st;
  if (::fstat(out.get(), &out_st) != 0) return last_os_error();
  const FileId archive{out_st.st_dev, out_st.st_ino};
  auto zip = ZipWriter::open(out.release());
  if (!zip) return zip.error();

  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return last_os_error();
  if (AgentItems().holds(st)) {
    return Error(S_ISDIR(st.st_mode) ? "that folder belongs to the agent" : "that path belongs to the agent");
  }
  const uint64_t limit = upload_size_limit();
  if (!S_ISDIR(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) return make_error("archive source exceeds transfer quota");
    const std::string name = source.has_filename() ? path_text(source.filename()) : "file";
    if (auto begun = (*zip)->begin_file(name, static_cast<uint64_t>(st.st_size)); !begun) return begun;
    // Follows a link given as the source itself, as the metadata above did.
    UniqueFd file(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return last_os_error();
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0) return last_os_error();
    if (!S_ISREG(opened.st_mode)) return make_error("not a regular file");
    if (archive.same(opened)) return make_error("an archive cannot contain itself");
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::vector<uint8_t> buffer(kCopyBlock);
    if (auto copied = copy_into(**zip, file.get(), buffer); !copied) return copied;
    if (auto ended = (*zip)->end_file(); !ended) return ended;
    return (*zip)->finish();
  }
  UniqueFd folder(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) {
    FolderPacker packer(**zip, archive, limit);
    if (auto packed = packer.pack(std::move(folder)); !packed) return packed;
  }
  return (*zip)->finish();
}

}  // namespace

Result<void> zip_into(const std::filesystem::path& source, int fd) {
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return last_os_error();
  return pack_into(source, std::move(own));
}

Result<void> zip_folder_for_download(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     mode_t mode) {
  UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return last_os_error();
  auto packed = pack_into(source, std::move(out));
  if (!packed) (void)::unlink(destination.c_str());
  return packed;
}

Result<DownloadArchive> make_download_archive(const std::filesystem::path& folder) {
  std::string name = folder.has_filename() ? path_text(folder.filename()) : "";
  if (name.empty() || name == "." || name == "..") {
    auto normal = folder.lexically_normal();
    if (normal.has_filename() && normal.filename() != "." && normal.filename() != "..") {
      name = path_text(normal.filename());
    } else if (!normal.has_filename() && normal.has_parent_path() && normal.parent_path().has_filename() &&
               normal.parent_path() != normal.root_path()) {
      name = path_text(normal.parent_path().filename());  // "/a/b/" names "b"
    } else {
      name = "folder";
    }
  }
  auto temp = platform::private_temp_dir();
  if (!temp) return temp.error();
  auto path = *temp / fmt::format("kelvo-{}.zip", uuid_v4());
  if (auto zipped = zip_folder_for_download(folder, path, 0600); !zipped) return zipped.error();
  return DownloadArchive{std::move(path), name + ".zip"};
}

void sweep_download_archives(std::chrono::seconds age) {
  auto temp = platform::private_temp_dir();
  if (temp) remove_stale_files(*temp, "kelvo-", ".zip", age);
}

void remove_stale_files(const std::filesystem::path& where, std::string_view prefix, std::string_view suffix,
                        std::chrono::seconds age) {
  UniqueFd folder(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  const int listing_fd = ::dup(folder.get());
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), ::closedir);
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st;
    if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - written > age) (void)::unlinkat(folder.get(), entry->d_name, 0);
  }
}

}  // namespace kelvo::agent
