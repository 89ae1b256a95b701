// The engine offers to the native webrtcbin viewer, which answers, decodes
// and reports the average colours of every picture: the High-profile track
// arrives picture by picture with the colours sent, losses on the way are
// repaired by NACKs, an ICE restart does not stop the pictures, and the
// "video" data channel's chunked access units decode too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "../engine/loopback_netns.h"
#include "patch_source.h"
#include "rtc/h264_packetizer.h"
#include "rtc/net_thread.h"
#include "rtc/peer_connection.h"
#include "tests/support/process/line_child.h"
#include "tests/support/runtime/engine_runtime.h"
#include "tests/support/runtime/observed.h"

namespace kelvo::rtc::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 30;
constexpr int kColourTolerance = 48;  // per channel, after YUV and back

// One decoded picture as the viewer reported it.
struct Picture {
  std::string path;
  uint64_t n = 0;
  int width = 0, height = 0;
  std::optional<uint32_t> number;  // from its colours; nothing when unclean
  std::chrono::steady_clock::time_point at;  // when the viewer reported it
  std::vector<Rgb> patches;
};

// RTCP the sender saw, counted by type.
struct Feedback {
  std::atomic<int> pli{0}, fir{0}, nack{0}, rr{0}, remb{0};
};

awaitable<void> read_feedback(std::shared_ptr<RtpSender> sender, std::shared_ptr<Feedback> fb) {
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) co_return;
    for (const RtcpPacket& p : *batch) {
      if (std::holds_alternative<rtcp::PictureLossIndication>(p)) fb->pli++;
      if (std::holds_alternative<rtcp::FullIntraRequest>(p)) fb->fir++;
      if (std::holds_alternative<rtcp::Nack>(p)) fb->nack++;
      if (std::holds_alternative<rtcp::ReceiverReport>(p)) fb->rr++;
      if (std::holds_alternative<rtcp::Remb>(p)) fb->remb++;
    }
  }
}

template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}

awaitable<void> nothing() { co_return; }

class NativeViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loopback_netns_error(), "") << "the test needs its own network namespace (run as root)";
    ASSERT_EQ(access(KELVO_NATIVE_VIEWER, X_OK), 0) << KELVO_NATIVE_VIEWER << " is not built";
  }

  // A jitter buffer of 400 ms leaves a loaded machine time to repair losses.
  void start_viewer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KELVO_NATIVE_VIEWER, "--address", "127.0.0.1", "--latency", "400"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    viewer_ = std::make_unique<kelvo::test::LineChild>(argv);
    ASSERT_TRUE(viewer_->started());
    reader_ = std::thread([this] { read_viewer(); });
  }

  void TearDown() override {
    stop_ = true;
    if (streamer_.joinable()) streamer_.join();
    if (trickle_.joinable()) trickle_.join();
    if (pc_) (void)run(pc_->close());
    pc_.reset();
    if (viewer_) {
      send_to_viewer({{"cmd", "quit"}});
      EXPECT_EQ(viewer_->wait_exit(10s), 0) << "the viewer did not quit cleanly";
    }
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    viewer_.reset();
    runtime_.finish();
  }

  template <class T>
  T run(awaitable<T> aw) {
    return runtime_.run(std::move(aw), 60s);
  }

  void read_viewer() {
    std::string line;
    for (;;) {
      auto r = viewer_->read_line(line, 200ms);
      if (r == kelvo::test::LineChild::Read::End) return;  // the viewer is gone
      if (r == kelvo::test::LineChild::Read::Timeout) {
        if (stop_reading_) return;  // a viewer that would not quit is killed next
        continue;
      }
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        update([&] { garbage_.push_back(line); });
        continue;
      }
      if (j.value("event", "") == "error") std::cerr << "[viewer] " << j.dump() << "\n";
      if (j.value("event", "") == "frame") {
        Picture p;
        p.at = std::chrono::steady_clock::now();
        p.path = j.value("path", "");
        p.n = j.value("n", uint64_t{0});
        p.width = j.value("width", 0);
        p.height = j.value("height", 0);
        for (const auto& c : j["rgb"]) p.patches.push_back(Rgb{c[0].get<int>(), c[1].get<int>(), c[2].get<int>()});
        p.number = number_from_colours(p.patches, kColourTolerance);
        update([&] { pictures_.push_back(std::move(p)); });
        continue;
      }
      update([&] { lines_.push_back(std::move(j)); });
    }
  }

  template <class F>
  void update(F f) {
    seen_.update(std::move(f));
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds t = 20s) {
    return seen_.wait(std::move(pred), t);
  }
  // The first unread line matching `pred` (removed).
  std::optional<json> take(std::function<bool(const json&)> pred, std::chrono::milliseconds t = 20s) {
    std::optional<json> got;
    wait([&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (pred(*it)) {
          got = std::move(*it);
          lines_.erase(it);
          return true;
        }
      return false;
    }, t);
    return got;
  }
  std::optional<json> take_kind(const std::string& kind, std::chrono::milliseconds t = 20s) {
    return take([&](const json& j) { return j.value("kind", "") == kind; }, t);
  }
  std::optional<json> take_event(const std::string& event, std::chrono::milliseconds t = 20s) {
    return take([&](const json& j) { return j.value("event", "") == event; }, t);
  }
  std::vector<Picture> pictures(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<Picture> out;
    for (const auto& p : pictures_)
      if (p.path == path) out.push_back(p);
    return out;
  }
  bool wait_picture(const std::string& path, uint32_t number, std::chrono::milliseconds t = 20s) {
    return wait([&] {
      for (const auto& p : pictures_)
        if (p.path == path && p.number == number) return true;
      return false;
    }, t);
  }

  void send_to_viewer(const json& j) {
    std::lock_guard lock(write_mu_);
    viewer_->write_line(j.dump());
  }

  void make_pc(bool with_track, Timeouts timeouts = {}, std::vector<IceServer> relays = {}) {
    if (!viewer_) start_viewer();
    if (HasFatalFailure()) return;
    Config cfg;
    cfg.local_addresses = {"127.0.0.1"};
    cfg.timeouts = timeouts;
    cfg.ice_servers = std::move(relays);
    cfg.relay_only = !cfg.ice_servers.empty();
    auto pc = PeerConnection::create(cfg, io_.get_executor());
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    pc_ = *pc;
    pc_->on_state([this](PeerState s) { update([&] { states_.push_back(s); }); });
    pc_->on_ice_state([this](IceState s) { update([&] { ice_states_.push_back(s); }); });
    pc_->on_local_candidate([this](std::optional<CandidateInit> c) {
      json inner = {{"candidate", c ? c->candidate : std::string()}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
      send_to_viewer({{"kind", "ice"}, {"candidate", inner}});
      return nothing();
    });
    if (with_track) {
      TrackInfo high;
      high.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033";
      auto sender = pc_->add_track(high);
      ASSERT_TRUE(sender.ok()) << sender.error().message();
      sender_ = *sender;
      asio::co_spawn(io_, read_feedback(sender_, feedback_), asio::detached);
    }
  }

  // Offer, the viewer's answer, trickled candidates, until both ends say connected.
  void negotiate() {
    auto offer = run(pc_->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    // The offer goes first: our candidates follow it.
    send_to_viewer({{"kind", "offer"}, {"sdp", offer->sdp}});
    ASSERT_TRUE(run(pc_->set_local_description(*offer)).ok());
    auto answer = take_kind("answer");
    ASSERT_TRUE(answer) << "no answer from the viewer";
    answer_ = (*answer)["sdp"].get<std::string>();
    auto applied = run(pc_->set_remote_description(Description{Description::Type::Answer, answer_}));
    ASSERT_TRUE(applied.ok()) << applied.error().message() << "\n" << answer_;
    if (!trickle_.joinable()) trickle_ = std::thread([this] { trickle(); });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait([&] { return std::find(states_.begin(), states_.end(), PeerState::Connected) != states_.end(); }))
        << "the engine did not connect";
    ASSERT_TRUE(take_event("connected")) << "the viewer did not connect";
    std::cout << "[ viewer ] connected "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms after the answer\n";
  }

  // The viewer's candidates, as they come.
  void trickle() {
    while (!stop_) {
      auto c = take_kind("ice", 100ms);
      if (!c) continue;
      const json& inner = (*c)["candidate"];
      if (!inner.value("candidate", "").empty()) update([&] { viewer_candidates_.push_back(inner.value("candidate", "")); });
      CandidateInit init{inner.value("candidate", ""), inner.value("sdpMid", "0"),
                         static_cast<uint16_t>(inner.value("sdpMLineIndex", 0))};
      auto r = run(pc_->add_remote_candidate(init));
      if (!r.ok()) std::cerr << "candidate refused: " << r.error().message() << "\n";
    }
  }

  // Sends pictures at the frame rate on a thread of its own until `count`
  // have gone out; a keyframe request from the viewer is answered with one.
  void start_streaming(int count) {
    streamer_ = std::thread([this, count] {
      PatchSource source(kWidth, kHeight, kFps, 1'500'000);
      if (!source.ok()) {
        update([&] { stream_error_ = "the encoder did not start"; });
        return;
      }
      h264::Packetizer packetizer;
      h264::PacketList packets;
      uint16_t seq = 1000;
      int answered = 0;
      auto next_at = std::chrono::steady_clock::now();
      for (int i = 0; i < count && !stop_; ++i) {
        const int asked = feedback_->pli + feedback_->fir;
        if (asked > answered) {
          answered = asked;
          source.force_key_frame();
        }
        auto frame = source.next();
        if (frame.number == 0) first_profile_idc_ = sps_profile_idc(frame.access_unit).value_or(0);
        if (frame.access_unit.empty()) continue;
        const uint32_t timestamp = frame.number * (90000 / kFps);
        if (!packetizer.packetize_rtp(frame.access_unit, h264::RtpStamp{seq, timestamp, 0, 96}, packets).ok()) {
          update([&] { stream_error_ = "packetizing failed"; });
          return;
        }
        for (size_t p = 0; p < packets.size(); ++p) {
          auto n = sender_->write(packets[p]);
          if (!n.ok() || *n != packets[p].size()) {
            update([&] { stream_error_ = n.ok() ? "write returned " + std::to_string(*n) : n.error().message(); });
            return;
          }
        }
        packets_sent_ += packets.size();
        seq = static_cast<uint16_t>(seq + packets.size());
        update([&] { frames_sent_ = frame.number + 1; });
        next_at += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next_at);
      }
    });
  }

  // The pictures of `path` from picture `from` on must be every picture up to
  // `to`, in order, each with the colours sent.
  void expect_every_picture(const std::string& path, uint32_t from, uint32_t to) {
    if (!wait_picture(path, to)) {
      std::lock_guard lock(mu_);
      FAIL() << "picture " << to << " never decoded; " << pictures_.size() << " pictures reported, " << frames_sent_
             << " sent" << (stream_error_.empty() ? "" : ", sending failed: " + stream_error_);
    }
    auto got = pictures(path);
    uint64_t n = 0;
    std::optional<uint32_t> last;
    for (const Picture& p : got) {
      EXPECT_EQ(p.n, ++n) << "decoded counts go up by one";
      EXPECT_EQ(p.width, kWidth);
      EXPECT_EQ(p.height, kHeight);
      ASSERT_TRUE(p.number) << "picture after " << (last ? std::to_string(*last) : "none")
                            << " does not show the colours of any picture sent: " << describe(p);
      if (*p.number < from || *p.number > to) continue;
      if (last) EXPECT_EQ(*p.number, *last + 1) << "a picture is missing or out of order";
      else EXPECT_EQ(*p.number, from) << "the first picture is missing";
      last = p.number;
    }
    EXPECT_EQ(last, to);
  }

  static std::string ice_ufrag(const std::string& sdp) {
    auto at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? "" : sdp.substr(at + 12, sdp.find('\r', at) - at - 12);
  }

  static std::string describe(const Picture& p) {
    std::string s;
    for (const Rgb& c : p.patches) s += "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
    return s;
  }

  kelvo::test::EngineRuntime runtime_;
  asio::io_context& io_ = runtime_.io();
  std::unique_ptr<kelvo::test::LineChild> viewer_;
  std::thread reader_, trickle_, streamer_;
  std::mutex write_mu_;
  std::atomic<bool> stop_{false}, stop_reading_{false};

  kelvo::test::Observed seen_;  // what the viewer and the engine reported
  std::mutex& mu_ = seen_.mutex();
  std::deque<json> lines_;
  std::vector<std::string> garbage_;
  std::vector<Picture> pictures_;
  std::vector<PeerState> states_;
  std::vector<IceState> ice_states_;
  std::vector<std::string> viewer_candidates_;
  uint32_t frames_sent_ = 0;
  std::string stream_error_;

  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<RtpSender> sender_;
  std::shared_ptr<Feedback> feedback_ = std::make_shared<Feedback>();
  std::string answer_;
  std::atomic<uint8_t> first_profile_idc_{0};
  std::atomic<uint64_t> packets_sent_{0};
};

