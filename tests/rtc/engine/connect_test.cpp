#include "engine_fixture.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::rtc::test {
namespace {

DataChannelInit init(bool ordered, std::optional<uint16_t> life, std::optional<uint16_t> rexmit,
                     std::string protocol = "") {
  DataChannelInit i;
  i.ordered = ordered;
  i.max_packet_life_time = life;
  i.max_retransmits = rexmit;
  i.protocol = std::move(protocol);
  return i;
}

TEST_F(EngineTest, ConnectsAndAnnouncesEveryChannelOptionSet) {
  make_pair();
  const std::vector<std::pair<std::string, DataChannelInit>> wanted = {
      {"video", init(false, 200, {})},
      {"input", init(true, {}, {})},
      {"unordered", init(false, {}, {})},
      {"rexmit0", init(true, {}, 0)},
      {"rexmit3-unordered", init(false, {}, 3)},
      {"timed-ordered", init(true, 1000, {})},
      {"with-protocol", init(true, {}, {}, "kelvo-proto")},
  };
  std::vector<std::shared_ptr<DataChannel>> mine;
  for (const auto& [label, i] : wanted) mine.push_back(local_channel(label, i));
  for (const auto& ch : mine) EXPECT_EQ(ch->state(), ChannelState::Connecting);

  const auto start = std::chrono::steady_clock::now();
  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_state(answer_states_, PeerState::Connected));
  std::cout << "[ connect ] offer to both connected in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
  EXPECT_TRUE(offerer_->has_remote_description());

  for (size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE(wanted[i].first);
    ASSERT_TRUE(wait_log(mine[i], [](const ChannelLog& l) { return l.opened; }));
    EXPECT_EQ(mine[i]->state(), ChannelState::Open);
    // We are the DTLS server (the answer said active): odd ids in creation order.
    EXPECT_EQ(mine[i]->id(), std::optional<uint16_t>(static_cast<uint16_t>(2 * i + 1)));
    auto theirs = remote_channel(wanted[i].first);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->id(), mine[i]->id());
    EXPECT_EQ(theirs->state(), ChannelState::Open);
    const DataChannelInit& seen = theirs->init();
    EXPECT_EQ(seen.ordered, wanted[i].second.ordered);
    EXPECT_EQ(seen.max_packet_life_time, wanted[i].second.max_packet_life_time);
    EXPECT_EQ(seen.max_retransmits, wanted[i].second.max_retransmits);
    EXPECT_EQ(seen.protocol, wanted[i].second.protocol);
    // Each carries traffic both ways.
    ASSERT_TRUE(mine[i]->send_text("ping " + wanted[i].first).ok());
    ASSERT_TRUE(theirs->send_text("pong " + wanted[i].first).ok());
    ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) { return !l.messages.empty(); }));
    ASSERT_TRUE(wait_log(mine[i], [](const ChannelLog& l) { return !l.messages.empty(); }));
    const Message got = log_of(mine[i]).messages.front();
    EXPECT_TRUE(got.is_text);
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), "pong " + wanted[i].first);
  }
}

// The peer's ClientHello arrives before our own ICE reports connected (a
// browser finishing its checks first). Our answer must leave as soon as ICE
// can carry it: neither side may need its retransmission timer (a second
// each) to finish the handshake.
TEST_F(EngineTest, ClientHelloBeforeIceConnectedIsAnsweredWithoutRetransmission) {
  make_pair();
  auto ch = local_channel("control");
  offerer_->hold_ice_until_peer_dtls_for_test();
  test_support::LogCapture log;
  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_state(answer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  EXPECT_EQ(log.count("handshake flight retransmitted"), 0u) << log.text();
}

TEST_F(EngineTest, NegotiatedChannelOpensWithoutAnnouncement) {
  make_pair();
  DataChannelInit neg;
  neg.negotiated_id = 42;
  auto mine = local_channel("pre-agreed", neg);
  auto theirs_r = answerer_->create_data_channel("pre-agreed", neg);
  ASSERT_TRUE(theirs_r.ok());
  auto theirs = *theirs_r;
  record(theirs);
  connect();
  ASSERT_TRUE(wait_log(mine, [](const ChannelLog& l) { return l.opened; }));
  ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) { return l.opened; }));
  EXPECT_EQ(mine->id(), std::optional<uint16_t>(42));
  ASSERT_TRUE(mine->send_binary(std::vector<uint8_t>{1, 2, 3}).ok());
  ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) { return !l.messages.empty(); }));
  EXPECT_EQ(log_of(theirs).messages.front().bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(log_of(theirs).messages.front().is_text);
  // Never announced, so the answerer did not see it as a remote channel.
  EXPECT_EQ(remote_channels_.count("pre-agreed"), 0u);
}

