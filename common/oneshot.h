#pragma once
// A one-shot channel: one value (or a plain signal with std::monostate),
// sent at most once from any thread. Dropping the sender without sending
// completes the receiver with nullopt.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/async_wait.h"

namespace kelvo {

namespace detail {

template <class T>
struct OneshotState final : WaitableState<std::optional<T>> {
  using Base = WaitableState<std::optional<T>>;
  using typename Base::Wakeups;
  using Base::mu_;

  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::condition_variable cv;

  bool send(T v) {
    Wakeups woken;
    {
      std::lock_guard lock(mu_);
      sender_alive = false;
      if (!receiver_alive) return false;
      value.emplace(std::move(v));
      this->wake_all_locked(woken);
    }
    cv.notify_all();
    this->post_wakeups(std::move(woken));
    return true;
  }

  void drop_sender() {
    Wakeups woken;
    {
      std::lock_guard lock(mu_);
      if (!sender_alive) return;
      sender_alive = false;
      this->wake_all_locked(woken);
    }
    cv.notify_all();
    this->post_wakeups(std::move(woken));
  }

  void drop_receiver() {
    std::optional<T> dropped;  // destroyed outside the lock
    typename Base::Aborted aborted;
    {
      std::lock_guard lock(mu_);
      receiver_alive = false;
      dropped = std::move(value);
      value.reset();
      this->remove_key_locked(0, aborted);
    }
    Base::post_aborted(std::move(aborted));
  }

  bool settled_locked() const { return value.has_value() || !sender_alive; }

  // Under the lock, once settled: the value (taken) or nullopt.
  std::optional<T> take_value_locked() {
    std::optional<T> out = std::move(value);
    value.reset();
    return out;
  }

  std::optional<T> try_get() {
    std::lock_guard lock(mu_);
    return take_value_locked();
  }

  bool is_settled() {
    std::lock_guard lock(mu_);
    return settled_locked();
  }

  std::optional<T> wait_blocking(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mu_);
    auto settled = [&] { return settled_locked(); };
    if (timeout) {
      if (!cv.wait_for(lock, *timeout, settled)) return std::nullopt;
    } else {
      cv.wait(lock, settled);
    }
    return take_value_locked();
  }

 protected:
  bool ready_locked(uint64_t) override { return settled_locked(); }
  std::optional<std::optional<T>> take_locked(uint64_t) override { return take_value_locked(); }
  void give_back_locked(uint64_t, Wakeups& out) override { this->wake_front_locked(out); }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender(std::move(other)).swap(*this);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }
  void swap(OneshotSender& other) noexcept { std::swap(state_, other.state_); }

  // Sends the value; the sender is spent afterwards. False when the
  // receiver is gone or the sender was already used.
  bool send(T value) {
    auto state = std::move(state_);
    return state && state->send(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver(std::move(other)).swap(*this);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }
  void swap(OneshotReceiver& other) noexcept { std::swap(state_, other.state_); }

  // The value, or nullopt when the sender was dropped without sending (or
  // the value was already taken). Throws operation_aborted (system_error)
  // when cancelled; a value sent meanwhile stays for the next wait.
  awaitable<std::optional<T>> wait() {
    if (!state_) co_return std::nullopt;
    co_return co_await async_wait(asio::use_awaitable);
  }
  template <class Token>
  auto async_wait(Token&& token) {
    return state_->async_wait(0, std::forward<Token>(token));
  }

  // The value if it has been sent (taking it), else nullopt.
  std::optional<T> try_get() { return state_ ? state_->try_get() : std::nullopt; }

  // Sent, or the sender is gone.
  bool is_settled() const { return !state_ || state_->is_settled(); }

  // For a plain thread: blocks until settled or `timeout` (nullopt then).
  std::optional<T> wait_blocking(std::optional<std::chrono::milliseconds> timeout = {}) {
    return state_ ? state_->wait_blocking(timeout) : std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// A pure signal.
using SignalSender = OneshotSender<std::monostate>;
using SignalReceiver = OneshotReceiver<std::monostate>;

}  // namespace kelvo
