#include "common/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "async_test_support.h"

namespace kelvo {
namespace {

using namespace kelvo::testing;

TEST(AsyncOnceCell, ConcurrentCallersShareOneInit) {
  Runtime rt;
  AsyncOnceCell<std::vector<int>> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> inits{0};
  std::vector<std::future<std::vector<int>*>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(asio::co_spawn(rt.executor(), [&]() -> awaitable<std::vector<int>*> {
      std::vector<int>& v = co_await cell.get_or_init([&]() -> awaitable<std::vector<int>> {
        ++inits;
        co_await sleep_for(5ms);  // the others arrive while this runs
        co_return std::vector<int>{1, 2, 3};
      });
      co_return &v;
    }, asio::use_future));
  }
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), cell.get());
  }
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(*cell.get(), (std::vector<int>{1, 2, 3}));
}

TEST(AsyncOnceCell, FailedInitIsSeenAndRetriedByTheNextCaller) {
  Runtime rt;
  AsyncOnceCell<int> cell;
  auto failing = [&]() -> awaitable<int> {
    co_await cell.get_or_init([]() -> awaitable<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("init failed");
    });
    co_return 0;
  };
  EXPECT_THROW(rt.run(failing()), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  auto value = rt.run([&]() -> awaitable<int> {
    int& v = co_await cell.get_or_init([]() -> awaitable<int> { co_return 7; });
    co_return v;
  }());
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace kelvo
