#pragma once
// Driving coroutines from a test thread.
//
// process_runtime(): one io_context for the whole test process. Connections
// are freed on the engine's thread with their strand, so the context must
// outlive every one of them; it is never destroyed.
//
// run(): runs a coroutine on a runtime and waits for it. A coroutine that
// does not finish in time aborts the process: it still refers to the
// caller's locals and must not run on after the caller has gone.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/asio.h"

namespace kelvo::test {

inline asio::io_context& process_runtime() {
  static asio::io_context* io = [] {
    auto* made = new asio::io_context();
    static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(made->get_executor());
    (void)guard;
    for (int i = 0; i < 2; ++i) std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *io;
}

namespace detail {

// use_future needs a default-constructible value; void becomes a bool.
template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

inline awaitable<std::optional<bool>> as_optional(awaitable<void> task) {
  co_await std::move(task);
  co_return std::optional<bool>(true);
}

}  // namespace detail

// Runs `task` on `io` and returns its value; aborts after `limit`.
template <class T>
T run_on(asio::io_context& io, awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto done = asio::co_spawn(io, detail::as_optional(std::move(task)), asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "operation did not complete within %lld ms; aborting\n",
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();  // the coroutine still refers to the caller's locals
  }
  if constexpr (std::is_void_v<T>) {
    (void)done.get();
  } else {
    return std::move(*done.get());
  }
}

// The same on the process runtime.
template <class T>
T run(awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return run_on(process_runtime(), std::move(task), limit);
}

// True once `done()` holds, polling every 10 ms for at most `limit`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kelvo::test