TEST_F(NativeViewerTest, HighProfileTrackDecodesToThePicturesSent) {
  make_pc(true);
  if (HasFatalFailure()) return;
  DataChannelInit video;
  video.ordered = false;
  video.max_packet_life_time = 200;
  ASSERT_TRUE(pc_->create_data_channel("video", video).ok());
  ASSERT_TRUE(pc_->create_data_channel("input", {}).ok());
  negotiate();
  if (HasFatalFailure()) return;
  EXPECT_NE(answer_.find("m=video 9"), std::string::npos) << answer_;
  EXPECT_NE(answer_.find("a=recvonly"), std::string::npos) << answer_;
  EXPECT_NE(answer_.find(" nack\r\n"), std::string::npos) << "the viewer must ask for NACKs\n" << answer_;
  for (const char* label : {"video", "input"})
    EXPECT_TRUE(take([&](const json& j) { return j.value("event", "") == "channel" && j.value("label", "") == label; }))
        << "the viewer did not see channel " << label;
  for (int i = 0; i < 200 && !sender_->bound(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sender_->bound());

  start_streaming(60);
  expect_every_picture("rtp", 0, 59);
  EXPECT_EQ(first_profile_idc_.load(), 100) << "the source must send High profile";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(stream_error_, "");
    EXPECT_TRUE(garbage_.empty()) << garbage_.front();
  }

  // A keyframe request from the viewer reaches the sender as a PLI.
  const int before = feedback_->pli;
  send_to_viewer({{"cmd", "pli"}});
  for (int i = 0; i < 250 && feedback_->pli == before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(feedback_->pli.load(), before) << "no PLI after the viewer asked for a keyframe";
}

TEST_F(NativeViewerTest, LostPacketsAreRepairedByNacks) {
  make_pc(true);
  if (HasFatalFailure()) return;
  negotiate();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 200 && !sender_->bound(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sender_->bound());

  constexpr uint32_t kPictures = 180;
  start_streaming(kPictures);
  // Loss starts once the viewer holds the first keyframe: a loss before the
  // first packet it sees is not a gap it can know of.
  ASSERT_TRUE(wait_picture("rtp", 0)) << "the first picture never decoded";
  pc_->drop_outgoing_rtp_for_test(0.05);
  ASSERT_TRUE(wait([&] { return frames_sent_ >= kPictures - 15; }, 30s));
  pc_->drop_outgoing_rtp_for_test(0);
  expect_every_picture("rtp", 0, kPictures - 1);
  const uint64_t lost = pc_->dropped_outgoing_rtp_for_test();
  std::cout << "[ viewer ] " << packets_sent_ << " packets, " << lost << " lost, " << feedback_->nack << " NACK packets, "
            << sender_->retransmitted() << " retransmitted, " << feedback_->pli << " PLI\n";
  EXPECT_GT(lost, 20u);
  EXPECT_GT(feedback_->nack.load(), 0);
  EXPECT_GE(sender_->retransmitted(), lost) << "every lost packet must be sent again";
  EXPECT_EQ(feedback_->pli.load(), 0) << "the viewer should not have needed a keyframe";
}

// The viewer restarts its side as a browser does (new credentials, new
// checks); the new pair must be found while pictures keep coming.
TEST_F(NativeViewerTest, IceRestartDuringMediaKeepsPicturesComing) {
  // After its restart the viewer announces no candidates (libnice keeps its
  // old ones silently), so ours learns its address from the checks alone;
  // the peer's candidates count as complete 1 s after an answer, so a
  // restart that needed more would fail within the test.
  Timeouts short_trickle;
  short_trickle.trickle_end = 1s;
  make_pc(true, short_trickle);
  if (HasFatalFailure()) return;
  negotiate();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 200 && !sender_->bound(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sender_->bound());

  constexpr uint32_t kPictures = 150;
  start_streaming(kPictures);
  ASSERT_TRUE(wait_picture("rtp", 30));

  size_t ice_states_before = 0;
  {
    std::lock_guard lock(mu_);
    ice_states_before = ice_states_.size();
  }
  auto offer = run(pc_->create_offer(true));
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  EXPECT_NE(ice_ufrag(offer->sdp), "");
  send_to_viewer({{"kind", "offer"}, {"sdp", offer->sdp}});
  ASSERT_TRUE(run(pc_->set_local_description(*offer)).ok());
  auto answer = take_kind("answer");
  ASSERT_TRUE(answer) << "no answer to the restart offer";
  const std::string restart_answer = (*answer)["sdp"].get<std::string>();
  auto applied = run(pc_->set_remote_description(Description{Description::Type::Answer, restart_answer}));
  ASSERT_TRUE(applied.ok()) << applied.error().message() << "\n" << restart_answer;
  uint32_t restarted_at = 0;
  {
    std::lock_guard lock(mu_);
    restarted_at = frames_sent_;
  }
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_NE(ice_ufrag(restart_answer), ice_ufrag(answer_)) << "the viewer must restart ICE too";
  const bool reconnected = wait([&] {
    bool checking = false;
    for (size_t i = ice_states_before; i < ice_states_.size(); ++i) {
      if (ice_states_[i] == IceState::Checking) checking = true;
      if (checking && (ice_states_[i] == IceState::Connected || ice_states_[i] == IceState::Completed)) return true;
    }
    return false;
  }, 10s);
  EXPECT_TRUE(reconnected) << "ICE did not connect again after the restart";
  const auto reconnect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count();
  expect_every_picture("rtp", 0, kPictures - 1);
  // The longest wait between two decoded pictures from the restart on.
  int64_t longest_gap_ms = 0;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 1; i < pictures_.size(); ++i)
      if (pictures_[i].number && *pictures_[i].number > restarted_at - 5)
        longest_gap_ms = std::max<int64_t>(
            longest_gap_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(pictures_[i].at - pictures_[i - 1].at).count());
  }
  std::cout << "[ viewer ] ICE restart answered at picture " << restarted_at << ", connected again within "
            << reconnect_ms << " ms; longest gap between pictures " << longest_gap_ms << " ms\n";
  EXPECT_LT(restarted_at, kPictures - 90) << "the restart must happen well before the stream ends";
  EXPECT_EQ(pc_->state(), PeerState::Connected);
  std::lock_guard lock(mu_);
  EXPECT_EQ(std::count(ice_states_.begin(), ice_states_.end(), IceState::Failed), 0);
  EXPECT_EQ(std::count(states_.begin(), states_.end(), PeerState::Connected), 1) << "the connection never left Connected";
}

