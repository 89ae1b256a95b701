#include "agent/webrtc_peer/session_signals.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::agent {
namespace {

using Status = BroadcastRecv<std::monostate>::Status;

// Every live subscriber gets the end message; one that subscribes later
// does not; with nobody listening the send is a quiet no-op.
TEST(SessionSignals, EndSessionReachesTheSessionsThatListen) {
  broadcast_end_session();  // nobody listens yet: dropped, not an error
  auto first = end_session_broadcast().subscribe();
  auto second = end_session_broadcast().subscribe();
  EXPECT_EQ(first.try_recv().status, Status::Empty) << "the earlier send must not be seen";

  broadcast_end_session();
  auto later = end_session_broadcast().subscribe();
  EXPECT_TRUE(first.try_recv().ok());
  EXPECT_TRUE(second.try_recv().ok());
  EXPECT_EQ(later.try_recv().status, Status::Empty);
}

// The capacities are what sessions rely on: a watcher more than 4 end
// messages behind (32 chat texts) sees a lag, never a silent gap.
TEST(SessionSignals, CapacitiesAndSharedInstances) {
  EXPECT_EQ(&end_session_broadcast(), &end_session_broadcast());
  EXPECT_EQ(&host_chat_broadcast(), &host_chat_broadcast());

  auto end_rx = end_session_broadcast().subscribe();
  for (int i = 0; i < 5; ++i) broadcast_end_session();
  auto r = end_rx.try_recv();
  EXPECT_EQ(r.status, Status::Lagged);
  EXPECT_EQ(r.lagged, 1u);

  auto chat_rx = host_chat_broadcast().subscribe();
  for (int i = 0; i < 32; ++i) host_chat_broadcast().send("text " + std::to_string(i));
  auto first = chat_rx.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first.value, "text 0");
  host_chat_broadcast().send("one more");
  for (int i = 0; i < 30; ++i) host_chat_broadcast().send("flood");
  auto lag = chat_rx.try_recv();
  EXPECT_EQ(lag.status, BroadcastRecv<std::string>::Status::Lagged);
  EXPECT_EQ(lag.lagged, 30u);
}

}  // namespace
}  // namespace kelvo::agent
