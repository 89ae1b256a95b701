#pragma once
// The current download of one files channel: registering a new one cancels
// the one before; the lock is held only inside these calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo::agent {

struct DownloadTicket {
  std::string id;
  std::shared_ptr<std::atomic<bool>> cancel;
  uint64_t generation = 0;
};

class DownloadRegistry {
 public:
  // Cancels the current download, then makes this one current; a missing id
  // becomes a new random UUID.
  DownloadTicket register_download(std::optional<std::string> id);
  // Cancels the current download when there is one and, with an id, only
  // when it has that id.
  bool cancel_download(const std::optional<std::string>& id);
  // Forgets the current download when it is still this generation.
  void finish_download(uint64_t generation);

 private:
  struct Current {
    std::string id;
    std::shared_ptr<std::atomic<bool>> cancel;
    uint64_t generation = 0;
  };
  std::mutex mutex_;
  std::optional<Current> current_;
  uint64_t last_generation_ = 0;
};

}  // namespace kelvo::agent
