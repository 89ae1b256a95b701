#pragma once
// A runtime owned by one fixture or benchmark run: an io_context on two
// threads, torn down so that the engine's connections are gone first.

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "rtc/net_thread.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::test {

class EngineRuntime {
 public:
  EngineRuntime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EngineRuntime() { finish(); }
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` here and returns its value; aborts after `limit` (see run_on).
  template <class T>
  T run(awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return run_on(io_, std::move(task), limit);
  }

  // A dropped connection is freed on the net thread, and its strand must go
  // before our io_context does: let pending coroutines finish (they may hold
  // the last reference), then wait until the net thread has freed it.
  void finish() {
    if (finished_) return;
    finished_ = true;
    work_.reset();
    for (int i = 0; i < 100 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io_.stop();
    for (auto& t : threads_) t.join();
    std::promise<void> done;
    rtc::NetThread::instance().post([&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  bool finished_ = false;
};

}  // namespace kelvo::test
