#pragma once
// The blocking pool: work that blocks a thread (file system scans, child
// processes, blocking library calls) runs here, never on the runtime's
// worker threads.

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/asio.h"

namespace kelvo {

// Process-wide, created on first use.
asio::thread_pool& blocking_pool();

// Runs a shared job on the blocking pool and resumes on the caller's
// executor with its result (or its exception). The caller's cancellation is
// not passed to the pool task (it would be rethrown on a pool thread once the
// job has finished): a job that has started finishes anyway. Built from plain
// coroutine functions and a shared job, never a lambda coroutine: GCC 12
// destroys closures passed by value into coroutines, and temporaries in a
// co_await operand, twice.
template <class R>
awaitable<R> run_shared_job(std::shared_ptr<std::function<R()>> job) {
  co_return (*job)();
}
template <class R>
awaitable<R> run_blocking_job(std::shared_ptr<std::function<R()>> job) {
  asio::any_io_executor pool = blocking_pool().get_executor();
  auto detached_from_caller = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  awaitable<R> task = run_shared_job(std::move(job));
  co_return co_await asio::co_spawn(pool, std::move(task), detached_from_caller);
}

// The same for any callable; not itself a coroutine, so f never enters a
// coroutine frame by value.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  return run_blocking_job(std::make_shared<std::function<R()>>(std::move(f)));
}

}  // namespace kelvo
