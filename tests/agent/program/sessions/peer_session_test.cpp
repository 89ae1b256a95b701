// Sessions built on the real engine over loopback: the offer, the answer
// and candidate ordering, the end-session broadcast and failed starts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/program/admission.h"
#include "agent/program/approvals.h"
#include "agent/webrtc_peer/peer_start.h"
#include "agent/webrtc_peer/session_signals.h"
#include "common/asio.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/program/online/test_support.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

class PeerSessionTest : public ::testing::Test {
 protected:
  // Runs `task` to its end (or `limit`) and returns its result.
  template <class T>
  T await(awaitable<T> task, std::chrono::milliseconds limit = 10s) {
    std::optional<T> out;
    auto wrap = [](awaitable<T> t, std::optional<T>* out) -> awaitable<void> { out->emplace(co_await std::move(t)); };
    asio::co_spawn(io_, wrap(std::move(task), &out), asio::detached);
    auto until = std::chrono::steady_clock::now() + limit;
    while (!out && std::chrono::steady_clock::now() < until) {
      if (io_.stopped()) io_.restart();
      io_.run_for(10ms);
    }
    if (!out) ADD_FAILURE() << "timed out";
    return std::move(out).value();  // throws (a test failure) when timed out
  }
  void await_void(awaitable<void> task) {
    auto wrap = [](awaitable<void> t) -> awaitable<bool> {
      co_await std::move(t);
      co_return true;
    };
    await(wrap(std::move(task)));
  }
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (io_.stopped()) io_.restart();
      io_.run_for(10ms);
    }
    return done();
  }

  // A session as start_peer_session builds it; the payloads it signals are kept.
  std::shared_ptr<PeerSession> start(std::string id, std::string mode, CapabilitySet caps,
                                     std::vector<nlohmann::json>* signals) {
    SignalSink sink = [signals](nlohmann::json payload) -> awaitable<Result<void>> {
      signals->push_back(std::move(payload));
      co_return success();
    };
    PeerStartOptions options;
    options.local_addresses = {"127.0.0.1"};
    auto started =
        await(start_peer_session(std::move(id), caps, nlohmann::json::array(), sink, std::move(mode), 0, options));
    if (!started) ADD_FAILURE() << started.error().message();
    return started ? *started : nullptr;
  }

  void TearDown() override {
    for (auto& peer : peers_) await_void(close_peer(peer));
    peers_.clear();
    io_.restart();
    io_.run_for(200ms);
  }

  // Connections are freed on the engine's thread with their strand: the
  // context must outlive them all, so one lives for the whole process.
  static asio::io_context& shared_io() {
    static auto* io = new asio::io_context();
    return *io;
  }
  asio::io_context& io_ = shared_io();
  std::vector<std::shared_ptr<rtc::PeerConnection>> peers_;
};

TEST_F(PeerSessionTest, OfferCarriesOnlyKindAndSdp) {
  std::vector<nlohmann::json> signals;
  auto session = start("session-with-a-long-id", "full", {.view = true, .control = true, .files = true}, &signals);
  ASSERT_TRUE(session);
  peers_.push_back(session->peer);
  ASSERT_FALSE(signals.empty());
  const auto& offer = signals.front().at("kind") == "offer" ? signals.front() : signals.back();
  EXPECT_EQ(offer.size(), 2u);
  EXPECT_EQ(offer.at("kind"), "offer");
  EXPECT_NE(offer.at("sdp").get<std::string>().find("m=application"), std::string::npos);
  EXPECT_TRUE(session->has_video);
  // The H.264 track, its path selection and the connect keyframe flag come
  // together (the RTP path may be switched off on this machine).
  const bool has_track = offer.at("sdp").get<std::string>().find("m=video") != std::string::npos;
  EXPECT_EQ(session->rtp_selection != nullptr, has_track);
  EXPECT_EQ(session->keyframe_request != nullptr, has_track);
}

TEST_F(PeerSessionTest, RefusedModeBuildsNothing) {
  std::vector<nlohmann::json> signals;
  SignalSink sink = [&signals](nlohmann::json payload) -> awaitable<Result<void>> {
    signals.push_back(std::move(payload));
    co_return success();
  };
  auto started = await(start_peer_session("s", {.view = true}, nlohmann::json::array(), sink, "files", 0));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "session mode is not allowed by the negotiated capabilities");
  EXPECT_TRUE(signals.empty());
}

TEST_F(PeerSessionTest, FailedOfferSendClosesWhatWasBuilt) {
  const size_t listeners = end_session_broadcast().receiver_count();
  SignalSink failing = [](nlohmann::json) -> awaitable<Result<void>> { co_return make_error("connection closed"); };
  auto started = await(start_peer_session("s-fail", {.view = true}, nlohmann::json::array(), failing, "full", 0));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "connection closed");
  // The session-end watcher lets go once the connection it held is closed.
  EXPECT_TRUE(run_until([&] { return end_session_broadcast().receiver_count() == listeners; }));
}

