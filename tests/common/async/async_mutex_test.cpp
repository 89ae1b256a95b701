#include "common/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "async_test_support.h"

namespace kelvo {
namespace {

using namespace kelvo::testing;

// Waiters queued on a one-thread context in a known order must get the
// lock in that order, and a late try_lock must not barge in between.
TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await sleep_for(1ms);  // hold it across a suspension
    }, asio::detached);
    io.poll();  // let waiter i queue before i + 1 starts
  }
  EXPECT_TRUE(order.empty());

  held.reset();
  EXPECT_FALSE(mutex.try_lock()) << "the lock must pass to the first waiter, not to a barger";
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

// A waiter that loses a race against a timer leaves the queue; the waiter
// behind it still gets the lock, and nothing stays locked afterwards.
TEST(AsyncMutex, LockLosingARaceLeavesTheQueue) {
  Runtime rt;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::atomic<bool> second_got_it{false};

  // Asio's operator|| is only safe on a serial executor (a strand).
  auto first = asio::co_spawn(asio::make_strand(rt.context()), [&]() -> awaitable<bool> {
    auto r = co_await (mutex.lock() || sleep_for(5ms));
    co_return r.index() == 0;
  }, asio::use_future);
  auto second = asio::co_spawn(rt.executor(), [&]() -> awaitable<void> {
    co_await sleep_for(1ms);  // queue behind the first
    auto guard = co_await mutex.lock();
    second_got_it = true;
  }, asio::use_future);

  EXPECT_FALSE(first.get()) << "the timer should have won";
  held.reset();
  second.get();
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(eventually([&] { return !mutex.is_locked(); }));
}

// Cancellation that arrives after unlock() handed the lock to a waiter but
// before that waiter ran: the waiter reports cancellation and the lock goes
// on to the next waiter instead of being lost.
TEST(AsyncMutex, CancelAfterHandOffPassesTheLockOn) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();

  asio::cancellation_signal cancel_first;
  boost::system::error_code first_ec;
  bool first_owned = true;
  mutex.async_lock(asio::bind_cancellation_slot(
      cancel_first.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, AsyncMutex::Guard g) {
        first_ec = ec;
        first_owned = g.owns_lock();
      })));
  std::optional<AsyncMutex::Guard> second;
  mutex.async_lock(asio::bind_executor(io, [&](boost::system::error_code ec, AsyncMutex::Guard g) {
    EXPECT_FALSE(ec);
    second = std::move(g);
  }));

  held.reset();  // hands off to the first; its completion is only posted
  cancel_first.emit(asio::cancellation_type::terminal);
  io.run();

  EXPECT_EQ(first_ec, asio::error::operation_aborted);
  EXPECT_FALSE(first_owned);
  ASSERT_TRUE(second && second->owns_lock());
  second.reset();
  EXPECT_FALSE(mutex.is_locked());
}

// Many coroutines on several threads (each on its own strand, as Asio's
// operator|| requires), some giving up on a timer: the lock is never held
// twice and never left held.
TEST(AsyncMutex, ExclusiveUnderContentionWithCancellations) {
  Runtime rt;
  AsyncMutexOf<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 16, kRounds = 100;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(asio::make_strand(rt.context()), [&, t]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          auto r = co_await (counter.lock() || sleep_for(std::chrono::milliseconds(0)));
          if (r.index() == 1) continue;
          auto& guard = std::get<0>(r);
          if (inside.fetch_add(1) != 0) ++overlap;
          ++*guard;
          inside.fetch_sub(1);
        } else {
          auto guard = co_await counter.lock();
          if (inside.fetch_add(1) != 0) ++overlap;
          ++*guard;
          inside.fetch_sub(1);
        }
      }
      ++done;
    }, asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return done == kTasks; }, 5s));
  EXPECT_EQ(overlap, 0);
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_GE(**guard, kTasks * kRounds * 2 / 3);
}

// An io_context destroyed while a coroutine waits for the lock drops that
// wait (and the coroutine) without disturbing the mutex for others.
TEST(AsyncMutex, DestroyedContextDropsItsWaiters) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      auto guard = co_await mutex.lock();
      resumed = true;
    }, asio::detached);
    io.poll();
  }
  held.reset();
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace kelvo
