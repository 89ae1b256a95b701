// The two video forwarders of a session between real engine peers on
// 127.0.0.1: a test-made monitor pipeline (no encoder thread; the test
// publishes the encoded frames), the agent's side as the offerer and an
// engine answerer as the viewer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/monitor_video.h"
#include "agent/capture/video_chunk.h"
#include "agent/webrtc_peer/h264_answer.h"
#include "agent/webrtc_peer/rtcp_reader.h"
#include "agent/webrtc_peer/rtp_video_forwarder.h"
#include "agent/base/task_executor.h"
#include "agent/webrtc_peer/video_channel.h"
#include "common/spawn.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/rtc/engine/engine_fixture.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using rtc::PeerState;
using test_support::LogCapture;

constexpr const char* kSessionId = "0123456789abcdef-session";

// One NAL unit after a 4-byte start code; the body never holds a start code.
void append_nal(std::vector<uint8_t>& out, uint8_t header, size_t body, uint8_t seed) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  for (size_t i = 0; i < body; ++i) out.push_back(static_cast<uint8_t>(1 + (seed + i) % 250));
}

EncodedFrame keyframe(size_t body, uint8_t seed = 0) {
  std::vector<uint8_t> au;
  append_nal(au, 0x67, 8, seed);  // SPS
  append_nal(au, 0x68, 4, seed);  // PPS
  append_nal(au, 0x65, body, seed);
  return make_encoded_frame(std::move(au));
}

