#include "common/semaphore.h"

namespace kelvo {

namespace detail {

std::optional<AsyncSemaphore::Permit> SemaphoreState::try_acquire() {
  std::lock_guard lock(mu_);
  if (!try_acquire_locked()) return std::nullopt;
  return make_permit();
}

void SemaphoreState::release() {
  Wakeups next;
  {
    std::lock_guard lock(mu_);
    release_locked(next);
  }
  post_wakeups(std::move(next));
}

size_t SemaphoreState::available() {
  std::lock_guard lock(mu_);
  return permits;
}

}  // namespace detail

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (auto state = std::move(state_)) state->release();
}

AsyncSemaphore::AsyncSemaphore(size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  co_return co_await async_acquire(asio::use_awaitable);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() { return state_->try_acquire(); }

size_t AsyncSemaphore::available() const { return state_->available(); }

}  // namespace kelvo
