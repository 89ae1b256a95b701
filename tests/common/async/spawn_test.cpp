#include "common/spawn.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "async_test_support.h"

namespace kelvo {
namespace {

using namespace kelvo::testing;

// An exception escaping a detached task is reported as that task's panic
// and goes no further: the runtime keeps running other work.
TEST(SpawnDetached, EscapingExceptionIsLoggedAndContained) {
  asio::io_context io;
  ::testing::internal::CaptureStderr();
  spawn_detached(io.get_executor(), []() -> awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("frame pool exhausted");
  }(), "encode task");
  bool later_ran = false;
  spawn_detached(io.get_executor(), [&]() -> awaitable<void> {
    co_await sleep_for(3ms);
    later_ran = true;
  }(), "second task");
  EXPECT_NO_THROW(io.run());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("frame pool exhausted"), std::string::npos) << err;
  EXPECT_TRUE(later_ran);
}

}  // namespace
}  // namespace kelvo
