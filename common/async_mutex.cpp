#include "common/async_mutex.h"

namespace kelvo {

namespace detail {

std::optional<AsyncMutex::Guard> AsyncMutexState::try_lock() {
  std::lock_guard lock(mu_);
  if (!try_lock_locked()) return std::nullopt;
  return make_guard();
}

void AsyncMutexState::unlock() {
  Wakeups next;
  {
    std::lock_guard lock(mu_);
    unlock_locked(next);
  }
  post_wakeups(std::move(next));
}

bool AsyncMutexState::is_locked() {
  std::lock_guard lock(mu_);
  return locked;
}

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await async_lock(asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return state_->try_lock(); }

bool AsyncMutex::is_locked() const { return state_->is_locked(); }

}  // namespace kelvo
