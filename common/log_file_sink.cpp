#include "common/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <system_error>
#include <vector>

namespace kelvo::log {
namespace {

// Writes everything or gives up on the first real error: a line the disk
// will not take is lost, and logging goes on.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_error("Cannot create folder {}: {}", so_far.string(), std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return make_error("Cannot create folder {}: not a folder", dir.string());
  return success();
}

Result<std::unique_ptr<FileSink>> FileSink::open(const std::filesystem::path& path, size_t max_pending,
                                                 size_t max_pending_bytes) {
  if (path.has_parent_path()) {
    // A failure shows up as the open's own error just below.
    (void)create_private_directories(path.parent_path());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("Cannot open log file {}: {}", path.string(), std::strerror(errno));
  try {
    return std::unique_ptr<FileSink>(new FileSink(fd, max_pending, max_pending_bytes));
  } catch (const std::system_error& e) {  // no thread could be started
    ::close(fd);
    return make_error("Cannot start the log writer: {}", e.what());
  }
}

FileSink::FileSink(int fd, size_t max_pending, size_t max_pending_bytes)
    : fd_(fd), max_pending_(max_pending), max_pending_bytes_(max_pending_bytes) {
  writer_ = std::thread([this] { run(); });
}

FileSink::~FileSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  ::close(fd_);
}

bool FileSink::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= max_pending_) return false;
    if (line.size() > max_pending_bytes_ - std::min(pending_bytes_, max_pending_bytes_)) return false;
    pending_bytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

bool FileSink::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

void FileSink::run() {
  std::string batch;
  std::deque<std::string> taken;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    taken.swap(queue_);
    pending_bytes_ = 0;
    writing_ = true;
    lock.unlock();

    // Few large writes rather than one per line, in bounded pieces.
    batch.clear();
    for (const auto& line : taken) {
      batch += line;
      if (batch.size() >= kBatchBytes) {
        write_all(fd_, batch.data(), batch.size());
        batch.clear();
      }
    }
    taken.clear();
    write_all(fd_, batch.data(), batch.size());

    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace kelvo::log
