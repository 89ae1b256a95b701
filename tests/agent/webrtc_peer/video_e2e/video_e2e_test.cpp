// The real `tq-agent run` on an Xvfb display, a session admitted through the
// service double and a viewer that answers (our engine in answer mode): the
// screen's video reaches the viewer on the RTP track when the viewer takes
// it, and as VideoChunks on the "video" channel when it refuses the track.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/capture/video_chunk.h"
#include "common/asio.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"
#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/agent/program/session_e2e/viewer_signal.h"
#include "tests/support/runtime/test_runtime.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One viewer: answers the offer, keeps what arrives on "video" and counts
// the RTP packets of the track.
class VideoViewer {
 public:
  VideoViewer(std::function<void(json)> signal, bool take_track) : signal_(std::move(signal)), take_track_(take_track) {}
  ~VideoViewer() {
    if (peer_) (void)run(peer_->close());
  }

  void answer(const std::string& offer_sdp) {
    rtc::Config config;
    config.local_addresses = {kLinkAddress};
    config.accept_remote_channels = true;
    config.accept_video_for_test = take_track_;
    auto made = rtc::PeerConnection::create(config, process_runtime().get_executor());
    ASSERT_TRUE(made) << made.error().message();
    peer_ = *made;
    peer_->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
      if (ch->label() == "video") {
        ch->on_message([this](rtc::Message m) -> awaitable<void> {
          on_chunk(m.bytes);
          co_return;
        });
      }
      std::lock_guard lock(mu_);
      channels_.push_back(std::move(ch));
    });
    peer_->on_rtp_for_test([this](std::vector<uint8_t> packet) {
      auto parsed = rtc::rtp::parse(packet);
      if (!parsed) return;
      ++rtp_packets_;
      if (parsed->header.marker) ++rtp_frames_;
    });
    auto signal = signal_;
    peer_->on_local_candidate([signal](std::optional<rtc::CandidateInit> c) -> awaitable<void> {
      if (c) signal(ice_signal(*c));
      co_return;
    });
    ASSERT_TRUE(run(peer_->set_remote_description({rtc::Description::Type::Offer, offer_sdp})));
    auto answer = run(peer_->create_answer());
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(run(peer_->set_local_description(*answer)));
    std::string sdp = answer->sdp;
    if (take_track_) {
      // The engine's answering side names no format parameters; a viewer
      // that takes High profile echoes them, and the agent looks for them.
      const std::string rtpmap = "a=rtpmap:96 H264/90000\r\n";
      auto at = sdp.find(rtpmap);
      ASSERT_NE(at, std::string::npos) << sdp;
      sdp.insert(at + rtpmap.size(),
                 "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033\r\n");
    }
    signal_({{"kind", "answer"}, {"sdp", sdp}});
  }

  void add_remote_candidate(const json& candidate) {
    if (!peer_) return;
    (void)run(peer_->add_remote_candidate(candidate_from_json(candidate)));
  }

  // Frames put back together from the "video" channel so far.
  std::vector<agent::ReassembledFrame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool wait_frames(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  uint64_t rtp_packets() const { return rtp_packets_.load(); }
  uint64_t rtp_frames() const { return rtp_frames_.load(); }
  uint64_t bad_chunks() {
    std::lock_guard lock(mu_);
    return bad_chunks_;
  }

 private:
  void on_chunk(const std::vector<uint8_t>& bytes) {
    {
      std::lock_guard lock(mu_);
      auto done = reassembler_.add(bytes);
      if (!done) {
        ++bad_chunks_;
        return;
      }
      if (!*done) return;
      frames_.push_back(std::move(**done));
    }
    cv_.notify_all();
  }

  std::function<void(json)> signal_;
  bool take_track_;
  std::shared_ptr<rtc::PeerConnection> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
  agent::VideoChunkReassembler reassembler_;
  std::vector<agent::ReassembledFrame> frames_;
  uint64_t bad_chunks_ = 0;
  std::atomic<uint64_t> rtp_packets_{0};
  std::atomic<uint64_t> rtp_frames_{0};
};

bool starts_with_sps(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) return (au[i + 3] & 0x1f) == 7;
  }
  return false;
}

class VideoEndToEnd : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    std::string why;
    xvfb_ = XvfbServer::start(1280, 720, &why);
    ASSERT_TRUE(xvfb_) << why;
    xvfb_->fill(0, 0, 640, 720, 200, 40, 40);
    xvfb_->fill(640, 0, 640, 720, 40, 40, 200);
  }
  void TearDown() override {
    detach("s1");
    viewer_.reset();
    SessionFixture::TearDown();
    xvfb_.reset();
  }

  void start_session(bool take_track) {
    start_agent({{"DISPLAY", xvfb_->display_name()}});
    incoming("s1", {"view", "control", "unattended"});
    auto offer = wait_offer("s1", 20s);
    ASSERT_TRUE(offer) << agent_->output();
    viewer_ = std::make_shared<VideoViewer>([this](json data) { signal_agent("s1", std::move(data)); }, take_track);
    viewer_->answer(offer->at("sdp"));
    auto viewer = viewer_;
    attach("s1", [viewer](const json& candidate) { viewer->add_remote_candidate(candidate); });
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::shared_ptr<VideoViewer> viewer_;
};

// As with a browser that refuses the High-profile track: the agent falls
// back to the "video" channel and the screen arrives as VideoChunks, a
// keyframe with its parameter sets first, and frames keep coming.
TEST_F(VideoEndToEnd, RefusedTrackSendsTheScreenOnTheVideoChannel) {
  start_session(/*take_track=*/false);
  ASSERT_TRUE(agent_->wait_contains("session s1: video channel open", 30s)) << agent_->output();
  ASSERT_TRUE(viewer_->wait_frames(1, 30s)) << agent_->output();
  auto first = viewer_->frames().front();
  EXPECT_TRUE(first.keyframe);
  EXPECT_TRUE(starts_with_sps(first.data));
  const size_t seen = viewer_->frames().size();
  xvfb_->fill(0, 0, 1280, 720, 20, 160, 20);  // something changes: more frames
  EXPECT_TRUE(viewer_->wait_frames(seen + 5, 20s)) << agent_->output();
  EXPECT_EQ(viewer_->bad_chunks(), 0u);
  EXPECT_EQ(viewer_->rtp_packets(), 0u);
  EXPECT_TRUE(agent_->wait_contains("session s1: first keyframe", 5s));
  EXPECT_TRUE(agent_->wait_contains("session s1: RTP video forwarder ended (SCTP selected)", 5s)) << agent_->output();
}

// A viewer that takes the track: its first complete keyframe selects RTP,
// the data-channel forwarder steps aside and RTP frames keep coming.
TEST_F(VideoEndToEnd, AcceptedTrackSelectsRtp) {
  start_session(/*take_track=*/true);
  ASSERT_TRUE(agent_->wait_contains("session s1: complete first RTP keyframe accepted; RTP video selected", 30s))
      << agent_->output();
  EXPECT_TRUE(agent_->wait_contains("session s1: video forwarder ended (RTP selected)", 10s)) << agent_->output();
  const uint64_t seen = viewer_->rtp_frames();
  xvfb_->fill(0, 0, 1280, 720, 20, 160, 20);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (viewer_->rtp_frames() < seen + 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(viewer_->rtp_frames(), seen + 5) << agent_->output();
  EXPECT_TRUE(viewer_->frames().empty());
}

}  // namespace
}  // namespace kelvo::test
