#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent/capture/encode_loop.h"
#include "agent/capture/encode_run.h"
#include "agent/capture/error_log_gate.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/pipeline_registry.h"
#include "agent/capture/stream_test.h"
#include "agent/capture/video_tiers.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MonitorVideo> make_video() { return std::make_shared<MonitorVideo>(kSoftwarePixelCap, false); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

bool running(MonitorVideo& v) {
  std::lock_guard lock(v.encode_thread.mu);
  return v.encode_thread.running;
}

TEST(RetireEncodeThread, AnswersByTokenAndSubscribers) {
  auto video = make_video();
  video->encode_thread.token = 7;
  video->encode_thread.running = true;
  // An older thread is always told to end and leaves the record alone.
  EXPECT_TRUE(retire_encode_thread(*video, 6));
  EXPECT_TRUE(running(*video));
  {
    auto rx = video->frames_tx.subscribe();
    EXPECT_FALSE(retire_encode_thread(*video, 7));  // a viewer subscribed meanwhile
    EXPECT_TRUE(running(*video));
  }
  EXPECT_TRUE(retire_encode_thread(*video, 7));
  EXPECT_FALSE(running(*video));
}

TEST(EnsureEncodeThread, NeedsASubscriberAndNeverWrapsToZero) {
  auto video = make_video();
  ensure_encode_thread(video, 0);
  EXPECT_FALSE(running(*video));
  EXPECT_EQ(video->encode_thread.token, 0u);

  // A thread already marked running is not started twice.
  auto rx = video->frames_tx.subscribe();
  video->encode_thread.running = true;
  video->encode_thread.token = UINT64_MAX;
  ensure_encode_thread(video, 0);
  EXPECT_EQ(video->encode_thread.token, UINT64_MAX);
}

struct RestoreEnv : ::testing::Test {
  void SetUp() override {
    EncodeLoopEnv env;
    env.timings.restore_retry = 5ms;
    env.set_resolution = [this](uint64_t, uint32_t w, uint32_t h) {
      ++set_calls;
      last = DisplaySize{w, h};
      return set_ok.load();
    };
    env.monitor_rect = [](uint64_t) { return std::optional<RectF>(RectF{0, 0, 1024, 768}); };
    set_encode_loop_env(env);
  }
  void TearDown() override { set_encode_loop_env({}); }
  std::atomic<int> set_calls{0};
  std::atomic<bool> set_ok{true};
  DisplaySize last;
};

TEST_F(RestoreEnv, NoPipelinesGiveNoTickets) {
  EXPECT_TRUE(begin_display_restore({}).empty());
}

TEST_F(RestoreEnv, TicketsAreFulfilledByTheThreadsItStarts) {
  auto a = make_video();
  auto b = make_video();
  a->state->saved_display_size.set(DisplaySize{1920, 1080});
  auto tickets = begin_display_restore({{0, a}, {1, b}});
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0].epoch, 1u);
  EXPECT_TRUE(wait_until([&] { return tickets[0].fulfilled() && tickets[1].fulfilled(); }));
  EXPECT_TRUE(wait_until([&] { return !running(*a) && !running(*b); }));
  EXPECT_EQ(set_calls.load(), 1);
  EXPECT_EQ(last, (DisplaySize{1920, 1080}));
  EXPECT_FALSE(a->state->saved_display_size.get());
  // Each request raises the epoch; a second round is fulfilled again.
  auto again = begin_display_restore({{0, a}});
  EXPECT_EQ(again[0].epoch, 2u);
  EXPECT_TRUE(wait_until([&] { return again[0].fulfilled() && !running(*a); }));
}

TEST_F(RestoreEnv, ARestoreThePlatformRefusesEndsAfterBoundedTries) {
  set_ok = false;
  auto a = make_video();
  a->state->saved_display_size.set(DisplaySize{1920, 1080});
  auto tickets = begin_display_restore({{0, a}});
  ASSERT_TRUE(wait_until([&] { return tickets[0].fulfilled() && !running(*a); }));
  EXPECT_EQ(set_calls.load(), static_cast<int>(EncodeLoopTimings{}.restore_attempts));
  EXPECT_FALSE(a->state->saved_display_size.get());
}

