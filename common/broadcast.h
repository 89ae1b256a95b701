#pragma once
// A multi-producer, multi-consumer broadcast channel with a capacity.
// Every receiver has its own read position and sees only what was sent
// after it subscribed. Each message is stored once, in a ring of
// `capacity` slots, and copied out to each receiver; a slot is cleared as
// soon as every receiver has read it. A receiver that falls more than
// `capacity` messages behind gets one Lagged result with the number it
// missed and then goes on from the oldest message still held. The channel
// closes when the last sender is gone; receivers first drain what is left.
//
// receiver_count() changes the moment a receiver is created or destroyed:
// producers (the video encode thread) use it to know whether anyone listens.
//
// A recv() that loses a `||` race leaves the message for the next recv();
// see async_queue.h on running such races on a strand. recv_for() has its
// time limit built in and loses nothing on any executor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async_wait.h"

namespace kelvo {

template <class T>
struct BroadcastRecv {
  enum class Status { Value, Lagged, Closed, Empty, Timeout };
  Status status = Status::Empty;
  std::optional<T> value;
  uint64_t lagged = 0;  // messages missed, with Lagged

  bool ok() const { return status == Status::Value; }
};

namespace detail {

template <class T>
struct BroadcastState final : WaitableState<BroadcastRecv<T>> {
  using Base = WaitableState<BroadcastRecv<T>>;
  using Result = BroadcastRecv<T>;
  using Status = typename Result::Status;
  using typename Base::Wakeups;
  using Base::mu_;

  struct Slot {
    std::optional<T> value;
    size_t unread = 0;  // receivers that still have to read it
  };

  explicit BroadcastState(size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  std::vector<Slot> slots;
  uint64_t next_seq = 0;  // sequence number of the next message
  size_t senders = 1;
  uint64_t next_receiver = 1;
  std::unordered_map<uint64_t, uint64_t> cursors;  // receiver -> next sequence to read
  std::condition_variable cv;

  uint64_t capacity() const { return slots.size(); }
  uint64_t oldest_locked() const { return next_seq > capacity() ? next_seq - capacity() : 0; }

  size_t send(T value) {
    Wakeups woken;
    std::optional<T> replaced;  // a value nobody read, destroyed outside the lock
    size_t reached;
    {
      std::lock_guard lock(mu_);
      reached = cursors.size();
      if (reached == 0) return 0;
      Slot& slot = slots[next_seq % capacity()];
      replaced = std::move(slot.value);
      slot.value = std::move(value);
      slot.unread = reached;
      ++next_seq;
      this->wake_all_locked(woken);
    }
    cv.notify_all();
    this->post_wakeups(std::move(woken));
    return reached;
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
      this->wake_all_locked(woken);
    }
    cv.notify_all();
    this->post_wakeups(std::move(woken));
  }

  uint64_t subscribe() {
    std::lock_guard lock(mu_);
    uint64_t id = next_receiver++;
    cursors.emplace(id, next_seq);
    return id;
  }

  void unsubscribe(uint64_t id) {
    std::vector<T> released;  // destroyed outside the lock
    typename Base::Aborted aborted;
    {
      std::lock_guard lock(mu_);
      auto it = cursors.find(id);
      if (it == cursors.end()) return;
      for (uint64_t seq = std::max(it->second, oldest_locked()); seq < next_seq; ++seq) {
        if (auto value = read_slot_locked(seq, /*copy=*/false)) released.push_back(std::move(*value));
      }
      cursors.erase(it);
      this->remove_key_locked(id, aborted);
    }
    Base::post_aborted(std::move(aborted));
  }

  size_t receiver_count() {
    std::lock_guard lock(mu_);
    return cursors.size();
  }

  size_t backlog(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = cursors.find(id);
    if (it == cursors.end()) return 0;
    return static_cast<size_t>(next_seq - std::max(it->second, oldest_locked()));
  }

  Result try_recv(uint64_t id) {
    std::lock_guard lock(mu_);
    return poll_locked(id);
  }

  Result recv_blocking(uint64_t id, std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mu_);
    Result r = poll_locked(id);
    if (r.status != Status::Empty) return r;
    auto has_news = [&] {
      auto it = cursors.find(id);
      return it == cursors.end() || it->second < next_seq || senders == 0;
    };
    if (timeout) {
      if (!cv.wait_for(lock, *timeout, has_news)) return Result{Status::Timeout, std::nullopt, 0};
    } else {
      cv.wait(lock, has_news);
    }
    return poll_locked(id);
  }