// Both ends relay-only through coturn on 127.0.0.1: the track crosses the
// relay and decodes.
TEST_F(NativeViewerTest, RelayOnlyBothWaysThroughTurn) {
  ASSERT_EQ(access("/usr/bin/turnserver", X_OK), 0) << "coturn is not installed (scripts/deps.d/rtc.txt)";
  char dir[] = "/tmp/kelvo-viewer-turn-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  std::string password;
  for (unsigned char c : raw) password += "0123456789abcdef"[c % 16];
  kelvo::test::LineChild turn({"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                               "--listening-port=3478", "--allow-loopback-peers", "--lt-cred-mech",
                               "--user=kelvo:" + password, "--realm=kelvo.test", "--no-tls", "--no-dtls", "--no-cli",
                               "--min-port=49152", "--max-port=49300", "--no-stdout-log", "--simple-log",
                               "--log-file=" + cleanup.dir + "/turn.log", "--pidfile=" + cleanup.dir + "/turn.pid"});
  ASSERT_TRUE(turn.started());
  std::this_thread::sleep_for(300ms);  // a late listener costs only an Allocate retransmission

  start_viewer({"--relay-only", "--turn", "turn://kelvo:" + password + "@127.0.0.1:3478"});
  if (HasFatalFailure()) return;
  make_pc(true, {}, {IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "kelvo", password}});
  if (HasFatalFailure()) return;
  negotiate();
  if (HasFatalFailure()) return;
  {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(viewer_candidates_.empty());
    for (const std::string& c : viewer_candidates_) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  for (int i = 0; i < 200 && !sender_->bound(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sender_->bound());
  start_streaming(45);
  expect_every_picture("rtp", 0, 44);
}

// Chunked access units on the "video" data channel, some frames' chunks in
// reverse order (the channel is unordered), decode like the track does.
TEST_F(NativeViewerTest, VideoChannelChunksDecode) {
  make_pc(false);
  if (HasFatalFailure()) return;
  DataChannelInit init;
  init.ordered = false;
  init.max_packet_life_time = 200;
  auto channel = pc_->create_data_channel("video", init);
  ASSERT_TRUE(channel.ok());
  auto ch = *channel;
  std::atomic<bool> open{false};
  ch->on_open([&open] { open = true; });
  negotiate();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 250 && !open; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(open);
  ASSERT_TRUE(take([](const json& j) { return j.value("event", "") == "channel" && j.value("label", "") == "video"; }));

  constexpr uint32_t kPictures = 45;
  PatchSource source(kWidth, kHeight, kFps, 4'000'000);
  ASSERT_TRUE(source.ok());
  size_t multi_chunk = 0;
  for (uint32_t i = 0; i < kPictures; ++i) {
    auto frame = source.next();
    const uint16_t number = static_cast<uint16_t>(i + 1);
    std::vector<std::vector<uint8_t>> chunks;
    const size_t count = std::max<size_t>(1, (frame.access_unit.size() + 15999) / 16000);
    for (size_t c = 0; c < count; ++c) {
      const size_t begin = c * 16000, end = std::min(frame.access_unit.size(), begin + 16000);
      std::vector<uint8_t> m = {static_cast<uint8_t>(0x80 | (c + 1 == count ? 0x02 : 0) | (frame.keyframe ? 1 : 0)),
                                static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                                static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
      m.insert(m.end(), frame.access_unit.begin() + begin, frame.access_unit.begin() + end);
      chunks.push_back(std::move(m));
    }
    if (count > 1) ++multi_chunk;
    if (i % 2) std::reverse(chunks.begin(), chunks.end());
    for (const auto& m : chunks) ASSERT_TRUE(ch->send_binary(m).ok());
    std::this_thread::sleep_for(33ms);
  }
  expect_every_picture("channel", 0, kPictures - 1);
  EXPECT_GT(multi_chunk, 0u) << "no picture needed more than one chunk";
}

}  // namespace
}  // namespace kelvo::rtc::test
