#pragma once
// The blocking pool: work that blocks a thread (file system scans, child
// processes, blocking library calls) runs here, never on the runtime's
// worker threads.

#include <exception>
#include <type_traits>
#include <utility>

#include "common/asio.h"

namespace kelvo {

// Process-wide, created on first use.
asio::thread_pool& blocking_pool();

// Runs f() on the blocking pool and resumes the caller on its own executor
// with the result. An exception thrown by f reaches the awaiting coroutine.
// The job is not cancellable: a caller cancelled while it runs still waits
// for it (a cancellation passed into the pool task would be rethrown on a
// pool thread once the job has finished).
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named, not written inside the co_await operand: GCC 12 destroys such a
  // capturing lambda twice.
  auto task = [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); };
  auto detached_from_caller = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(task), detached_from_caller);
}

}  // namespace kelvo
