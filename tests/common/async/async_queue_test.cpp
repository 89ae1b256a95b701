#include "common/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "async_test_support.h"

namespace kelvo {
namespace {

using namespace kelvo::testing;

// Items sent before the last sender went away are all delivered, in order,
// before the end is reported; a sender whose receiver is gone is told so.
TEST(AsyncQueue, EndsAfterTheLastSenderOnceDrained) {
  Runtime rt;
  auto [tx, rx] = make_async_queue<int>();
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  tx2.send(3);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "one sender is still alive";
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx.is_closed());

  auto got = rt.run([&]() -> awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 5; ++i) out.push_back(co_await rx.recv());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));

  auto [tx3, rx3] = make_async_queue<int>();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(4));
}

// A coroutine already waiting is woken by the end of the queue.
TEST(AsyncQueue, WaitingReceiverSeesTheEnd) {
  Runtime rt;
  auto [tx, rx] = make_async_queue<int>();
  auto waiting = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
}

// Producers on plain threads, consumer a plain thread or a coroutine:
// every value arrives once, each producer's values in its order.
void expect_complete_and_ordered(const std::vector<std::pair<int, int>>& got, int producers, int each) {
  ASSERT_EQ(got.size(), size_t(producers * each));
  std::map<int, int> next;
  for (auto [p, i] : got) {
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
}

TEST(AsyncQueue, PlainThreadConsumer) {
  constexpr int kProducers = 3, kEach = 2000;
  auto [tx, rx] = make_async_queue<std::pair<int, int>>();
  std::vector<std::pair<int, int>> got;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv_blocking()) got.push_back(*v);
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx] {
        for (int i = 0; i < kEach; ++i) tx.send({p, i});
      });
    }
  }
  { auto gone = std::move(tx); }
  consumer.join();
  expect_complete_and_ordered(got, kProducers, kEach);
}

// The receiver keeps giving up on a very short timer while plain threads
// send: a value that was on its way to a losing recv() stays queued for
// the next one. (On a strand, see the header.)
TEST(AsyncQueue, RecvLosingATimerRaceLosesNothing) {
  constexpr int kProducers = 3, kEach = 1000;
  Runtime rt;
  auto [tx, rx] = make_async_queue<std::pair<int, int>>();
  std::atomic<int> timeouts{0};
  auto consumer = asio::co_spawn(asio::make_strand(rt.context()), [&]() -> awaitable<std::vector<std::pair<int, int>>> {
    std::vector<std::pair<int, int>> got;
    for (;;) {
      auto r = co_await (rx.recv() || sleep_for(0ms));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto v = std::get<0>(std::move(r));
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  }, asio::use_future);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx, &rx = rx] {
        for (int i = 0; i < kEach; ++i) {
          tx.send({p, i});
          if (i % 64 == 0) std::this_thread::sleep_for(50us);
          if (i % 250 == 0) {  // let the consumer catch up, so the timer wins too
            eventually([&] { return rx.size() == 0; });
            std::this_thread::sleep_for(1ms);
          }
        }
      });
    }
  }
  { auto gone = std::move(tx); }
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  expect_complete_and_ordered(consumer.get(), kProducers, kEach);
  EXPECT_GT(timeouts, 0) << "the race was never exercised";
}

// Cancelled after a send woke the waiter but before it ran: the waiter
// reports cancellation and the value is still there.
TEST(AsyncQueue, CancelAfterWakeKeepsTheValue) {
  asio::io_context io;
  auto [tx, rx] = make_async_queue<int>();
  asio::cancellation_signal cancel;
  boost::system::error_code got_ec;
  rx.async_recv(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int>) { got_ec = ec; })));
  tx.send(7);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(got_ec, asio::error::operation_aborted);
  EXPECT_EQ(rx.try_recv(), 7);
}

}  // namespace
}  // namespace kelvo
