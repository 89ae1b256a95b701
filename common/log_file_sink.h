#pragma once
// The log file sink: lines are queued by the logging threads and written in
// order by one background thread, so no logging thread ever waits on disk.
// When the queue is full further lines are dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"

namespace kelvo::log {

// Creates `dir` and its missing ancestors, each new one with mode 0700.
// Folders that exist already are left as they are.
Result<void> create_private_directories(const std::filesystem::path& dir);

class FileSink {
 public:
  static constexpr size_t kDefaultMaxPending = 128'000;
  // Bytes queued and not yet written: lines of any length cannot pile up
  // in memory faster than the disk takes them.
  static constexpr size_t kDefaultMaxPendingBytes = 16 * 1024 * 1024;

  // Opens `path` for appending (created 0600 when missing, its folder 0700)
  // and starts the writer thread.
  static Result<std::unique_ptr<FileSink>> open(const std::filesystem::path& path,
                                                size_t max_pending = kDefaultMaxPending,
                                                size_t max_pending_bytes = kDefaultMaxPendingBytes);

  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // Writes what is still queued, then stops the writer and closes the file.
  ~FileSink();

  // Queues one whole line (line end included). False when `max_pending`
  // lines are waiting already, or the line would take the waiting bytes
  // past `max_pending_bytes`: the line is dropped.
  bool push(std::string line);

  // Waits until every line queued so far has been written, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);

 private:
  FileSink(int fd, size_t max_pending, size_t max_pending_bytes);
  void run();

  const int fd_;
  const size_t max_pending_;
  const size_t max_pending_bytes_;
  size_t pending_bytes_ = 0;  // in queue_
  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: lines queued or stopping
  std::condition_variable idle_;  // flush(): the queue is drained
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace kelvo::log
