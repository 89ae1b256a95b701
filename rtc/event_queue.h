#pragma once
// Delivers events to user handlers one at a time, in order, on a strand;
// the next event waits until the previous handler's awaitable completes.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/asio.h"

namespace kelvo::rtc {

using Strand = asio::strand<asio::any_io_executor>;

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  using Event = std::function<awaitable<void>()>;

  static std::shared_ptr<EventQueue> create(Strand strand) {
    return std::shared_ptr<EventQueue>(new EventQueue(std::move(strand)));
  }

  // Any thread.
  void push(Event event);
  const Strand& strand() const { return strand_; }

 private:
  explicit EventQueue(Strand strand) : strand_(std::move(strand)) {}
  awaitable<void> run();

  Strand strand_;
  std::mutex mu_;
  std::deque<Event> events_;
  bool running_ = false;
};

}  // namespace kelvo::rtc
