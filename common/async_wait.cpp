#include "common/async_wait.h"

namespace kelvo::detail {

WaitRegistry::WaitRegistry(asio::execution_context& context) : service(context) {}

bool WaitRegistry::add(const std::shared_ptr<PendingWait>& wait) {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  waits_.emplace(wait.get(), wait);
  return true;
}

void WaitRegistry::remove(const PendingWait* wait) {
  std::lock_guard lock(mu_);
  waits_.erase(wait);
}

void WaitRegistry::shutdown() {
  std::unordered_map<const PendingWait*, std::weak_ptr<PendingWait>> waits;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    waits.swap(waits_);
  }
  // Dropping one wait can free others (a coroutine frame that held a mutex
  // guard hands the mutex on); each wait is dropped once, outside the lock.
  for (auto& [raw, weak] : waits) {
    if (auto wait = weak.lock()) wait->abandon();
  }
}

}  // namespace kelvo::detail
