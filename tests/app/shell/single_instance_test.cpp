// One app per user: the lock, the show request and a stale socket.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/shell/single_instance.h"
#include "tests/common/scratch.h"

namespace kelvo::app {
namespace {

using test_support::ScratchDir;

bool wait_for(const std::atomic<int>& value, int wanted) {
  for (int i = 0; i < 200 && value.load() != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return value.load() == wanted;
}

TEST(SingleInstanceLock, ALaterStartAsksTheHolderToShowItsWindow) {
  ScratchDir dir;
  // A socket file left by a crashed app does not stop the next one.
  std::ofstream(dir / "kelvo-app.sock") << "stale";

  std::unique_ptr<SingleInstance> first;
  auto a = SingleInstance::acquire(dir.path(), first);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, SingleInstance::Outcome::First);
  std::atomic<int> shows{0};
  first->serve([&] { ++shows; });

  for (int i = 1; i <= 2; ++i) {
    std::unique_ptr<SingleInstance> later;
    auto b = SingleInstance::acquire(dir.path(), later);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*b, SingleInstance::Outcome::AskedFirst);
    EXPECT_FALSE(later);
    EXPECT_TRUE(wait_for(shows, i));
  }
}

TEST(SingleInstanceLock, ReleasedWithItsHolder) {
  ScratchDir dir;
  {
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(*SingleInstance::acquire(dir.path(), first), SingleInstance::Outcome::First);
  }
  std::unique_ptr<SingleInstance> next;
  auto again = SingleInstance::acquire(dir.path(), next);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, SingleInstance::Outcome::First);
}

TEST(SingleInstanceLock, NoHolderToAskIsAnError) {
  ScratchDir dir;
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(*SingleInstance::acquire(dir.path(), first), SingleInstance::Outcome::First);
  std::filesystem::remove(dir / "kelvo-app.sock");  // the holder can no longer be reached
  std::unique_ptr<SingleInstance> later;
  auto b = SingleInstance::acquire(dir.path(), later);
  EXPECT_FALSE(b.ok());
}

}  // namespace
}  // namespace kelvo::app
