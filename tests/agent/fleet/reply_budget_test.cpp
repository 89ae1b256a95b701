// The byte budget of replies in flight: room is given in arrival order, a
// request waits for room and gives up at its time limit without keeping any.

#include "agent/fleet/reply_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1024 * 1024;

// One reservation, its lease kept in `slot` once granted.
awaitable<void> take(ReplyBudget& budget, std::uint64_t bytes, std::chrono::milliseconds limit,
                     std::optional<ReplyBudget::Lease>& slot, std::vector<std::string>& order, std::string name) {
  slot = co_await budget.reserve(bytes, limit);
  order.push_back(name + (slot ? "" : " gave up"));
}

class Budget : public ::testing::Test {
 protected:
  void start(std::uint64_t bytes, std::chrono::milliseconds limit, std::optional<ReplyBudget::Lease>& slot,
             const std::string& name) {
    asio::co_spawn(io_, take(budget_, bytes, limit, slot, order_, name), asio::detached);
    settle();
  }
  // Runs everything that can run now.
  void settle() {
    while (io_.poll() > 0) {
    }
    io_.restart();
  }

  asio::io_context io_;
  ReplyBudget budget_{8 * kMiB, kMiB};
  std::vector<std::string> order_;
};

TEST_F(Budget, LargeRequestsWaitForRoomInArrivalOrder) {
  std::optional<ReplyBudget::Lease> a, b, c, d;
  start(5 * kMiB, 10s, a, "a");
  start(3 * kMiB, 10s, b, "b");
  EXPECT_EQ(budget_.free_bytes(), 0u);
  start(4 * kMiB, 10s, c, "c");      // waits for room
  start(1, 10s, d, "d");             // would fit once any unit is back, but came later
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b"}));
  b.reset();                         // 3 MiB back: c needs 4, d still waits behind it
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b"}));
  a.reset();
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->bytes(), 4 * kMiB);
  EXPECT_EQ(d->bytes(), kMiB) << "rounded up to a whole unit";
  c.reset();
  d.reset();
  EXPECT_EQ(budget_.free_bytes(), 8 * kMiB);
}

TEST_F(Budget, RequestsThatHoldNothingPassOneWaitingForRoom) {
  std::optional<ReplyBudget::Lease> held, waiting, none;
  start(6 * kMiB, 10s, held, "held");
  start(4 * kMiB, 10s, waiting, "waiting");
  start(0, 10s, none, "none");
  EXPECT_EQ(order_, (std::vector<std::string>{"held", "none"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bytes(), 0u);
  none.reset();
  EXPECT_EQ(budget_.free_bytes(), 0u) << "the waiting request keeps what it took";
  held.reset();
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"held", "none", "waiting"}));
  waiting.reset();
  EXPECT_EQ(budget_.free_bytes(), 8 * kMiB);
}

TEST_F(Budget, ARequestLargerThanTheBudgetRunsAlone) {
  std::optional<ReplyBudget::Lease> small, huge, after;
  start(kMiB, 10s, small, "small");
  start(100 * kMiB, 10s, huge, "huge");
  start(kMiB, 10s, after, "after");
  EXPECT_EQ(order_, std::vector<std::string>{"small"});
  small.reset();
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"small", "huge"}));
  EXPECT_EQ(huge->bytes(), 8 * kMiB);
  huge.reset();
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"small", "huge", "after"}));
}

TEST_F(Budget, AWaitThatRunsOutOfTimeGivesEverythingBack) {
  std::optional<ReplyBudget::Lease> held, late, next;
  start(6 * kMiB, 10s, held, "held");
  start(4 * kMiB, 30ms, late, "late");  // takes the 2 free units, then waits
  EXPECT_EQ(budget_.free_bytes(), 0u);
  start(2 * kMiB, 10s, next, "next");   // behind it
  for (int i = 0; i < 1000 && order_.size() < 3; ++i) io_.run_one_for(10ms);
  EXPECT_EQ(order_, (std::vector<std::string>{"held", "late gave up", "next"}));
  EXPECT_FALSE(late);
  ASSERT_TRUE(next);
  held.reset();
  next.reset();
  EXPECT_EQ(budget_.free_bytes(), 8 * kMiB);
}

}  // namespace
}  // namespace kelvo::agent
