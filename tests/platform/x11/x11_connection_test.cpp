#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "tests/common/process_counts.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::platform::x11 {
namespace {

class X11Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = test::XvfbServer::start(800, 600, &why);
    ASSERT_TRUE(xvfb_) << why;
  }
  std::unique_ptr<test::XvfbServer> xvfb_;
};

TEST_F(X11Connections, ADroppedConnectionIsTakenAgainInsteadOfClosed) {
  auto first = Connection::open();
  ASSERT_TRUE(first);
  Display* kept = first->get();
  auto second = Connection::open();
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), kept);  // in use: never shared
  first.reset();
  auto again = Connection::open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), kept);
  EXPECT_FALSE(again->lost());
  EXPECT_FALSE(list_monitors(*again).empty());
}

// Each thread opens a connection, makes RandR, MIT-SHM and XTEST calls on
// it and drops it, again and again, as the injector, the capture worker and
// the display queries of a starting session do. Closing displays while
// other threads made extension calls corrupted the heap and crashed this.
TEST_F(X11Connections, ThreadsUsingExtensionsWhileOthersDropConnectionsStayIntact) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::set<Display*> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto conn = Connection::open();
        if (!conn) {
          ++failures;
          continue;
        }
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        const bool ok = has_randr15(*conn) && !list_monitors(*conn).empty() && XShmQueryExtension(conn->get()) &&
                        XTestQueryExtension(conn->get(), &event_base, &error_base, &major, &minor) &&
                        !conn->sync_had_error();
        if (!ok) ++failures;
        std::lock_guard lock(mu);
        seen.insert(conn->get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One connection per thread at a time: the pool never needs more.
  EXPECT_LE(seen.size(), size_t{kThreads});
}

// The pool never holds more than its ceiling of connections to a display:
// the 33rd user waits for a dropped one and gets that one, while programs
// of the user's own still connect.
TEST_F(X11Connections, AtTheCeilingOpenWaitsForADroppedConnection) {
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < kMaxConnections; ++i) {
    held.push_back(Connection::open());
    ASSERT_TRUE(held.back());
  }
  EXPECT_EQ(pool_counts().open, kMaxConnections);

  Display* got = nullptr;
  std::thread late([&] {
    auto conn = Connection::open();
    got = conn ? conn->get() : nullptr;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool_counts().waiting == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(pool_counts().waiting, 1);
  Display* mine = XOpenDisplay(nullptr);
  EXPECT_NE(mine, nullptr);
  if (mine) XCloseDisplay(mine);

  Display* dropped = held.back()->get();
  held.pop_back();
  late.join();
  EXPECT_EQ(got, dropped);
  EXPECT_EQ(pool_counts().open, kMaxConnections);
  EXPECT_EQ(pool_counts().waiting, 0);
}

// A connection whose server went away gives its place back: the pool does
// not fill up with dead connections when the server comes and goes.
TEST_F(X11Connections, ALostConnectionGivesItsPlaceBack) {
  std::string why;
  auto other = test::XvfbServer::start(640, 480, &why);  // DISPLAY now names it
  ASSERT_TRUE(other) << why;
  auto conn = Connection::open();
  ASSERT_TRUE(conn);
  EXPECT_EQ(pool_counts().open, 1);
  other->kill_server();
  EXPECT_TRUE(conn->sync_had_error());
  EXPECT_TRUE(conn->lost());
  conn.reset();
  EXPECT_EQ(pool_counts().open, 0);
  EXPECT_EQ(pool_counts().idle, 0);
}

// A process that outlives restarts of its X server (a logout and login)
// keeps nothing of the connections each restart took from it.
TEST_F(X11Connections, ConnectionsLostToServerRestartsAreReleased) {
  std::string why;
  auto server = test::XvfbServer::start(640, 480, &why);  // DISPLAY now names it
  ASSERT_TRUE(server) << why;
  const std::size_t descriptors = test_support::open_descriptor_count();
  for (int restart = 0; restart < 3; ++restart) {
    auto conn = Connection::open();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->lost());
    ASSERT_TRUE(server->restart(&why)) << why;
    EXPECT_TRUE(conn->sync_had_error());
    EXPECT_TRUE(conn->lost());
  }
  EXPECT_EQ(pool_counts().open, 0);
  EXPECT_EQ(test_support::open_descriptor_count(), descriptors);
}

TEST_F(X11Connections, AConnectionWhoseServerWentIsNotHandedOutAgain) {
  std::string why;
  auto other = test::XvfbServer::start(640, 480, &why);  // DISPLAY now names it
  ASSERT_TRUE(other) << why;
  {
    auto conn = Connection::open();
    ASSERT_TRUE(conn);
  }
  other->kill_server();
  // The pooled connection is dead and nothing listens there any more.
  auto conn = Connection::open();
  EXPECT_FALSE(conn && !conn->lost());
}

}  // namespace
}  // namespace kelvo::platform::x11