TEST_F(EngineTest, CreationAndSendErrors) {
  Config bad = loopback_config(5000);
  bad.ice_servers.push_back(IceServer{{"http://example.invalid"}, "", ""});
  EXPECT_FALSE(PeerConnection::create(bad, io_.get_executor()).ok());

  make_pair();
  EXPECT_FALSE(offerer_->create_data_channel("both", init(true, 100, 2)).ok());
  auto ch = local_channel("files");
  // Not open yet.
  EXPECT_FALSE(ch->send_text("early").ok());
  EXPECT_EQ(ch->buffered_amount(), 0u);
  // Candidates before the remote description are refused.
  EXPECT_FALSE(run(offerer_->add_remote_candidate(CandidateInit{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0})).ok());
  // An answer before any offer is refused.
  EXPECT_FALSE(run(offerer_->set_remote_description(Description{Description::Type::Answer, "v=0\r\n"})).ok());
  connect();
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  // The answerer announced 4 MiB; one byte more is refused before queueing.
  std::vector<uint8_t> too_big(PeerConnection::kMaxReceiveMessage + 1);
  auto r = ch->send_binary(too_big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ch->buffered_amount(), 0u);
  // Garbage and mDNS candidates that do not resolve are tolerated.
  EXPECT_TRUE(run(offerer_->add_remote_candidate(
                      CandidateInit{"candidate:9 1 udp 2113937151 no-such-host-5f1e.local 5000 typ host", "0", 0}))
                  .ok());
  EXPECT_FALSE(run(offerer_->add_remote_candidate(CandidateInit{"candidate:garbage", "0", 0})).ok());
}

TEST_F(EngineTest, FingerprintMismatchFailsTheConnection) {
  make_pair();
  auto ch = local_channel("control");
  connect([](std::string& sdp) {
    // Same length and form, different certificate.
    const size_t p = sdp.find("a=fingerprint:sha-256 ") + 22;
    sdp[p] = sdp[p] == 'A' ? 'B' : 'A';
  });
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Failed));
  EXPECT_EQ(offerer_->state(), PeerState::Failed);
  EXPECT_TRUE(std::find(offer_states_.begin(), offer_states_.end(), PeerState::Connected) == offer_states_.end());
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.closes == 1; }));
  EXPECT_EQ(ch->state(), ChannelState::Closed);
  // The answerer got an alert and gives up too.
  EXPECT_TRUE(wait_state(answer_states_, PeerState::Failed) || wait_state(answer_states_, PeerState::Closed));
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

TEST_F(EngineTest, IdleConnectionStaysConnected) {
  // SCTP heartbeats keep datagrams flowing, so silence is only a real peer gone.
  Config offer_cfg = loopback_config(5000);
  offer_cfg.timeouts.silence = std::chrono::milliseconds(4000);
  make_pair(offer_cfg);
  auto ch = local_channel("control");
  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
  std::lock_guard lock(seen_.mutex());
  EXPECT_EQ(std::count(offer_states_.begin(), offer_states_.end(), PeerState::Disconnected), 0);
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

// A channel the viewer opens by itself is refused: its stream is reset, so
// it closes on the viewer's side, and nothing reaches our handlers.
TEST_F(EngineTest, ChannelsThePeerOpensAreRefused) {
  make_pair();
  auto ours = local_channel("control");
  std::atomic<int> offered{0};
  offerer_->on_data_channel([&](std::shared_ptr<DataChannel>) { offered.fetch_add(1); });
  connect();
  ASSERT_TRUE(wait_log(ours, [](const ChannelLog& l) { return l.opened; }));
  auto theirs = remote_channel("control");
  ASSERT_TRUE(theirs);

  auto rogue = answerer_->create_data_channel("rogue", {});
  ASSERT_TRUE(rogue.ok()) << rogue.error().message();
  record(*rogue);
  ASSERT_TRUE(wait_log(*rogue, [](const ChannelLog& l) { return l.closes == 1; }))
      << "the refused channel did not close on the peer's side";
  EXPECT_EQ((*rogue)->state(), ChannelState::Closed);
  EXPECT_FALSE((*rogue)->send_text("let me in").ok());

  // The channel we opened carries on.
  ASSERT_TRUE(theirs->send_text("still fine").ok());
  ASSERT_TRUE(wait_log(ours, [](const ChannelLog& l) { return !l.messages.empty(); }));
  EXPECT_EQ(offered.load(), 0);
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

// A peer asking to renegotiate DTLS is refused: the session it tried that
// on ends instead of running a second handshake.
TEST_F(EngineTest, DtlsRenegotiationIsRefused) {
  make_pair();
  auto ch = local_channel("control");
  connect();
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  ASSERT_TRUE(remote_channel("control"));
  test_support::LogCapture log;
  answerer_->renegotiate_dtls_for_test();
  EXPECT_TRUE(wait_state(offer_states_, PeerState::Failed, 5s));
  EXPECT_TRUE(log.contains("peer connection failed: the peer tried to renegotiate DTLS")) << log.text();
}

}  // namespace
}  // namespace kelvo::rtc::test