 protected:
  bool ready_locked(uint64_t id) override { return poll_status_locked(id) != Status::Empty; }
  std::optional<Result> take_locked(uint64_t id) override {
    Result r = poll_locked(id);
    if (r.status == Status::Empty) return std::nullopt;
    return r;
  }
  void give_back_locked(uint64_t, Wakeups&) override {}  // nothing was taken

 private:
  Status poll_status_locked(uint64_t id) {
    auto it = cursors.find(id);
    if (it == cursors.end()) return Status::Closed;
    if (it->second < next_seq) return Status::Value;  // or Lagged: either way, news
    return senders == 0 ? Status::Closed : Status::Empty;
  }

  // Reads message `seq` for one receiver: a copy while others still need
  // it, the value itself for the last reader (the slot is then cleared).
  std::optional<T> read_slot_locked(uint64_t seq, bool copy) {
    Slot& slot = slots[seq % capacity()];
    if (slot.unread == 0 || !slot.value) return std::nullopt;
    if (--slot.unread == 0) {
      std::optional<T> value = std::move(slot.value);
      slot.value.reset();
      return value;
    }
    if (!copy) return std::nullopt;
    return slot.value;
  }

  Result poll_locked(uint64_t id) {
    auto it = cursors.find(id);
    if (it == cursors.end()) return Result{Status::Closed, std::nullopt, 0};
    uint64_t& cursor = it->second;
    uint64_t oldest = oldest_locked();
    if (cursor < oldest) {
      uint64_t missed = oldest - cursor;
      cursor = oldest;
      return Result{Status::Lagged, std::nullopt, missed};
    }
    if (cursor < next_seq) {
      auto value = read_slot_locked(cursor++, /*copy=*/true);
      return Result{Status::Value, std::move(value), 0};
    }
    return Result{senders == 0 ? Status::Closed : Status::Empty, std::nullopt, 0};
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;  // reaches nobody
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_) state_->drop_sender();
  }

  // How many receivers the message reached; 0 (no subscriber) drops it.
  size_t send(T value) const { return state_ ? state_->send(std::move(value)) : 0; }

  // A receiver that sees every message sent from now on.
  BroadcastReceiver<T> subscribe() const;

  size_t receiver_count() const { return state_ ? state_->receiver_count() : 0; }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Result = BroadcastRecv<T>;
  using Status = typename Result::Status;

  BroadcastReceiver() = default;  // a closed channel
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver(std::move(other)).swap(*this);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (state_) state_->unsubscribe(id_);
  }
  void swap(BroadcastReceiver& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(id_, other.id_);
  }

  // Waits for a Value, Lagged or Closed result. Throws operation_aborted
  // (system_error) when cancelled; the read position is then unchanged.
  awaitable<Result> recv() {
    Result now = try_recv();
    if (now.status != Status::Empty) co_return now;
    co_return co_await async_recv(asio::use_awaitable);
  }
  template <class Token>
  auto async_recv(Token&& token) {
    return state_->async_wait(id_, std::forward<Token>(token));
  }

  // As recv(), or Timeout when nothing came within `timeout`. A message
  // that arrives as the time runs out is returned, never lost.
  awaitable<Result> recv_for(std::chrono::milliseconds timeout) {
    Result now = try_recv();
    if (now.status != Status::Empty) co_return now;
    auto [ec, result] = co_await async_recv_for(timeout, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::timed_out) co_return Result{Status::Timeout, std::nullopt, 0};
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(result);
  }
  // Completes with timed_out when nothing came within `timeout`.
  template <class Token>
  auto async_recv_for(std::chrono::milliseconds timeout, Token&& token) {
    return state_->async_wait(id_, std::forward<Token>(token), timeout);
  }

  // Value, Lagged, Closed, or Empty when nothing is waiting.
  Result try_recv() { return state_ ? state_->try_recv(id_) : Result{Status::Closed, std::nullopt, 0}; }

  // For a thread of the blocking pool: waits (at most `timeout`, when given).
  Result recv_blocking(std::optional<std::chrono::milliseconds> timeout = {}) {
    return state_ ? state_->recv_blocking(id_, timeout) : Result{Status::Closed, std::nullopt, 0};
  }

  // Messages held for this receiver and not yet read.
  size_t backlog() const { return state_ ? state_->backlog(id_) : 0; }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t id_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!state_) return {};
  return BroadcastReceiver<T>(state_, state_->subscribe());
}

// capacity: how many messages a receiver may fall behind before it lags
// (at least 1).
template <class T>
BroadcastSender<T> make_broadcast(size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace kelvo
