#include "rtc/event_queue.h"

#include <exception>

#include "common/log.h"

namespace kelvo::rtc {

void EventQueue::push(Event event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    if (running_) return;
    running_ = true;
  }
  asio::co_spawn(strand_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
}

awaitable<void> EventQueue::run() {
  for (;;) {
    Event next;
    {
      std::lock_guard lock(mu_);
      if (events_.empty()) {
        running_ = false;
        co_return;
      }
      next = std::move(events_.front());
      events_.pop_front();
    }
    // A throwing handler must not end delivery of the events after it.
    try {
      co_await next();
    } catch (const std::exception& e) {
      log::log_panic("rtc event handler", e.what());
    } catch (...) {
      log::log_panic("rtc event handler", "unknown exception");
    }
  }
}

}  // namespace kelvo::rtc