TEST_F(PeerSessionTest, EndSessionClosesEverySession) {
  std::vector<nlohmann::json> signals;
  auto a = start("end-a", "full", {.view = true}, &signals);
  auto b = start("end-b", "files", {.files = true}, &signals);
  ASSERT_TRUE(a && b);
  peers_ = {a->peer, b->peer};
  broadcast_end_session();
  EXPECT_TRUE(run_until([&] {
    return a->peer->state() == rtc::PeerState::Closed && b->peer->state() == rtc::PeerState::Closed;
  }));
}

TEST_F(PeerSessionTest, CandidatesWaitForTheAnswerThenGoStraightIn) {
  std::vector<nlohmann::json> signals;
  auto session = start("cand-session", "full", {.view = true}, &signals);
  ASSERT_TRUE(session);
  peers_.push_back(session->peer);
  std::string offer_sdp;
  for (const auto& s : signals) {
    if (s.at("kind") == "offer") offer_sdp = s.at("sdp");
  }
  ASSERT_FALSE(offer_sdp.empty());

  rtc::Config answer_config;
  answer_config.accept_remote_channels = true;
  answer_config.local_addresses = {"127.0.0.1"};
  auto viewer = rtc::PeerConnection::create(answer_config, io_.get_executor());
  ASSERT_TRUE(viewer);
  peers_.push_back(*viewer);
  ASSERT_TRUE(await((*viewer)->set_remote_description({rtc::Description::Type::Offer, offer_sdp})));
  auto answer = await((*viewer)->create_answer());
  ASSERT_TRUE(answer);

  // Hooks with the real answer path; nothing else is reached.
  AdmissionServices services;
  services.close_session = [](std::shared_ptr<PeerSession>) -> awaitable<void> { co_return; };
  auto hooks = make_session_hooks(services);
  SessionTable sessions{{"cand-session", session}};
  ApprovalState approval{false};
  MessageContext context{SignalingWriter{}, sessions, std::make_shared<PendingApprovals>(), approval,
                         std::make_shared<testing::FakeFleet>(), hooks, io_.get_executor()};
  auto signal = [&](nlohmann::json data) {
    auto task = [](std::shared_ptr<SessionHooks> hooks, Signal m, MessageContext* c) -> awaitable<void> {
      co_await hooks->signal(std::move(m), *c);
    };
    await_void(task(hooks, Signal{"cand-session", std::move(data)}, &context));
  };
  auto queued = [&] {
    auto task = [](std::shared_ptr<PeerSession> s) -> awaitable<size_t> {
      auto list = co_await s->pending_remote_candidates.lock();
      co_return list->size();
    };
    return await(task(session));
  };

  const nlohmann::json early = {{"kind", "ice"},
                                {"candidate",
                                 {{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host"},
                                  {"sdpMid", "0"},
                                  {"sdpMLineIndex", 0}}}};
  // The queue before the answer has a bound: the rest is dropped with a warning.
  test_support::LogCapture log;
  for (std::size_t i = 0; i < kMaxQueuedRemoteCandidates + 40; ++i) signal(early);
  EXPECT_EQ(queued(), kMaxQueuedRemoteCandidates);
  EXPECT_EQ(log.count("dropping remote ICE candidates sent before the answer"), 1u) << log.text();
  EXPECT_FALSE(session->peer->has_remote_description());

  // An answer for a session not in the table is dropped.
  {
    auto task = [](std::shared_ptr<SessionHooks> hooks, Signal m, MessageContext* c) -> awaitable<void> {
      co_await hooks->signal(std::move(m), *c);
    };
    await_void(task(hooks, Signal{"someone-else", {{"kind", "answer"}, {"sdp", answer->sdp}}}, &context));
    EXPECT_FALSE(session->peer->has_remote_description());
  }

  signal({{"kind", "answer"}, {"sdp", answer->sdp}});
  EXPECT_TRUE(session->peer->has_remote_description());
  EXPECT_EQ(queued(), 0u);

  // After the answer a candidate goes straight to the connection.
  signal(early);
  EXPECT_EQ(queued(), 0u);
}

// The answer to a session with the RTP track: whether the path is probed or
// video goes over the data channel, and what happens to the track.
TEST_F(PeerSessionTest, AnswerDecidesTheVideoPathAndTheTrack) {
  using Sel = RtpSelection;
  struct Case {
    const char* what;
    bool viewer_takes_high;   // else the viewer rejects the video section
    uint8_t state_before;
    bool sender_fails;        // replacing the track fails
    uint8_t state_after;
    bool keyframe;            // the connect keyframe flag was set
    bool track_removed;
    bool applied;             // the answer became the remote description
    std::vector<std::string> lines;
  } cases[] = {
      {"accepted while awaiting it", true, Sel::kAwaitingAnswer, false, Sel::kProbingRtp, false, false, true,
       {"answer accepted High-profile H.264 packetization-mode=1; probing RTP binding"}},
      {"accepted with RTP selected", true, Sel::kRtp, false, Sel::kRtp, false, false, true, {}},
      {"accepted after the fallback", true, Sel::kSctp, false, Sel::kSctp, false, false, true,
       {"answer accepted RTP, but the local RTP track is unavailable; keeping SCTP video"}},
      {"rejected while awaiting it", false, Sel::kAwaitingAnswer, false, Sel::kSctp, true, true, true,
       {"answer rejected/inactivated compatible High-profile H.264 RTP; selecting SCTP video"}},
      {"rejected with RTP selected", false, Sel::kRtp, false, Sel::kRtp, false, true, true,
       {"answer rejected/inactivated compatible High-profile H.264 RTP; selecting SCTP video"}},
      {"rejected, the track cannot be replaced", false, Sel::kAwaitingAnswer, true, Sel::kSctp, true, false, false,
       {"answer: the RTP sender is stopped"}},
  };
  const std::vector<std::string> every_line = {
      "probing RTP binding", "keeping SCTP video", "selecting SCTP video", "answer: "};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rtc::Config config;
    config.local_addresses = {"127.0.0.1"};
    auto peer = rtc::PeerConnection::create(config, io_.get_executor());
    ASSERT_TRUE(peer);
    peers_.push_back(*peer);
    ASSERT_TRUE((*peer)->create_data_channel("control", {}));
    auto sender = (*peer)->add_track(rtc::TrackInfo{});
    ASSERT_TRUE(sender);
    auto offer = await((*peer)->create_offer());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(await((*peer)->set_local_description(*offer)));

    rtc::Config viewer_config = config;
    viewer_config.accept_remote_channels = true;
    viewer_config.accept_video_for_test = c.viewer_takes_high;
    auto viewer = rtc::PeerConnection::create(viewer_config, io_.get_executor());
    ASSERT_TRUE(viewer);
    peers_.push_back(*viewer);
    ASSERT_TRUE(await((*viewer)->set_remote_description(*offer)));
    auto answer = await((*viewer)->create_answer());
    ASSERT_TRUE(answer);
    std::string sdp = answer->sdp;
    if (c.viewer_takes_high) {
      const std::string rtpmap = "a=rtpmap:96 H264/90000\r\n";
      sdp.insert(sdp.find(rtpmap) + rtpmap.size(), "a=fmtp:96 packetization-mode=1;profile-level-id=640033\r\n");
    }

    auto session = std::make_shared<PeerSession>();
    session->peer = *peer;
    session->rtp_sender = *sender;
    session->rtp_selection = std::make_shared<RtpSelection>(c.state_before);
    session->keyframe_request = std::make_shared<std::atomic<bool>>(false);
    if (c.sender_fails) (*sender)->stop();

    AdmissionServices services;
    services.close_session = [](std::shared_ptr<PeerSession>) -> awaitable<void> { co_return; };
    auto hooks = make_session_hooks(services);
    SessionTable sessions{{"answer-session", session}};
    ApprovalState approval{false};
    MessageContext context{SignalingWriter{}, sessions, std::make_shared<PendingApprovals>(), approval,
                           std::make_shared<testing::FakeFleet>(), hooks, io_.get_executor()};
    test_support::LogCapture log;
    auto task = [](std::shared_ptr<SessionHooks> hooks, Signal m, MessageContext* ctx) -> awaitable<void> {
      co_await hooks->signal(std::move(m), *ctx);
    };
    await_void(task(hooks, Signal{"answer-session", {{"kind", "answer"}, {"sdp", sdp}}}, &context));

    EXPECT_EQ(session->rtp_selection->state.load(), c.state_after);
    EXPECT_EQ(session->keyframe_request->load(), c.keyframe);
    EXPECT_EQ((*sender)->track_removed(), c.track_removed);
    EXPECT_EQ(session->peer->has_remote_description(), c.applied);
    for (const std::string& part : every_line) {
      bool expected = false;
      for (const std::string& line : c.lines) expected |= line.find(part) != std::string::npos;
      EXPECT_EQ(log.contains(part), expected) << part << "\n" << log.text();
    }
  }
}

}  // namespace
}  // namespace kelvo::agent