EncodedFrame delta(size_t body, uint8_t seed = 0) {
  std::vector<uint8_t> au;
  append_nal(au, 0x41, body, seed);
  return make_encoded_frame(std::move(au));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A monitor's video record whose encode thread counts as running, so the
// forwarders never start a real one.
std::shared_ptr<MonitorVideo> test_pipeline() {
  auto pipeline = std::make_shared<MonitorVideo>(kSoftwarePixelCap, false);
  std::lock_guard lock(pipeline->encode_thread.mu);
  pipeline->encode_thread.running = true;
  return pipeline;
}

// Publishes frames as the encode thread would: deltas, and a keyframe when
// a keyframe flag asks for one (after the first few frames).
class FakeEncoder {
 public:
  FakeEncoder(std::shared_ptr<MonitorVideo> pipeline, size_t key_body, size_t delta_body)
      : pipeline_(std::move(pipeline)), key_body_(key_body), delta_body_(delta_body) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeEncoder() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t keyframes() const { return keyframes_.load(); }

 private:
  void run() {
    for (uint64_t n = 0; !stop_; ++n) {
      bool asked = pipeline_->connect_keyframe->exchange(false) | pipeline_->rtcp_keyframe->exchange(false);
      if (n >= 3 && asked) {
        pipeline_->frames_tx.send(keyframe(key_body_, uint8_t(n)));
        ++keyframes_;
      } else {
        if (n < 3 && asked) pipeline_->connect_keyframe->store(true);  // honoured a little later
        pipeline_->frames_tx.send(delta(delta_body_, uint8_t(n)));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::shared_ptr<MonitorVideo> pipeline_;
  size_t key_body_;
  size_t delta_body_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> keyframes_{0};
  std::thread thread_;
};

rtc::TrackInfo h264_track() {
  rtc::TrackInfo track;
  track.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033";
  return track;
}

rtc::DataChannelInit video_init() {
  rtc::DataChannelInit init;
  init.ordered = false;
  init.max_packet_life_time = 200;
  return init;
}

class VideoForwarderTest : public rtc::test::EngineTest {
 protected:
  void TearDown() override {
    for (auto& pc : extra_) (void)run(pc->close());
    extra_.clear();
    EngineTest::TearDown();
  }

  void count_rtp_at_answerer() {
    answerer_->on_rtp_for_test([this](std::vector<uint8_t> packet) {
      auto parsed = rtc::rtp::parse(packet);
      if (!parsed) return;
      ++rtp_packets_;
      if (parsed->header.marker) ++rtp_markers_;
    });
  }

  void connect_and_wait() {
    connect();
    ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  }

  static VideoChannelTimings short_open_timeout() {
    VideoChannelTimings t;
    t.open_timeout = 3s;  // the channels here open at once; the watcher then ends quietly
    return t;
  }

  std::shared_ptr<MonitorVideo> pipeline_ = test_pipeline();
  std::shared_ptr<SessionDeliveryCounters> counters_ = std::make_shared<SessionDeliveryCounters>();
  SharedFlag path_connected_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> rtp_packets_{0};
  std::atomic<uint64_t> rtp_markers_{0};
  std::vector<std::shared_ptr<rtc::PeerConnection>> extra_;
};

// A viewer that receives the track: the first keyframe written completely
// selects RTP (with its log line), the data-channel forwarder steps aside,
// delta frames before that keyframe wait for it, and the viewer's picture
// loss indication reaches the monitor's keyframe flag through the reader.
TEST_F(VideoForwarderTest, CompleteKeyframeOnABoundTrackSelectsRtp) {
  LogCapture log;
  rtc::Config answer_cfg = loopback_config(5001);
  answer_cfg.accept_video_for_test = true;
  make_pair(loopback_config(5000), answer_cfg);
  auto track = offerer_->add_track(h264_track());
  ASSERT_TRUE(track.ok()) << track.error().message();
  auto video = local_channel("video", video_init());
  count_rtp_at_answerer();
  connect_and_wait();
  path_connected_->store(true);

  auto selection = std::make_shared<RtpSelection>();
  start_rtp_video_on(io_.get_executor(), pipeline_,
                     RtpVideoStart{*track, "s1", kSessionId, 0, offerer_, path_connected_, selection, counters_}, {});
  start_video_channel_on(io_.get_executor(), pipeline_, VideoChannelStart{video, "s1", 0, offerer_, selection, counters_},
                         short_open_timeout());
  EXPECT_TRUE(eventually([&] { return pipeline_->state->rtp_consumers.load() == 1; }));
  ASSERT_TRUE(selection->begin_probe());  // the answer accepted the track

  FakeEncoder encoder(pipeline_, 3000, 800);
  ASSERT_TRUE(eventually([&] { return selection->state.load() == RtpSelection::kRtp; }));
  EXPECT_TRUE(log.contains("session s1: complete first RTP keyframe accepted; RTP video selected"));
  EXPECT_TRUE(eventually([&] { return log.contains("session s1: video forwarder ended (RTP selected) after 0 frames"); }));
  EXPECT_TRUE(eventually([&] { return counters_->session_sent.load() >= 5 && rtp_markers_.load() >= 5; }));
  EXPECT_GT(counters_->session_no_key.load(), 0u) << "deltas before the first keyframe wait for it";
  EXPECT_EQ(counters_->rtp_write_errors.load(), 0u);
  EXPECT_TRUE(counters_->rtp_active.load());
  EXPECT_GT(pipeline_->state->bytes_written_total.load(), 0u);

  encoder.stop();
  pipeline_->rtcp_keyframe->store(false);
  spawn_detached(io_.get_executor(),
                 run_rtcp_reader(kSessionId, *track, pipeline_->state, pipeline_->rtcp_keyframe), "rtcp reader");
  std::vector<uint8_t> pli;
  rtc::rtcp::append_pli(pli, rtc::rtcp::PictureLossIndication{1, (*track)->ssrc()});
  answerer_->send_rtcp_for_test(pli);
  EXPECT_TRUE(eventually([&] { return pipeline_->rtcp_keyframe->load(); }));
  EXPECT_TRUE(eventually(
      [&] { return log.contains(std::string("session ") + kSessionId + ": RTCP PLI/FIR — keyframe queued"); }));

  (void)run(offerer_->close());
  EXPECT_TRUE(eventually([&] { return log.contains("session s1: RTP video forwarder ended (peer closed)"); }));
  EXPECT_TRUE(eventually([&] { return pipeline_->state->rtp_consumers.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return log.contains(std::string("session ") + kSessionId + ": rtcp reader ended: "); }));
}

// A viewer that rejects the track: writes report 0 bytes, and 2,000 ms
// later video moves to the "video" channel, whose forwarder delivers
// VideoChunks that put back together the frames published, keyframe first.
TEST_F(VideoForwarderTest, UnboundTrackFallsBackToTheVideoChannel) {
  LogCapture log;
  make_pair();
  auto track = offerer_->add_track(h264_track());
  ASSERT_TRUE(track.ok());
  auto video = local_channel("video", video_init());
  // Wired before the connection comes up, as a session does.
  auto selection = std::make_shared<RtpSelection>();
  start_rtp_video_on(io_.get_executor(), pipeline_,
                     RtpVideoStart{*track, "s2", kSessionId, 0, offerer_, path_connected_, selection, counters_}, {});
  start_video_channel_on(io_.get_executor(), pipeline_, VideoChannelStart{video, "s2", 0, offerer_, selection, counters_},
                         short_open_timeout());
  connect_and_wait();
  path_connected_->store(true);
  EXPECT_TRUE(eventually([&] { return log.contains("session s2: video channel open"); }));
  EXPECT_TRUE(pipeline_->connect_keyframe->load()) << "the open asks for a keyframe";
  ASSERT_TRUE(selection->begin_probe());
  const auto probe_start = std::chrono::steady_clock::now();
  FakeEncoder encoder(pipeline_, 20'000, 900);  // keyframes take two chunks

  ASSERT_TRUE(eventually([&] { return selection->state.load() == RtpSelection::kSctp; }, 8s));
  const uint64_t probe_keyframes = encoder.keyframes();
  EXPECT_GE(std::chrono::steady_clock::now() - probe_start, 2000ms);
  // Frames come every 20 ms; keyframe requests at most every 500 ms (and
  // the ones of the channel opening and the fallback).
  EXPECT_LE(probe_keyframes, 2000u / 500 + 4) << "every unbound frame asked for a keyframe";
  std::string text = log.text();
  const std::string needle = "session s2: RTP track stayed unbound for ";
  auto at = text.find(needle);
  ASSERT_NE(at, std::string::npos);
  uint64_t ms = std::stoull(text.substr(at + needle.size()));
  EXPECT_GE(ms, 2000u);
  EXPECT_LT(ms, 2500u);
  EXPECT_NE(text.find("; selecting SCTP video", at), std::string::npos);
  EXPECT_TRUE(eventually([&] { return log.contains("session s2: RTP video forwarder ended (RTP binding timeout) after 0 frames"); }));
  EXPECT_TRUE(eventually([&] { return pipeline_->state->rtp_consumers.load() == 0; }));

  auto remote = remote_channel("video");
  ASSERT_TRUE(remote);
  ASSERT_TRUE(wait_log(remote, [](const rtc::test::ChannelLog& l) { return l.messages.size() >= 12; }));
  VideoChunkReassembler reassembler;
  std::vector<ReassembledFrame> frames;
  bool saw_first_chunk = false;
  for (const auto& m : log_of(remote).messages) {
    auto chunk = parse_video_chunk(m.bytes);
    ASSERT_TRUE(chunk.ok()) << chunk.error().message();
    if (chunk->frame_number == 1 && chunk->chunk_index == 0) {
      saw_first_chunk = true;
      EXPECT_EQ(m.bytes[0], 0x81) << "keyframe, not the last chunk";
      EXPECT_EQ(m.bytes.size(), kVideoChunkMaxBytes);
    }
    auto done = reassembler.add(m.bytes);
    ASSERT_TRUE(done.ok());
    if (*done) frames.push_back(std::move(**done));
  }
  EXPECT_TRUE(saw_first_chunk) << "the first frame sent carries number 1";
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames.front().keyframe);
  EXPECT_EQ(frames.front().data.size(), keyframe(20'000).size());
  EXPECT_TRUE(counters_->sctp_active.load());
  EXPECT_GT(counters_->session_sent.load(), 0u);
  EXPECT_EQ(pipeline_->state->dc_forwarders_attached.load(), 1u);
  EXPECT_TRUE(log.contains("session s2: first keyframe"));

  encoder.stop();
  (void)run(offerer_->close());
  EXPECT_TRUE(eventually([&] { return pipeline_->state->dc_forwarders_attached.load() == 0; }));
}

// A receiver that falls more than a third of a second of frames behind (2
// frames at 1 fps) drops its backlog: whole when it ends in a delta frame,
// down to the newest keyframe when it ends in one. Frames queue while the
// forwarder paces a keyframe over about one second.
TEST_F(VideoForwarderTest, BacklogIsDroppedDownToTheNewestKeyframe) {
  LogCapture log;
  rtc::Config answer_cfg = loopback_config(5001);
  answer_cfg.accept_video_for_test = true;
  make_pair(loopback_config(5000), answer_cfg);
  auto track = offerer_->add_track(h264_track());
  ASSERT_TRUE(track.ok());
  (void)local_channel("video", video_init());
  count_rtp_at_answerer();
  connect_and_wait();
  path_connected_->store(true);

  auto selection = std::make_shared<RtpSelection>(RtpSelection::kProbingRtp);
  start_rtp_video_on(io_.get_executor(), pipeline_,
                     RtpVideoStart{*track, "s3", kSessionId, 0, offerer_, path_connected_, selection, counters_}, {});
  // After the first viewer's controller reset.
  pipeline_->state->encoder_fps = 1;
  pipeline_->state->encoder_bitrate_bps = 150'000;  // pace ≈ 353 kbit/s: 44 KB take about a second
  ASSERT_TRUE(eventually([&] { return pipeline_->state->rtp_consumers.load() == 1; }));
  auto& tx = pipeline_->frames_tx;
  tx.send(keyframe(44'000, 1));
  ASSERT_TRUE(eventually([&] { return rtp_packets_.load() > 0; }));
  for (int i = 0; i < 5; ++i) tx.send(delta(500, uint8_t(i)));
  ASSERT_TRUE(eventually([&] { return log.contains("session s3: dropped 5 queued RTP frames; waiting for a fresh keyframe"); }, 5s));
  EXPECT_EQ(counters_->rtp_overflow_events.load(), 1u);
  EXPECT_EQ(counters_->rtp_overflow_frames.load(), 5u);
  EXPECT_EQ(counters_->session_sent.load(), 1u);
  EXPECT_EQ(selection->state.load(), RtpSelection::kRtp);
  EXPECT_TRUE(pipeline_->rtcp_keyframe->load()) << "after the first keyframe the RTCP flag asks for the next";

  const uint64_t before = rtp_packets_.load();
  tx.send(keyframe(44'000, 2));
  ASSERT_TRUE(eventually([&] { return rtp_packets_.load() > before; }));
  for (int i = 0; i < 3; ++i) tx.send(delta(500, uint8_t(i)));
  tx.send(keyframe(2'000, 3));
  ASSERT_TRUE(eventually([&] { return counters_->session_sent.load() == 3; }, 5s));
  EXPECT_EQ(counters_->rtp_overflow_events.load(), 2u);
  EXPECT_EQ(counters_->rtp_overflow_frames.load(), 8u);
  EXPECT_EQ(counters_->session_no_key.load(), 0u);
  EXPECT_GE(counters_->rtp_queue_depth_max.load(), 3u);
}

// The link stalls under a carried rate of 1 Mbit/s and a 50 ms round trip:
// the pacer waits for the queue (at most about a quarter second per chunk),
// then delta frames are shed once the queue holds more than 400 ms beyond
// the round trip (56,375 bytes), and once it has drained after a long run
// of sheds a recovery keyframe is asked for.
TEST_F(VideoForwarderTest, StalledLinkMakesThePacerWaitAndShedsDeltaFrames) {
  LogCapture log;
  make_pair();
  auto video = local_channel("video");  // reliable here, so the queue only drains over the wire
  VideoChannelTimings timings = short_open_timeout();
  timings.recovery_delay = 0ms;
  auto selection = std::make_shared<RtpSelection>(RtpSelection::kSctp);
  start_video_channel_on(io_.get_executor(), pipeline_,
                         VideoChannelStart{video, "s4", 0, offerer_, selection, counters_}, timings);
  connect_and_wait();
  ASSERT_TRUE(eventually([&] { return log.contains("session s4: video channel open"); }));
  // After the first viewer's controller reset.
  pipeline_->state->target_bitrate = 1'000'000;
  pipeline_->state->rtt_ms = 50;
  auto& tx = pipeline_->frames_tx;
  tx.send(keyframe(8'000));
  ASSERT_TRUE(eventually([&] { return counters_->session_sent.load() == 1; }));

  offerer_->drop_outgoing_for_test(true);
  for (int i = 0; i < 400 && counters_->session_shed.load() < 14; ++i) {
    tx.send(delta(12'000, uint8_t(i)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(counters_->session_shed.load(), 14u);
  EXPECT_GE(counters_->sctp_pacer_wait_events.load(), 1u);
  EXPECT_GE(counters_->sctp_pacer_wait_ms_max.load(), 15u);
  EXPECT_LE(counters_->sctp_pacer_wait_ms_max.load(), 255u);
  EXPECT_GE(counters_->sctp_queue_bytes_max.load(), 56'375u);
  EXPECT_GE(pipeline_->state->window_bytes_shed.load(), 14u * 12'000u);
  EXPECT_EQ(pipeline_->state->delivery_shed.load(), counters_->session_shed.load());

  pipeline_->rtcp_keyframe->store(false);
  offerer_->drop_outgoing_for_test(false);
  bool recovered = false;
  for (int i = 0; i < 1500 && !recovered; ++i) {
    tx.send(delta(500, uint8_t(i)));
    std::this_thread::sleep_for(20ms);
    recovered = pipeline_->rtcp_keyframe->load();
  }
  EXPECT_TRUE(recovered) << "no recovery keyframe after the queue drained";
}

// The 45 s rules, shortened: a "video" channel that never opens closes its
// session unless RTP was selected; an RTP path that never connects closes
// its session. Closing ends the session's forwarders.
TEST_F(VideoForwarderTest, SessionsThatNeverConnectAreClosed) {
  LogCapture log;
  auto make = [this](uint16_t port) {
    auto pc = rtc::PeerConnection::create(loopback_config(port), io_.get_executor());
    EXPECT_TRUE(pc.ok());
    extra_.push_back(*pc);
    return *pc;
  };
  VideoChannelTimings channel_timings;
  channel_timings.open_timeout = 300ms;

  auto never_open = make(5000);
  auto ch5 = never_open->create_data_channel("video", video_init());
  ASSERT_TRUE(ch5.ok());
  start_video_channel_on(io_.get_executor(), pipeline_,
                         VideoChannelStart{*ch5, "s5", 0, never_open,
                                           std::make_shared<RtpSelection>(RtpSelection::kSctp), counters_},
                         channel_timings);

  auto rtp_selected = make(5001);
  auto ch6 = rtp_selected->create_data_channel("video", video_init());
  ASSERT_TRUE(ch6.ok());
  start_video_channel_on(io_.get_executor(), pipeline_,
                         VideoChannelStart{*ch6, "s6", 0, rtp_selected,
                                           std::make_shared<RtpSelection>(RtpSelection::kRtp),
                                           std::make_shared<SessionDeliveryCounters>()},
                         channel_timings);

  auto never_connected = make(5002);
  auto track = never_connected->add_track(h264_track());
  ASSERT_TRUE(track.ok());
  RtpForwarderTimings rtp_timings;
  rtp_timings.connect_timeout = 300ms;
  start_rtp_video_on(io_.get_executor(), pipeline_,
                     RtpVideoStart{*track, "s7", kSessionId, 0, never_connected, path_connected_,
                                   std::make_shared<RtpSelection>(), std::make_shared<SessionDeliveryCounters>()},
                     rtp_timings);

  EXPECT_TRUE(eventually([&] { return never_open->state() == PeerState::Closed; }, 3s));
  EXPECT_TRUE(log.contains("session s5: video channel never opened — closing the session"));
  EXPECT_TRUE(eventually([&] { return log.contains("session s5: video forwarder ended (channel closed) after 0 frames"); }, 3s));

  EXPECT_TRUE(eventually([&] { return never_connected->state() == PeerState::Closed; }, 3s));
  EXPECT_TRUE(log.contains("session s7: RTP path never connected — closing the session"));
  EXPECT_TRUE(eventually([&] { return log.contains("session s7: RTP video forwarder ended (connect timeout) after 0 frames"); }, 3s));

  std::this_thread::sleep_for(200ms);
  EXPECT_NE(rtp_selected->state(), PeerState::Closed);
  EXPECT_FALSE(log.contains("session s6: video channel never opened"));
}

TEST(RtpForwarderArithmetic, BacklogLimitIsAThirdOfASecondOfFrames) {
  struct Case {
    uint32_t fps;
    uint64_t limit;
  };
  for (auto c : {Case{0, 2}, Case{1, 2}, Case{6, 2}, Case{7, 3}, Case{30, 10}, Case{60, 20}}) {
    EXPECT_EQ(rtp_backlog_limit(c.fps), c.limit) << c.fps;
  }
}

TEST(RtpForwarderArithmetic, PaceFollowsTheTargetAndSpreadsKeyframesOverOneInterval) {
  struct Case {
    uint32_t bitrate, fps;
    bool key;
    uint64_t bytes, pace;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (auto c : {Case{2'500'000, 30, false, 300'000, 5'882'353}, Case{100'000, 30, false, 0, 352'942},
                 Case{2'500'000, 30, true, 303'036, 72'728'640}, Case{2'500'000, 30, true, 1'000, 5'882'353},
                 Case{2'500'000, 0, true, 1'000'000, 8'000'000},
                 Case{std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), true, kMax, kMax}}) {
    EXPECT_EQ(rtp_pace_bps(c.bitrate, c.fps, c.key, c.bytes), c.pace) << c.bitrate << " " << c.fps << " " << c.bytes;
  }
}

TEST(RtpForwarderArithmetic, SeedsAndTimestampsWrap) {
  EXPECT_EQ(rtp_seeds(1), std::make_pair(uint16_t(1), uint32_t(1) << 17));
  EXPECT_EQ(rtp_seeds(65'536 + 5).first, 5);
  EXPECT_EQ(rtp_seeds(uint64_t(1) << 15), std::make_pair(uint16_t(32'768), uint32_t(0)));
  EXPECT_EQ(rtp_seeds(uint64_t(1) << 47).second, 1u) << "rotated over all 64 bits, then truncated";
  EXPECT_EQ(rtp_timestamp(0, 1'000'000), 90'000u);
  EXPECT_EQ(rtp_timestamp(0xFFFF'FFF0u, 1'000), 0x4Au);
  EXPECT_EQ(rtp_timestamp(7, uint64_t(1) << 62), uint32_t(7 + uint32_t(((unsigned __int128)1 << 62) * 9 / 100)));
}

TEST(VideoChannelPacer, AllowanceAndBytesInFlight) {
  EXPECT_EQ(pacer_allowance(1'000'000, 0), 16'000u);
  EXPECT_EQ(pacer_allowance(1'000'000, 5'000), 21'000u);
  EXPECT_EQ(pacer_allowance(10'000'000, 0), 75'000u);
  EXPECT_EQ(pacer_allowance(0, 0), 131'072u);
  EXPECT_EQ(pacer_in_flight(1'000'000, 50), 6'250u);
  EXPECT_EQ(pacer_in_flight(0, 50), 0u);
}

TEST(VideoChannelPacer, SlackGrowsWhileTheQueueStandsStillUpToItsLimit) {
  struct Case {
    uint64_t slack;
    uint32_t carry;
    bool stuck, ok, last;
    uint64_t next;
  };
  for (auto c : {
           Case{32'000, 0, true, true, false, 0},              // no carry belief: no slack
           Case{32'000, 1'000'000, false, false, false, 0},    // neither stuck nor satisfied
           Case{0, 1'000'000, true, false, false, 9'000},      // capped: ⌊carry/40⌋ − q60
           Case{5'000, 1'000'000, false, true, false, 5'000},  // satisfied: kept
           Case{5'000, 1'000'000, true, true, true, 5'000},    // last chunk: no growth
           Case{32'000, 10'000'000, true, false, false, 40'066},
           Case{0, 10'000'000, true, false, false, 16'000},
           Case{16'000, 300'000, true, false, false, 0},  // the queue limit leaves no room
       }) {
    EXPECT_EQ(next_slack(c.slack, c.carry, c.stuck, c.ok, c.last), c.next)
        << c.slack << " " << c.carry << " " << c.stuck << c.ok << c.last;
  }
}

TEST(RtcpReader, LogsTheFirstThreeReceiverReportsThenEveryTwentieth) {
  for (uint64_t n : {1, 2, 3, 20, 40, 60}) EXPECT_TRUE(receiver_report_logged(n)) << n;
  for (uint64_t n : {0, 4, 5, 19, 21, 39}) EXPECT_FALSE(receiver_report_logged(n)) << n;
}

}  // namespace
}  // namespace kelvo::agent

namespace kelvo::agent {
namespace {

// Forwarders started from the message pump's strand (itself perhaps over
// another strand) run on the runtime's executor.
TEST(TaskExecutor, LeavesTheCallersStrands) {
  asio::io_context io;
  asio::any_io_executor plain = io.get_executor();
  asio::any_io_executor outer = asio::make_strand(asio::any_io_executor(asio::make_strand(io)));
  for (const asio::any_io_executor& ex : {plain, asio::any_io_executor(asio::make_strand(io)), outer}) {
    auto unwrapped = task_executor(ex);
    ASSERT_NE(unwrapped.target<asio::io_context::executor_type>(), nullptr);
    EXPECT_TRUE(*unwrapped.target<asio::io_context::executor_type>() == io.get_executor());
  }
}

}  // namespace
}  // namespace kelvo::agent

