#include "common/semaphore.h"

#include <gtest/gtest.h>

#include <vector>

#include "async_test_support.h"

namespace kelvo {
namespace {

using namespace kelvo::testing;

// Released permits go to waiters in arrival order; a newcomer with
// try_acquire does not jump the queue; a waiter that gave up on a timer is
// skipped without swallowing a permit.
TEST(AsyncSemaphore, FirstComeFirstServedAndCancellable) {
  asio::io_context io;
  AsyncSemaphore sem(2);
  auto p1 = sem.try_acquire();
  auto p2 = sem.try_acquire();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire());

  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> held;
  bool quitter_timed_out = false;
  auto waiter = [&](int id) -> awaitable<void> {
    held.push_back(co_await sem.acquire());
    order.push_back(id);
  };
  asio::co_spawn(io, waiter(0), asio::detached);
  io.poll();
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await (sem.acquire() || sleep_for(1ms));
    quitter_timed_out = r.index() == 1;
  }, asio::detached);
  io.poll();
  asio::co_spawn(io, waiter(2), asio::detached);
  io.poll();

  io.run_for(20ms);  // the quitter's timer fires
  EXPECT_TRUE(quitter_timed_out);
  io.restart();

  p1.reset();
  EXPECT_FALSE(sem.try_acquire()) << "the permit belongs to waiter 0 now";
  p2.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(sem.available(), 0u);
  held.clear();
  EXPECT_EQ(sem.available(), 2u);
}

// Cancelled after a release handed it a permit but before it ran: the
// permit comes back instead of leaking.
TEST(AsyncSemaphore, CancelAfterHandOffReturnsThePermit) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  auto p = sem.try_acquire();
  asio::cancellation_signal cancel;
  boost::system::error_code got_ec;
  sem.async_acquire(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, AsyncSemaphore::Permit) { got_ec = ec; })));
  p.reset();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(got_ec, asio::error::operation_aborted);
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace kelvo
