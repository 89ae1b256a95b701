#include "agent/files/download_registry.h"

#include <limits>

#include "common/crypto.h"

namespace kelvo::agent {

DownloadTicket DownloadRegistry::register_download(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  if (current_) current_->cancel->store(true);
  last_generation_ = last_generation_ == std::numeric_limits<uint64_t>::max() ? 1 : last_generation_ + 1;
  DownloadTicket ticket{id ? std::move(*id) : uuid_v4(), std::make_shared<std::atomic<bool>>(false),
                        last_generation_};
  current_ = Current{ticket.id, ticket.cancel, ticket.generation};
  return ticket;
}

bool DownloadRegistry::cancel_download(const std::optional<std::string>& id) {
  std::lock_guard lock(mutex_);
  if (!current_) return false;
  if (id && *id != current_->id) return false;
  current_->cancel->store(true);
  return true;
}

void DownloadRegistry::finish_download(uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (current_ && current_->generation == generation) current_.reset();
}

}  // namespace kelvo::agent
