#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/crypto.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports close's own error (it can carry a failed write).
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error os_error(std::string_view what, const fs::path& path, int errnum) {
  return make_error("{} {}: {}", what, path.string(), os_error_text(errnum));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> fsync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return os_error("cannot sync folder", dir, errno);
  return success();
}

// Removes the temporary file on every path that does not reach the rename.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

std::string random_hex(std::size_t n) {
  std::string raw = random_bytes(n);
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

}  // namespace

std::string os_error_text(int errnum) { return std::system_category().message(errnum); }

Result<void> write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random_hex(8));

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return os_error("cannot create", tmp, errno);
  TempFileGuard guard(tmp);
  // The umask may have narrowed the mode at creation; never widen past `mode`.
  if (::fchmod(fd.get(), mode) != 0) return os_error("cannot set the mode of", tmp, errno);
  if (!write_all(fd.get(), data)) return os_error("cannot write", tmp, errno);
  if (::fsync(fd.get()) != 0) return os_error("cannot sync", tmp, errno);
  if (fd.close() != 0) return os_error("cannot write", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error("cannot replace", path, errno);
  guard.release();
  return fsync_dir(dir);
}

Result<void> create_private_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_error("cannot create folder {}: {}", path.parent_path().string(), ec.message());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error("cannot create folder", path, errno);

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return os_error("cannot inspect folder", path, errno);
  if (!S_ISDIR(st.st_mode)) return os_error("cannot create folder", path, ENOTDIR);
  if (st.st_uid != ::geteuid()) return make_error("folder {} belongs to another user", path.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return os_error("cannot make folder private", path, errno);
  }
  return success();
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking open: a FIFO planted at the path must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Error(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");

  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return make_error("file is larger than {} bytes", max_bytes);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kelvo
