#pragma once
// An unbounded multi-producer, single-consumer queue. Senders (copyable)
// may live on any thread; the receiver is a coroutine (recv) or a plain
// thread (recv_blocking). The queue ends when the last sender is gone and
// everything sent before has been received.
//
// A recv() that loses a race (`co_await (rx.recv() || timer)`) leaves the
// value in the queue. Such races belong on a strand (or a one-thread
// context): Asio's operator|| is not safe on a multi-thread executor, and
// there it may also throw away a branch that completes at the very moment
// the other one wins.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/async_wait.h"

namespace kelvo {

namespace detail {

template <class T>
struct QueueState final : WaitableState<std::optional<T>> {
  using Base = WaitableState<std::optional<T>>;
  using typename Base::Wakeups;
  using Base::mu_;

  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
  std::condition_variable cv;

  bool send(T value) {
    Wakeups woken;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive) return false;
      items.push_back(std::move(value));
      this->wake_front_locked(woken);
    }
    cv.notify_one();
    this->post_wakeups(std::move(woken));
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders;
  }

  void drop_sender() {
    Wakeups woken;
    {
      std::lock_guard lock(mu_);
      if (--senders != 0) return;
      this->wake_all_locked(woken);  // they see the end once drained
    }
    cv.notify_all();
    this->post_wakeups(std::move(woken));
  }

  void drop_receiver() {
    std::deque<T> dropped;  // destroyed outside the lock
    typename Base::Aborted aborted;
    {
      std::lock_guard lock(mu_);
      receiver_alive = false;
      dropped.swap(items);
      this->remove_key_locked(0, aborted);
    }
    Base::post_aborted(std::move(aborted));
  }

  // Under the lock: a value, the end (nullopt inside), or nothing yet.
  std::optional<std::optional<T>> poll_locked() {
    std::optional<std::optional<T>> out;
    if (!items.empty()) {
      out.emplace(std::in_place, std::move(items.front()));
      items.pop_front();
    } else if (senders == 0) {
      out.emplace();  // the end
    }
    return out;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (items.empty()) return std::nullopt;
    T value = std::move(items.front());
    items.pop_front();
    return value;
  }

  std::optional<T> recv_blocking() {
    std::unique_lock lock(mu_);
    cv.wait(lock, [&] { return !items.empty() || senders == 0; });
    return *poll_locked();
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return senders == 0;
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return items.size();
  }

 protected:
  bool ready_locked(uint64_t) override { return !items.empty() || senders == 0; }
  std::optional<std::optional<T>> take_locked(uint64_t) override { return poll_locked(); }
  void give_back_locked(uint64_t, Wakeups& out) override {
    // The value stays queued; another waiting recv may take it.
    if (!items.empty() || senders == 0) this->wake_front_locked(out);
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;  // sends nothing
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->drop_sender();
  }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const { return state_ && state_->send(std::move(value)); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_async_queue();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;  // an ended queue
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    QueueReceiver(std::move(other)).swap(*this);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (state_) state_->drop_receiver();
  }
  void swap(QueueReceiver& other) noexcept { std::swap(state_, other.state_); }

  // The next value; nullopt once the queue has ended. Throws
  // operation_aborted (system_error) when cancelled, leaving the queue as it was.
  awaitable<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    if (auto value = state_->try_recv()) co_return value;
    co_return co_await async_recv(asio::use_awaitable);
  }
  // The same for any completion token: void(error_code, std::optional<T>).
  template <class Token>
  auto async_recv(Token&& token) {
    return state_->async_wait(0, std::forward<Token>(token));
  }

  std::optional<T> try_recv() { return state_ ? state_->try_recv() : std::nullopt; }

  // For a plain thread: blocks until a value arrives or the queue ends.
  std::optional<T> recv_blocking() { return state_ ? state_->recv_blocking() : std::nullopt; }

  // Every sender is gone (values sent before may still be queued).
  bool is_closed() const { return !state_ || state_->closed(); }
  size_t size() const { return state_ ? state_->size() : 0; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_async_queue();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_async_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace kelvo
