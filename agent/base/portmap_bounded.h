#pragma once
// Runs one blocking call with a time bound, for the synchronous UPnP client.
//
// The call runs on a thread of its own. When the bound passes first, the
// awaiting task goes on without it and the thread is left to finish (or to
// end with the process): the client cannot be interrupted, and joining it
// would stretch the bound we promise. That is why the thread is detached and
// shares only a small reference-counted record with the waiter; once the
// waiter has left, the thread touches nothing of the runtime's.

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/asio.h"

namespace kelvo::agent::detail {

template <class T>
struct BoundedCall {
  std::mutex mutex;
  std::optional<T> value;
  // Set while the waiter waits; cleared (under the mutex) when it leaves.
  std::optional<asio::any_io_executor> executor;
  asio::steady_timer* timer = nullptr;
};

// The call's result, or none when the bound passed first (or the call threw).
// Must be awaited on a strand or a single-threaded context.
template <class T>
asio::awaitable<std::optional<T>> run_bounded(std::chrono::milliseconds limit, std::function<T()> work) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto call = std::make_shared<BoundedCall<T>>();
  call->executor = executor;
  call->timer = &timer;

  std::thread([call, work = std::move(work)] {
    std::optional<T> value;
    try {
      value.emplace(work());
    } catch (...) {
      // A call that throws counts as one that never answered.
    }
    std::lock_guard lock(call->mutex);
    if (!call->executor || !value) return;
    call->value = std::move(value);
    asio::post(*call->executor, [call] {
      std::lock_guard inner(call->mutex);
      if (call->timer) call->timer->cancel();
    });
  }).detach();

  // Leaving, by resuming or by the frame being destroyed with the runtime,
  // cuts the thread off from the timer and the executor.
  struct Leave {
    std::shared_ptr<BoundedCall<T>> call;
    std::optional<T> take() {
      std::lock_guard lock(call->mutex);
      call->executor.reset();
      call->timer = nullptr;
      return std::move(call->value);
    }
    ~Leave() { take(); }
  } leave{call};

  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::optional<T> result = leave.take();
  co_return result;
}

}  // namespace kelvo::agent::detail
