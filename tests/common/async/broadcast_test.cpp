#include "common/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "async_test_support.h"

namespace kelvo {
namespace {

using namespace kelvo::testing;
using Recv = BroadcastRecv<int>;
using Status = Recv::Status;

std::string show(const Recv& r) {
  switch (r.status) {
    case Status::Value: return "value " + std::to_string(*r.value);
    case Status::Lagged: return "lagged " + std::to_string(r.lagged);
    case Status::Closed: return "closed";
    case Status::Empty: return "empty";
    case Status::Timeout: return "timeout";
  }
  return "?";
}

std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    out.push_back(show(r));
    if (r.status == Status::Empty || r.status == Status::Closed) return out;
  }
}

TEST(Broadcast, SubscriberSeesOnlyLaterMessagesAndSendCountsReceivers) {
  auto tx = make_broadcast<int>(8);
  EXPECT_EQ(tx.send(1), 0u) << "no subscriber: dropped, not an error";
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"value 2", "value 3", "empty"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"value 3", "empty"}));
}

// The encode thread learns of viewers only through receiver_count, so it
// must follow every receiver's life exactly (moves included).
TEST(Broadcast, ReceiverCountFollowsReceivers) {
  auto tx = make_broadcast<int>(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto moved = std::move(a);
  EXPECT_EQ(tx.receiver_count(), 2u);
  b = BroadcastReceiver<int>();
  EXPECT_EQ(tx.receiver_count(), 1u);
  moved = BroadcastReceiver<int>();
  EXPECT_EQ(tx.receiver_count(), 0u);
}

// A coroutine waiting in recv() on a context that is destroyed: its frame
// (and the receiver in it) goes with the context, so the count drops.
TEST(Broadcast, ReceiverInADroppedCoroutineStopsCounting) {
  auto tx = make_broadcast<int>(4);
  {
    asio::io_context io;
    asio::co_spawn(io, [rx = tx.subscribe()]() mutable -> awaitable<void> {
      co_await rx.recv();
    }, asio::detached);
    io.poll();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
}

TEST(Broadcast, LaggingReceiverIsToldThenContinuesFromTheOldest) {
  auto tx = make_broadcast<int>(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_EQ(drain(fast).size(), 4u);
  EXPECT_EQ(slow.backlog(), 3u);
  for (int i = 3; i < 10; ++i) tx.send(i);
  EXPECT_EQ(slow.backlog(), 4u);
  EXPECT_EQ(drain(slow),
            (std::vector<std::string>{"lagged 6", "value 6", "value 7", "value 8", "value 9", "empty"}));
  EXPECT_EQ(slow.backlog(), 0u);
}

TEST(Broadcast, ClosedOnlyAfterTheBacklogIsDrained) {
  Runtime rt;
  auto tx = std::make_optional(make_broadcast<int>(4));
  auto rx = tx->subscribe();
  auto waiting_rx = tx->subscribe();
  auto waiting = asio::co_spawn(rt.executor(), [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(show(co_await waiting_rx.recv()));
    co_return out;
  }, asio::use_future);
  auto copy = *tx;
  tx->send(1);
  tx->send(2);
  tx.reset();
  EXPECT_EQ(copy.receiver_count(), 2u);
  { auto last = std::move(copy); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"value 1", "value 2", "closed"}));
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (std::vector<std::string>{"value 1", "value 2", "closed"}));
}

// Senders on several threads; one receiver a coroutine, one a plain thread
// blocking: each gets every message once, each sender's in its order.
TEST(Broadcast, SendFromManyThreads) {
  constexpr int kThreads = 4, kEach = 1000;
  Runtime rt;
  auto tx = make_broadcast<int>(kThreads * kEach);
  auto coro = asio::co_spawn(rt.executor(), [rx = tx.subscribe()]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r.ok()) break;
      got.push_back(*r.value);
    }
    co_return got;
  }, asio::use_future);
  std::vector<int> blocking_got;
  std::thread blocking([&, rx = tx.subscribe()]() mutable {
    for (;;) {
      auto r = rx.recv_blocking();
      if (!r.ok()) break;
      blocking_got.push_back(*r.value);
    }
  });
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([t, tx = tx] {
        for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
      });
    }
  }
  { auto last = std::move(tx); }
  blocking.join();
  ASSERT_EQ(coro.wait_for(5s), std::future_status::ready);
  for (const auto& got : {coro.get(), blocking_got}) {
    ASSERT_EQ(got.size(), size_t(kThreads * kEach));
    std::map<int, int> next;
    for (int v : got) {
      int t = v / kEach;
      EXPECT_EQ(v, t * kEach + next[t]);
      next[t]++;
    }
  }
}

