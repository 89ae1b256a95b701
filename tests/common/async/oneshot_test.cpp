#include "common/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "async_test_support.h"

namespace kelvo {
namespace {

using namespace kelvo::testing;

TEST(Oneshot, ValueFromAPlainThreadWakesTheCoroutine) {
  Runtime rt;
  auto [tx, rx] = make_oneshot<std::string>();
  std::jthread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(tx.send("done"));
    EXPECT_FALSE(tx.send("again")) << "a sender is used once";
  });
  EXPECT_EQ(rt.run(rx.wait()), "done");
}

// Dropping the sender unsent settles the receiver with nullopt, for a
// waiting coroutine and for a blocking thread alike.
TEST(Oneshot, DroppedSenderGivesNullopt) {
  Runtime rt;
  auto [tx, rx] = make_oneshot<std::monostate>();
  auto waiting = asio::co_spawn(rt.executor(), rx.wait(), asio::use_future);
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);

  auto [tx2, rx2] = make_oneshot<int>();
  std::jthread dropper([tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(2ms);
    auto gone = std::move(tx2);
  });
  EXPECT_EQ(rx2.wait_blocking(), std::nullopt);
  EXPECT_TRUE(rx2.is_settled());
}

TEST(Oneshot, BlockingWaitTimesOutThenGetsTheValue) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.wait_blocking(2ms), std::nullopt);
  EXPECT_FALSE(rx.is_settled());
  tx.send(5);
  EXPECT_EQ(rx.wait_blocking(2ms), 5);

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1)) << "the receiver is gone";
}

// Cancelled after the send woke it but before it ran: the value stays.
TEST(Oneshot, CancelAfterWakeKeepsTheValue) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  asio::cancellation_signal cancel;
  boost::system::error_code got_ec;
  rx.async_wait(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int>) { got_ec = ec; })));
  tx.send(9);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(got_ec, asio::error::operation_aborted);
  EXPECT_EQ(rx.try_get(), 9);
}

}  // namespace
}  // namespace kelvo
