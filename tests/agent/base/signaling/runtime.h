#pragma once
// A small multi-thread runtime for these tests, like the agent's, and
// helpers to drive coroutines and queues from the test thread.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/async_queue.h"

namespace kelvo::agent::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 3) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs the coroutine on the runtime and waits for its value.
  template <class T>
  T run(awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    asio::co_spawn(ioc_, deliver(std::move(task), done), asio::detached);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();  // a hung coroutine would otherwise outlive the fixture
    }
    return future.get();
  }

  template <class T>
  static awaitable<void> deliver(awaitable<T> task, std::shared_ptr<std::promise<T>> done) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done->set_value();
    } else {
      done->set_value(co_await std::move(task));
    }
  }

  // Starts the coroutine and returns at once.
  void spawn(awaitable<void> task) { asio::co_spawn(ioc_, std::move(task), asio::detached); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

enum class Got { Value, Ended, Timeout };

// Takes the next queued value from a test thread, waiting at most `limit`.
template <class T>
Got next_value(QueueReceiver<T>& rx, std::optional<T>& out,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto v = rx.try_recv()) {
      out = std::move(v);
      return Got::Value;
    }
    if (rx.is_closed() && rx.size() == 0) return Got::Ended;
    if (std::chrono::steady_clock::now() > deadline) return Got::Timeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kelvo::agent::testing