// A requested size narrows the picture but never lifts it over the
// encoder's cap: a monitor wider than 3840 px with its own size requested
// still gets video, at the most the encoder takes.
TEST(EncodeLoopRules, PixelBudgetKeepsTheEncodersCapWhateverSizeIsRequested) {
  struct Case {
    const char* what;
    uint64_t cap;
    uint64_t tier;
    uint64_t requested;  // capture_pixel_limit; 0 none
    uint64_t relief;
    uint64_t viewer_area;
    uint64_t budget;
  } cases[] = {
      {"native tier under the software cap", kSoftwarePixelCap, 3, 0, 0, 0, kSoftwarePixelCap},
      {"5120x1440 requested, software cap", kSoftwarePixelCap, 3, 5120 * 1440, 0, 0, kSoftwarePixelCap},
      {"3840x2160 requested, software cap", kSoftwarePixelCap, 1, 3840 * 2160, 0, 0, kSoftwarePixelCap},
      {"requested with relief", kSoftwarePixelCap, 3, 5120 * 1440, 1, 0, kSoftwarePixelCap},
      {"smaller requested size holds", kSoftwarePixelCap, 3, 1280 * 720, 0, 0, 1280 * 720},
      {"requested replaces the tier below the cap", kSoftwarePixelCap, 0, 1600 * 900, 0, 0, 1600 * 900},
      {"no cap: the requested size holds", kNoPixelCap, 1, 3840 * 2160, 0, 0, 3840 * 2160},
      {"viewer area bounds the request", kNoPixelCap, 3, 3840 * 2160, 0, 1920 * 1080, 1920 * 1080},
  };
  for (const auto& c : cases) {
    MonitorVideoState state(c.cap, false);
    state.capture_pixel_limit.store(c.requested);
    state.tier_floor_relief.store(c.relief);
    state.viewer_area.store(c.viewer_area);
    EXPECT_EQ(pixel_budget(state, video_tier(c.tier)), c.budget) << c.what;
  }
}

