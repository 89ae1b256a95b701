#pragma once
// A counting semaphore for coroutines, first come first served: a released
// permit goes straight to the longest waiter, and nobody who arrives later
// (try_acquire included) takes a permit while someone waits. A waiting
// acquire() can be cancelled; releasing is allowed from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "common/async_wait.h"

namespace kelvo {

namespace detail {
struct SemaphoreState;
}

class AsyncSemaphore {
 public:
  // One permit, returned on destruction (or release()).
  class Permit {
   public:
    Permit() = default;  // holds nothing
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend struct detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit; throws operation_aborted (system_error) when cancelled.
  awaitable<Permit> acquire();
  template <class Token>
  auto async_acquire(Token&& token);

  // A permit when one is free and nobody waits.
  std::optional<Permit> try_acquire();
  size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {

struct SemaphoreState final : WaitableState<AsyncSemaphore::Permit> {
  explicit SemaphoreState(size_t permits) : permits(permits) {}

  std::optional<AsyncSemaphore::Permit> try_acquire();
  void release();
  size_t available();

  size_t permits;

 protected:
  bool ready_locked(uint64_t) override { return try_acquire_locked(); }
  std::optional<AsyncSemaphore::Permit> take_locked(uint64_t) override { return make_permit(); }
  void give_back_locked(uint64_t, Wakeups& out) override { release_locked(out); }

 private:
  AsyncSemaphore::Permit make_permit() {
    return AsyncSemaphore::Permit(std::static_pointer_cast<SemaphoreState>(shared_from_this()));
  }
  bool try_acquire_locked() {
    if (permits == 0 || has_waiters_locked()) return false;
    --permits;
    return true;
  }
  void release_locked(Wakeups& out) {
    if (has_waiters_locked()) {
      wake_front_locked(out);  // the permit passes to it directly
    } else {
      ++permits;
    }
  }
};

}  // namespace detail

template <class Token>
auto AsyncSemaphore::async_acquire(Token&& token) {
  return state_->async_wait(0, std::forward<Token>(token));
}

}  // namespace kelvo
