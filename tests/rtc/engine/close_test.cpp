#include "engine_fixture.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::rtc::test {
namespace {

class CloseTest : public EngineTest {
 protected:
  void open_two_channels() {
    make_pair();
    a_ = local_channel("control");
    b_ = local_channel("files");
    connect();
    ASSERT_TRUE(wait_log(a_, [](const ChannelLog& l) { return l.opened; }));
    ASSERT_TRUE(wait_log(b_, [](const ChannelLog& l) { return l.opened; }));
    ra_ = remote_channel("control");
    rb_ = remote_channel("files");
    ASSERT_TRUE(ra_ && rb_);
  }
  static bool closed_once(const ChannelLog& l) { return l.closes == 1; }

  std::shared_ptr<DataChannel> a_, b_, ra_, rb_;
};

TEST_F(CloseTest, ChannelClosedFromEitherSide) {
  open_two_channels();
  struct Case {
    const char* name;
    std::shared_ptr<DataChannel> closer, other;
  };
  for (const Case& c : {Case{"offerer closes", a_, ra_}, Case{"answerer closes", rb_, b_}}) {
    SCOPED_TRACE(c.name);
    c.closer->close();
    EXPECT_TRUE(c.closer->state() == ChannelState::Closing || c.closer->state() == ChannelState::Closed);
    ASSERT_TRUE(wait_log(c.closer, closed_once));
    ASSERT_TRUE(wait_log(c.other, closed_once));
    EXPECT_EQ(c.closer->state(), ChannelState::Closed);
    EXPECT_EQ(c.other->state(), ChannelState::Closed);
    EXPECT_FALSE(c.closer->send_text("late").ok());
    EXPECT_FALSE(c.other->send_text("late").ok());
    c.closer->close();  // again: nothing more is reported
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_of(a_).closes, 1);
  EXPECT_EQ(log_of(rb_).closes, 1);
  EXPECT_TRUE(log_of(a_).errors.empty());
  // The connection itself is untouched.
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
  EXPECT_EQ(answerer_->state(), PeerState::Connected);
}

TEST_F(CloseTest, ConnectionClosedFromEitherSideIsNoticed) {
  for (bool offerer_closes : {true, false}) {
    SCOPED_TRACE(offerer_closes ? "offerer closes" : "answerer closes");
    seen_.update([&] {
      offer_states_.clear();
      answer_states_.clear();
      remote_channels_.clear();
      logs_.clear();
    });
    open_two_channels();
    auto closer = offerer_closes ? offerer_ : answerer_;
    auto& closer_states = offerer_closes ? offer_states_ : answer_states_;
    auto& peer_states = offerer_closes ? answer_states_ : offer_states_;
    // Two callers at once: both wait for the same teardown.
    auto first = asio::co_spawn(io_, closer->close(), asio::use_future);
    auto second = run(closer->close());
    EXPECT_TRUE(second.ok());
    EXPECT_TRUE(first.get().ok());
    EXPECT_EQ(closer->state(), PeerState::Closed);
    ASSERT_TRUE(wait_state(closer_states, PeerState::Closed));
    // The peer hears the goodbye at once, not after a timeout.
    ASSERT_TRUE(wait_state(peer_states, PeerState::Closed, 5s));
    for (const auto& ch : {a_, b_, ra_, rb_}) {
      ASSERT_TRUE(wait_log(ch, closed_once));
      EXPECT_EQ(ch->state(), ChannelState::Closed);
      EXPECT_FALSE(ch->send_binary(std::vector<uint8_t>{1}).ok());
    }
    // Closing after the end is a no-op that still completes.
    EXPECT_TRUE(run(offerer_->close()).ok());
    EXPECT_TRUE(run(answerer_->close()).ok());
    std::lock_guard lock(seen_.mutex());
    EXPECT_EQ(std::count(closer_states.begin(), closer_states.end(), PeerState::Closed), 1);
  }
}

TEST_F(CloseTest, DroppingTheLastReferenceClosesAndReports) {
  open_two_channels();
  std::weak_ptr<PeerConnection> weak = offerer_;
  offerer_.reset();  // no close(): the engine tears down by itself
  ASSERT_TRUE(wait_state(answer_states_, PeerState::Closed, 5s));
  // Channels outlive their connection and still report the end.
  ASSERT_TRUE(wait_log(a_, closed_once));
  EXPECT_EQ(a_->state(), ChannelState::Closed);
  EXPECT_FALSE(a_->send_text("x").ok());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

TEST_F(EngineTest, PeerThatFallsSilentIsNoticed) {
  Config offer_cfg = loopback_config(5000);
  offer_cfg.timeouts.silence = std::chrono::milliseconds(1000);
  make_pair(offer_cfg);
  auto ch = local_channel("control");
  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  const auto start = std::chrono::steady_clock::now();
  answerer_->vanish_for_test();
  // Silence shows as disconnected first, then consent loss fails the connection.
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Disconnected, 5s));
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Failed, 40s));
  std::cout << "[ silence ] failed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.closes == 1; }));
  EXPECT_FALSE(log_of(ch).errors.empty());  // an error, then the close
  EXPECT_EQ(ch->state(), ChannelState::Closed);
}

TEST_F(EngineTest, SecondPeerInAOnePortRangeIsRefused) {
  Config one_port = loopback_config(5000);
  one_port.port_min = one_port.port_max = 40555;
  auto first = PeerConnection::create(one_port, io_.get_executor());
  auto second = PeerConnection::create(one_port, io_.get_executor());
  ASSERT_TRUE(first.ok() && second.ok());
  auto offer1 = run((*first)->create_offer());
  auto offer2 = run((*second)->create_offer());
  ASSERT_TRUE(offer1.ok() && offer2.ok());
  EXPECT_TRUE(run((*first)->set_local_description(*offer1)).ok());
  auto r = run((*second)->set_local_description(*offer2));
  EXPECT_FALSE(r.ok());
  (void)run((*first)->close());
  (void)run((*second)->close());
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

// An SCTP ERROR chunk reports a problem; the association and the
// connection carry on.
TEST_F(EngineTest, PeerErrorReportKeepsTheAssociation) {
  make_pair();
  auto ch = local_channel("files");
  connect();
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  auto theirs = remote_channel("files");
  test_support::LogCapture log;
  offerer_->send_unrecognized_sctp_chunk_for_test();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!log.contains("the peer reported an SCTP error") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(log.contains("the peer reported an SCTP error")) << "the peer sent no ERROR chunk";

  ASSERT_TRUE(ch->send_text("still here"));
  ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) { return !l.messages.empty(); }));
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
  EXPECT_EQ(ch->state(), ChannelState::Open);
  EXPECT_TRUE(log_of(ch).errors.empty());
  EXPECT_EQ(log_of(ch).closes, 0);
}

TEST_F(EngineTest, AbortedAssociationFailsTheConnection) {
  make_pair();
  auto ch = local_channel("files");
  connect();
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  auto theirs = remote_channel("files");
  answerer_->abort_association_for_test();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Failed, 5s));
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.closes == 1; }));
  const ChannelLog log = log_of(ch);
  ASSERT_EQ(log.errors.size(), 1u);  // reported before the close
  EXPECT_EQ(ch->state(), ChannelState::Closed);
  EXPECT_EQ(ch->buffered_amount(), 0u);
}

}  // namespace
}  // namespace kelvo::rtc::test