TEST(Broadcast, RecvForAndRecvBlockingTimeOut) {
  Runtime rt;
  auto tx = make_broadcast<int>(4);
  auto rx = tx.subscribe();
  EXPECT_EQ(rt.run(rx.recv_for(5ms)).status, Status::Timeout);
  EXPECT_EQ(rx.recv_blocking(5ms).status, Status::Timeout);

  std::jthread later([&] {
    std::this_thread::sleep_for(5ms);
    tx.send(42);
  });
  auto r = rt.run(rx.recv_for(2000ms));
  ASSERT_TRUE(r.ok()) << show(r);
  EXPECT_EQ(*r.value, 42);
  tx.send(43);
  EXPECT_EQ(show(rx.recv_blocking(1000ms)), "value 43");
}

// Very short time limits racing a plain-thread sender on a multi-thread
// runtime (no strand): a message that arrives as the time runs out is
// returned by that call or the next one, never lost.
TEST(Broadcast, RecvForTimingOutLosesNothing) {
  constexpr int kCount = 3000;
  Runtime rt;
  auto tx = make_broadcast<int>(kCount);
  std::atomic<int> timeouts{0};
  std::atomic<int> received{0};
  auto consumer = asio::co_spawn(rt.executor(), [&, rx = tx.subscribe()]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv_for(std::chrono::milliseconds(got.size() % 2));
      if (r.status == Status::Timeout) {
        ++timeouts;
        continue;
      }
      if (!r.ok()) break;
      got.push_back(*r.value);
      ++received;
    }
    co_return got;
  }, asio::use_future);
  std::thread sender([&, tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 32 == 0) std::this_thread::sleep_for(100us);
      if (i % 500 == 0) {  // let the consumer catch up, so time runs out too
        eventually([&] { return received == i + 1; });
        std::this_thread::sleep_for(3ms);
      }
    }
  });
  sender.join();
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  auto got = consumer.get();
  ASSERT_EQ(got.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_GT(timeouts, 0) << "the race was never exercised";
}

// recv() losing a `||` race on a strand: the message stays for the next recv().
TEST(Broadcast, RecvLosingATimerRaceLosesNothing) {
  constexpr int kCount = 2000;
  Runtime rt;
  auto tx = make_broadcast<int>(kCount);
  auto consumer = asio::co_spawn(asio::make_strand(rt.context()), [rx = tx.subscribe()]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await (rx.recv() || sleep_for(0ms));
      if (r.index() == 1) continue;
      auto m = std::get<0>(std::move(r));
      if (!m.ok()) break;
      got.push_back(*m.value);
    }
    co_return got;
  }, asio::use_future);
  std::thread sender([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 32 == 0) std::this_thread::sleep_for(50us);
    }
  });
  sender.join();
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  auto got = consumer.get();
  ASSERT_EQ(got.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// Messages are held once and let go as soon as every receiver has read
// them (or left): a large frame must not stay alive in the ring.
TEST(Broadcast, MessagesAreReleasedOnceEveryoneHasThem) {
  auto tx = make_broadcast<std::shared_ptr<int>>(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto frame = std::make_shared<int>(5);
  tx.send(frame);
  EXPECT_EQ(frame.use_count(), 2) << "stored once";
  {
    auto got = a.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value->get(), frame.get());
  }
  EXPECT_EQ(frame.use_count(), 2) << "b has not read it yet";
  b = BroadcastReceiver<std::shared_ptr<int>>();
  EXPECT_EQ(frame.use_count(), 1) << "the last reader left";
}

}  // namespace
}  // namespace kelvo