TEST(ErrorLogGate, FirstOfEachKindThenOneLinePerPeriod) {
  using namespace std::chrono_literals;
  ErrorLogGate gate(60s);
  const auto t0 = ErrorLogGate::Clock::time_point{} + 1h;
  struct Step {
    std::string kind;
    std::chrono::milliseconds at;
    std::optional<uint64_t> logged;  // held back before it, when logged
  } steps[] = {
      {"encode", 0ms, 0},           {"encode", 33ms, std::nullopt}, {"resize", 40ms, 0},
      {"encode", 59'999ms, std::nullopt}, {"encode", 60'000ms, 2},   {"encode", 60'001ms, std::nullopt},
      {"resize", 61'000ms, 0},      {"encode", 200'000ms, 1},
  };
  for (const auto& s : steps) EXPECT_EQ(gate.admit(s.kind, t0 + s.at), s.logged) << s.kind << " at " << s.at.count();
}

TEST(EncodeLoopRules, ControllerWindowIsClampedFourRtts) {
  struct Case { uint32_t rtt; uint64_t ms; };
  for (Case c : {Case{0, 1000}, Case{100, 1000}, Case{400, 1600}, Case{1250, 5000}, Case{UINT32_MAX, 5000}}) {
    EXPECT_EQ(controller_window_ms(c.rtt), c.ms) << c.rtt;
  }
}

TEST(EncodeLoopRules, SoftwareRebuildOnlyForFpsOrTwentyPercent) {
  struct Case { uint32_t br, fps, target_br, target_fps; bool want; };
  for (Case c : {Case{1'000'000, 30, 1'190'000, 30, false}, Case{1'000'000, 30, 810'000, 30, false},
                 Case{1'000'000, 30, 1'200'000, 30, true}, Case{1'000'000, 30, 800'000, 30, true},
                 Case{1'000'000, 30, 1'000'000, 15, true}}) {
    EXPECT_EQ(software_rebuild_wanted(c.br, c.fps, c.target_br, c.target_fps), c.want)
        << c.target_br << " " << c.target_fps;
  }
}

TEST(EncodeLoopRules, EffectiveTierStaysInsideRelaxedRange) {
  MonitorVideoState s(kSoftwarePixelCap, false);
  struct Case { uint64_t tier, floor, relief, ceiling, want; };
  for (Case c : {Case{0, 2, 0, 3, 2}, Case{0, 2, 1, 3, 1}, Case{0, 1, 5, 3, 0}, Case{3, 0, 0, 1, 1},
                 Case{9, 0, 0, 9, 3}}) {
    s.tier = c.tier;
    s.tier_floor = c.floor;
    s.tier_floor_relief = c.relief;
    s.tier_ceiling = c.ceiling;
    EXPECT_EQ(effective_tier(s), c.want) << c.tier << " " << c.floor << " " << c.relief << " " << c.ceiling;
  }
}

TEST(EncodeLoopRules, TestPatternMovesAndStartsNeutralBlue) {
  I420Frame p;
  p.width = 4;
  p.height = 2;
  p.y.assign(8, 0);
  p.u.assign(2, 0);
  p.v.assign(2, 0);
  draw_test_pattern(p, 0);
  EXPECT_EQ(p.y[1 * 4 + 3], 4);
  EXPECT_EQ(p.u[0], 128);
  EXPECT_EQ(p.v[0], 188);
  draw_test_pattern(p, 70);  // 4 × 70 = 280 wraps
  EXPECT_EQ(p.y[0], 280 % 256);
}

TEST(StreamTestReport, VerdictFollowsWhatWasDecoded) {
  struct Case { uint64_t frames, keys, decoded; uint8_t max; uint64_t bright, samples; const char* verdict; };
  for (Case c : {Case{10, 1, 10, 200, 50, 100, "VERDICT: PASS — encoded stream contains a real picture"},
                 Case{10, 1, 10, 20, 0, 100, "VERDICT: FAIL — stream has packets but decodes black"},
                 Case{10, 1, 0, 0, 0, 0, "VERDICT: FAIL — stream has packets but decodes black"},
                 Case{10, 0, 10, 200, 50, 100, "VERDICT: FAIL"}, Case{0, 0, 0, 0, 0, 0, "VERDICT: FAIL"}}) {
    StreamTestCounters k;
    k.frames = c.frames;
    k.keyframes = c.keys;
    k.decoded = c.decoded;
    k.luma_max = c.max;
    k.bright = c.bright;
    k.samples = c.samples;
    EXPECT_EQ(stream_test_report(k, 2.0).back(), c.verdict);
  }
}

TEST(StreamTestReport, EmptyRunReportsNoFirstFrame) {
  auto lines = stream_test_report(StreamTestCounters{}, 0.0);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "frames 0 in 0.0s = 0.0 fps");
  EXPECT_EQ(lines[3], "first frame after -1 ms");
  EXPECT_EQ(lines[4], "independent decode: 0 frames, 0 errors, dims 0x0, avg_luma=0 range=255..0 bright=0%");
}

TEST(StreamTestSampling, SamplesEvenlyWithTheStride) {
  StreamTestCounters c;
  const uint32_t w = 1280, h = 720;
  const size_t stride = 1296;
  std::vector<uint8_t> luma(stride * h, 10);
  for (uint32_t r = 0; r < h; ++r) luma[r * stride + w] = 255;  // padding, never sampled
  luma[0] = 30;
  sample_luma(c, luma.data(), w, h, stride);
  EXPECT_EQ(c.samples, 4096u);
  EXPECT_EQ(c.luma_max, 30);
  EXPECT_EQ(c.luma_min, 10);
  EXPECT_EQ(c.bright, 1u);
}

TEST(StreamSelfTest, ZeroSecondsAwaitsNothing) {
  testing::internal::CaptureStdout();
  StreamTestCounters c = stream_self_test(0, 42, StreamTestTimings{0ms});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.frames, 0u);
  EXPECT_NE(out.find("first frame after -1 ms"), std::string::npos);
  EXPECT_NE(out.find("VERDICT: FAIL\n"), std::string::npos) << out;
  // The thread it started sees no viewer and retires.
  auto video = monitor_video_state(42);
  EXPECT_TRUE(wait_until([&] { return !running(*video); }, 20s));
}

}  // namespace
}  // namespace kelvo::agent
