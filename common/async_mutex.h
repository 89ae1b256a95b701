#pragma once
// A mutex for coroutines: waiters are served strictly in arrival order, the
// lock is handed straight to the next waiter on unlock (nobody can barge in
// between), and a waiting lock() can be cancelled (for instance by losing a
// `||` race against a timer) without disturbing the order of the others.
// Unlocking is allowed from any thread.

#include <memory>
#include <optional>
#include <utility>

#include "common/async_wait.h"

namespace kelvo {

class AsyncMutex;

namespace detail {
struct AsyncMutexState;
}

class AsyncMutex {
 public:
  // Owns the lock while alive; destroying (or unlock()) hands it on.
  class Guard {
   public:
    Guard() = default;  // owns nothing
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend struct detail::AsyncMutexState;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws operation_aborted (system_error) when the
  // wait is cancelled; the lock is then not held.
  awaitable<Guard> lock();
  // The same for any completion token: void(error_code, Guard).
  template <class Token>
  auto async_lock(Token&& token);

  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

namespace detail {

struct AsyncMutexState final : WaitableState<AsyncMutex::Guard> {
  bool locked = false;

  AsyncMutex::Guard make_guard() {
    return AsyncMutex::Guard(std::static_pointer_cast<AsyncMutexState>(shared_from_this()));
  }
  bool try_lock_locked() {
    if (locked || has_waiters_locked()) return false;
    locked = true;
    return true;
  }
  void unlock_locked(Wakeups& out) {
    if (has_waiters_locked()) {
      wake_front_locked(out);  // stays locked: ownership passes to it
    } else {
      locked = false;
    }
  }
  std::optional<AsyncMutex::Guard> try_lock();
  void unlock();
  bool is_locked();

 protected:
  bool ready_locked(uint64_t) override { return try_lock_locked(); }
  std::optional<AsyncMutex::Guard> take_locked(uint64_t) override { return make_guard(); }
  void give_back_locked(uint64_t, Wakeups& out) override { unlock_locked(out); }
};

}  // namespace detail

template <class Token>
auto AsyncMutex::async_lock(Token&& token) {
  return state_->async_wait(0, std::forward<Token>(token));
}

// A value that is only reached through the lock of its own AsyncMutex.
template <class T>
class AsyncMutexOf {
 public:
  class Guard {
   public:
    Guard() = default;
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    explicit operator bool() const { return value_ != nullptr; }
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncMutexOf;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutexOf(Args&&... args) : value_(std::forward<Args>(args)...) {}

  awaitable<Guard> lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &value_);
  }
  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace kelvo
