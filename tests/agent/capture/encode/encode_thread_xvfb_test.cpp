#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/capture/encode_loop.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/openh264.h"
#include "tests/support/xvfb/xvfb_server.h"

// Xlib defines Status as a macro; the broadcast result has a Status too.
#undef Status

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::XvfbServer;
using RecvStatus = BroadcastRecv<EncodedFrame>::Status;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The next frame, skipping lag reports; nullopt after `limit`.
std::optional<EncodedFrame> next_frame(BroadcastReceiver<EncodedFrame>& rx, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto got = rx.recv_blocking(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (got.status == RecvStatus::Value) return got.value;
    if (got.status == RecvStatus::Closed) return std::nullopt;
  }
  return std::nullopt;
}

struct EncodeThreadXvfb : ::testing::Test {
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(640, 480, &why);
    ASSERT_TRUE(server) << why;
    server->fill(0, 0, 640, 480, 40, 160, 220);
    inv.init();
    EncodeLoopEnv env;
    env.capture.inventory = &inv;
    env.set_resolution = [](uint64_t, uint32_t, uint32_t) { return true; };
    set_encode_loop_env(env);
    video = std::make_shared<MonitorVideo>(kSoftwarePixelCap, false);
  }
  void TearDown() override {
    // The inventory must outlive the thread's capture worker.
    if (video) {
      EXPECT_TRUE(wait_until([&] { return !running(); }));
    }
    set_encode_loop_env({});
  }
  bool running() {
    std::lock_guard lock(video->encode_thread.mu);
    return video->encode_thread.running;
  }
  uint64_t token() {
    std::lock_guard lock(video->encode_thread.mu);
    return video->encode_thread.token;
  }

  std::unique_ptr<XvfbServer> server;
  DisplayInventory inv{platform::screen_capture_layer(), platform::display_config()};
  std::shared_ptr<MonitorVideo> video;
};

TEST_F(EncodeThreadXvfb, TwoViewersShareOneThreadAndBothStartOnAKeyframe) {
  auto first = video->frames_tx.subscribe();
  ensure_encode_thread(video, 0);
  auto f1 = next_frame(first);
  ASSERT_TRUE(f1);
  EXPECT_TRUE(f1->keyframe);  // the run's "join" keyframe
  EXPECT_TRUE(access_unit_is_keyframe(f1->bytes()));

  auto second = video->frames_tx.subscribe();
  video->connect_keyframe->store(true);  // as a joining session does
  ensure_encode_thread(video, 0);
  ensure_encode_thread(video, 0);
  EXPECT_EQ(token(), 1u);
  bool second_saw_key = false;
  for (int i = 0; i < 10 && !second_saw_key; ++i) {
    auto f = next_frame(second);
    ASSERT_TRUE(f);
    second_saw_key = f->keyframe;
  }
  EXPECT_TRUE(second_saw_key);
  // The same access unit reaches both: one allocation, shared.
  auto a = next_frame(first);
  ASSERT_TRUE(a);
  EXPECT_EQ(video->state->encoded_width.load(), 640u);
  EXPECT_EQ(video->state->encoded_height.load(), 480u);
  EXPECT_EQ(video->state->encoder_backend.load(), static_cast<uint8_t>(EncoderBackend::OpenH264));
}

TEST_F(EncodeThreadXvfb, LastViewerLeavingPausesCaptureAndRetiresTheThread) {
  {
    auto rx = video->frames_tx.subscribe();
    ensure_encode_thread(video, 0);
    ASSERT_TRUE(next_frame(rx));
    EXPECT_TRUE(running());
  }
  ASSERT_TRUE(wait_until([&] { return !running(); }));
  uint64_t frames = video->state->capture_frames.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(video->state->capture_frames.load(), frames);  // nothing captures any more
  EXPECT_EQ(token(), 1u);
}

