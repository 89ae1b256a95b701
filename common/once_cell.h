#pragma once
// A cell that is filled once by an asynchronous initialiser. The first
// caller of get_or_init runs its init(); callers that come meanwhile wait
// and then get the same value. When init() throws, its caller sees the
// exception, the cell stays empty, and the next caller in line runs its
// own init().
//
// Asio's awaitable cannot carry a reference, so get_or_init yields a
// std::reference_wrapper: `T& value = co_await cell.get_or_init(...)`.

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "common/async_mutex.h"

namespace kelvo {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // init: a callable returning awaitable<T>.
  template <class F>
  awaitable<std::reference_wrapper<T>> get_or_init(F init) {
    if (T* value = get()) co_return std::ref(*value);
    auto guard = co_await init_lock_.lock();  // one initialiser at a time, in arrival order
    if (T* value = get()) co_return std::ref(*value);
    T made = co_await init();
    value_.emplace(std::move(made));
    ready_.store(true, std::memory_order_release);
    co_return std::ref(*value_);
  }

  // The value, or null before it is set.
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  AsyncMutex init_lock_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace kelvo