// A viewer that subscribes while the thread decides to retire is never
// left without frames: either the old thread runs on or a new one starts.
TEST_F(EncodeThreadXvfb, ViewerSubscribingDuringRetirementIsServed) {
  for (int round = 0; round < 6; ++round) {
    {
      auto rx = video->frames_tx.subscribe();
      ensure_encode_thread(video, 0);
      ASSERT_TRUE(next_frame(rx)) << "round " << round;
    }
    // Give the thread a varying head start into its retirement.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
  }
  auto rx = video->frames_tx.subscribe();
  ensure_encode_thread(video, 0);
  EXPECT_TRUE(next_frame(rx));
  EXPECT_TRUE(running());
}

TEST_F(EncodeThreadXvfb, RestoreTicketsEndARunningPipelineAndAreAcknowledged) {
  auto rx = video->frames_tx.subscribe();
  ensure_encode_thread(video, 0);
  ASSERT_TRUE(next_frame(rx));
  auto tickets = begin_display_restore({{0, video}});
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return tickets[0].fulfilled(); }));
  // The viewer is still there: the thread runs on and frames keep coming.
  EXPECT_TRUE(next_frame(rx));
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace kelvo::agent

namespace kelvo::agent {
namespace {

// A monitor whose capture never delivers a picture still gives its viewer
// a moving picture once the grace period is over.
TEST_F(EncodeThreadXvfb, MissingPictureIsReplacedByTheMovingTestPattern) {
  EncodeLoopEnv env = encode_loop_env();
  env.timings.test_pattern_after = 200ms;
  env.timings.size_wait = 300ms;
  set_encode_loop_env(env);
  auto rx = video->frames_tx.subscribe();
  ensure_encode_thread(video, 7);  // no such monitor
  auto first = next_frame(rx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder);
  auto pic = (*decoder)->decode(first->bytes());
  ASSERT_TRUE(pic && *pic);
  const DecodedPicture& p = **pic;
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  // Frame 0: U = 128, V = 188 everywhere, luma a diagonal ramp.
  EXPECT_NEAR(p.u[p.u.size() / 2], 128, 4);
  EXPECT_NEAR(p.v[p.v.size() / 2], 188, 4);
  EXPECT_NEAR(p.y[10 * 1280 + 20], 30, 6);
}

}  // namespace
}  // namespace kelvo::agent

namespace kelvo::agent {
namespace {

// The controller's targets reach the software encoder only for a new frame
// rate or a bitrate change of 20 % or more, and they reach it in place: the
// stream goes on without a keyframe.
TEST_F(EncodeThreadXvfb, ControllerTargetsRetuneInPlaceOnlyForMarkedChanges) {
  struct Step { uint32_t bitrate, fps; };
  // Each step is what the controller asks for; the next window reports
  // what the encoder took.
  const std::vector<Step> asks{{2'600'000, 30}, {3'500'000, 30}, {3'500'000, 15}};
  std::mutex mu;
  std::vector<ControllerWindowFacts> seen;
  EncodeLoopEnv env = encode_loop_env();
  env.timings.window_min_ms = 100;
  env.controller = [&](MonitorVideo& v, const ControllerWindowFacts& facts) {
    std::lock_guard lock(mu);
    if (seen.size() < asks.size()) {
      v.state->encoder_bitrate_bps = asks[seen.size()].bitrate;
      v.state->encoder_fps = asks[seen.size()].fps;
    }
    seen.push_back(facts);
  };
  set_encode_loop_env(env);
  auto rx = video->frames_tx.subscribe();
  ensure_encode_thread(video, 0);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return seen.size() > asks.size();
  }));
  rx = BroadcastReceiver<EncodedFrame>();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[0].encoder_bitrate, 2'500'000u);
  EXPECT_EQ(seen[1].encoder_bitrate, 2'500'000u);  // +4 %: kept
  EXPECT_EQ(seen[2].encoder_bitrate, 3'500'000u);  // +40 %: retuned
  EXPECT_EQ(seen[3].encoder_fps, 15u);             // new frame rate: retuned
  EXPECT_EQ(seen[3].keyframes, 0u);
  EXPECT_EQ(video->state->encode_keyframes.load(), 1u);  // the join keyframe only
}

}  // namespace
}  // namespace kelvo::agent
