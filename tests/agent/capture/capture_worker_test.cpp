#include "agent/capture/capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "tests/agent/capture/fake_displays.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test_support::FakeCaptureLayer;
using test_support::FakeDisplayConfig;
using test_support::LogCapture;

// One scripted answer of the fake capturer.
struct Step {
  enum Kind { Frame, Stopped, Throw, Block } kind = Frame;
  platform::PixelFormat format = platform::PixelFormat::Bgra;
  int32_t width = 0, height = 0;
  uint8_t b = 0, g = 0, r = 0;
};

struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> steps;
  bool released = false;
  uint64_t dropped = 0;
  bool stopped = false;
  bool throw_on_start = false;
};

class FakeCapturer : public platform::ScreenCapturer {
 public:
  FakeCapturer(std::shared_ptr<Script> s, uint32_t w, uint32_t h) : s_(std::move(s)), w_(w), h_(h) {}
  Result<void> start() override {
    if (s_->throw_on_start) throw std::runtime_error("boom");
    return success();
  }
  std::pair<uint32_t, uint32_t> output_size() override { return {w_, h_}; }
  platform::NextFrame next_frame(std::chrono::steady_clock::time_point deadline, platform::CapturedFrame& out) override {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_until(lock, deadline, [&] { return !s_->steps.empty(); })) return platform::NextFrame::TimedOut;
    Step st = s_->steps.front();
    s_->steps.pop_front();
    switch (st.kind) {
      case Step::Stopped:
        return platform::NextFrame::Stopped;
      case Step::Throw:
        throw std::runtime_error("layer failure");
      case Step::Block:
        s_->cv.wait(lock, [&] { return s_->released; });
        return platform::NextFrame::TimedOut;
      case Step::Frame:
        break;
    }
    bytes_.assign(size_t(std::max(st.width, 0)) * size_t(std::max(st.height, 0)) * 4, 0);
    for (size_t i = 0; i + 3 < bytes_.size(); i += 4) bytes_[i] = st.b, bytes_[i + 1] = st.g, bytes_[i + 2] = st.r;
    out = platform::CapturedFrame{st.format, st.width, st.height, bytes_.data(), bytes_.size()};
    return platform::NextFrame::Frame;
  }
  uint64_t take_dropped() override {
    std::lock_guard l(s_->mu);
    return std::exchange(s_->dropped, 0);
  }
  void stop() override {
    std::lock_guard l(s_->mu);
    s_->stopped = true;
  }

 private:
  std::shared_ptr<Script> s_;
  uint32_t w_, h_;
  std::vector<uint8_t> bytes_;
};

struct CaptureWorker : ::testing::Test {
  FakeCaptureLayer layer;
  FakeDisplayConfig config;
  DisplayInventory inv{layer, config};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  CaptureTimings timings = [] {
    CaptureTimings t;
    t.retry_min_ms = 20;
    t.retry_max_ms = 160;
    t.join_timeout = 300ms;
    return t;
  }();
  CaptureRequest req;

  void SetUp() override {
    layer.monitor_targets = {{"A", 1, 0xa}, {"B", 2, 0xb}};
    config.handles = {0xa, 0xb};
    for (auto h : config.handles) config.rects[h] = {0, 0, 8, 4};
    req.size_tx = std::make_shared<CaptureSizeReport>();
    req.monitor_video = std::make_shared<CapturePipelineState>();
    req.tier_name = "1080p";
    req.stop = std::make_shared<std::atomic<bool>>(false);
    req.retry_delay_ms = std::make_shared<std::atomic<uint64_t>>(20);
    req.frame_slot = std::make_shared<FrameSlot>();
  }
  void capturer_of_size(uint32_t w, uint32_t h) {
    layer.builder = [this, w, h](const platform::MonitorTarget&) -> Result<std::unique_ptr<platform::ScreenCapturer>> {
      return std::unique_ptr<platform::ScreenCapturer>(std::make_unique<FakeCapturer>(script, w, h));
    };
  }
  void push(Step s) {
    {
      std::lock_guard l(script->mu);
      script->steps.push_back(s);
    }
    script->cv.notify_all();
  }
  CaptureThread start() { return start_capture_worker(req, CaptureEnv{&inv, timings}); }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 3s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST_F(CaptureWorker, PublishesConvertedFramesUntilStopped) {
  capturer_of_size(9, 5);  // odd: delivered at 8x4
  req.monitor = 1;
  LogCapture log;
  CaptureThread t = start();
  auto size = req.size_tx->wait_for(2s);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<uint64_t, uint64_t>{8, 4}));
  EXPECT_EQ(inv.live_captures(), 1u);
  push({Step::Frame, platform::PixelFormat::Bgra, 9, 5, 255, 255, 255});
  ASSERT_TRUE(eventually([&] { return req.monitor_video->capturing.load(); }));
  auto frame = req.frame_slot->take_new();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 8u);
  EXPECT_EQ(frame->height, 4u);
  EXPECT_EQ(frame->y, std::vector<uint8_t>(32, 235));
  EXPECT_EQ(frame->u, std::vector<uint8_t>(8, 128));
  EXPECT_FALSE(req.frame_slot->take_new());  // taken once

  // A black frame replaces it; a frame of another format is counted, not published.
  push({Step::Frame, platform::PixelFormat::Other, 9, 5});
  push({Step::Frame, platform::PixelFormat::Bgra, 9, 5, 0, 0, 0});
  ASSERT_TRUE(eventually([&] { return req.monitor_video->capture_frames.load() == 2; }));
  EXPECT_EQ(req.frame_slot->take_new()->y[0], 16);
  CapturePipelineState& p = *req.monitor_video;
  EXPECT_EQ(p.capture_received.load(), 3u);
  EXPECT_EQ(p.conversion_frames.load(), 2u);
  EXPECT_EQ(p.conversion_errors.load(), 1u);
  EXPECT_GE(p.last_frame_ms.load(), 1u);

  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
  EXPECT_TRUE(script->stopped);
  EXPECT_EQ(inv.live_captures(), 0u);
  EXPECT_FALSE(p.capturing.load());
  EXPECT_EQ(p.reconfigure_epoch.load(), 0u);  // a stopped run never asks for a rebuild
  EXPECT_TRUE(log.contains("capturing display 1 at 8x4 (1080p)"));
}

// Published pictures are handed over, not copied, and their planes are
// reused later: a picture someone still holds (the encoder) never changes,
// whatever is converted after it.
TEST_F(CaptureWorker, HeldPicturesStayIntactWhilePlanesAreReused) {
  capturer_of_size(8, 4);
  CaptureThread t = start();
  ASSERT_TRUE(req.size_tx->wait_for(2s));
  std::vector<std::pair<std::shared_ptr<const I420Frame>, uint8_t>> held;
  for (int i = 0; i < 12; ++i) {
    const uint8_t level = uint8_t(i * 20);
    push({Step::Frame, platform::PixelFormat::Bgra, 8, 4, level, level, level});
    ASSERT_TRUE(eventually([&] { return req.monitor_video->capture_frames.load() == uint64_t(i + 1); }));
    auto frame = req.frame_slot->take_new();
    ASSERT_TRUE(frame);
    // Keep every other one, as an encoder busy with it would; let the rest go.
    if (i % 2 == 0) held.emplace_back(frame, frame->y[0]);
  }
  for (const auto& [frame, y] : held) EXPECT_EQ(frame->y, std::vector<uint8_t>(32, y));
  for (size_t k = 1; k < held.size(); ++k) EXPECT_GT(held[k].second, held[k - 1].second);
  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
}

// An encoder on its own thread reads every picture whole and lets it go
// while the worker converts the next frames into reused planes. A race
// between those reads and the worker's writes is what ThreadSanitizer
// reports here; without it the pictures are still checked whole.
TEST_F(CaptureWorker, PicturesReadOnAnotherThreadAreReusedOnlyOnceLetGo) {
  capturer_of_size(256, 128);
  CaptureThread t = start();
  ASSERT_TRUE(req.size_tx->wait_for(2s));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, read{0};
  std::thread encoder([&] {
    FrameSlot& slot = *req.frame_slot;
    while (!done.load()) {
      {
        std::unique_lock lock(slot.mu);
        slot.published.wait_for(lock, 5ms, [&] { return slot.published_seq != slot.taken_seq; });
      }
      std::shared_ptr<const I420Frame> frame = slot.take_new();
      if (!frame) continue;
      const uint8_t y0 = frame->y[0];
      for (uint8_t s : frame->y) {
        if (s != y0) torn.fetch_add(1);
      }
      read.fetch_add(1);
    }
  });
  bool published = true;
  for (int i = 0; i < 200 && published; ++i) {
    const uint8_t level = uint8_t(i * 37);
    push({Step::Frame, platform::PixelFormat::Bgra, 256, 128, level, level, level});
    published = eventually([&] { return req.monitor_video->capture_frames.load() == uint64_t(i + 1); });
  }
  done.store(true);
  encoder.join();
  ASSERT_TRUE(published);
  EXPECT_GT(read.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
}

TEST_F(CaptureWorker, FrameWithoutPixelsIsDroppedNotConverted) {
  capturer_of_size(8, 4);
  LogCapture log;
  CaptureThread t = start();
  ASSERT_TRUE(req.size_tx->wait_for(2s));
  push({Step::Frame, platform::PixelFormat::Bgra, 0, 4});
  push({Step::Frame, platform::PixelFormat::Bgra, -8, 4});
  ASSERT_TRUE(eventually([&] { return req.monitor_video->capture_received.load() == 2; }));
  EXPECT_EQ(req.monitor_video->conversion_errors.load(), 2u);
  EXPECT_EQ(req.monitor_video->capture_frames.load(), 0u);
  EXPECT_FALSE(req.frame_slot->take_new());
  EXPECT_TRUE(log.contains("capture: dropped a frame of 0x4 pixels"));
  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
}

TEST_F(CaptureWorker, BudgetShrinksWithBoxFilterAndSaysSo) {
  capturer_of_size(3840, 2160);
  req.pixel_budget = 2073600;
  LogCapture log;
  CaptureThread t = start();
  auto size = req.size_tx->wait_for(2s);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<uint64_t, uint64_t>{1920, 1080}));
  EXPECT_TRUE(log.contains("capture 3840x2160 → 1920x1080 (box filter, budget 2073600 px)"));
  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
}

TEST_F(CaptureWorker, StartFailuresReportFallbackSizeAndBackOff) {
  struct Case {
    const char* name;
    std::function<void(CaptureWorker&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"unsupported", [](CaptureWorker& w) { w.layer.is_supported = false; },
       "screen capture start failed: screen capture not supported on this OS version; secure screen confirmed=false"},
      {"outside", [](CaptureWorker& w) { w.req.monitor = 2; },
       "screen capture start failed: requested display 2 is outside the current display list"},
      {"gone",
       [](CaptureWorker& w) {
         (void)w.inv.cached();
         w.req.monitor = 1;
         w.layer.monitor_targets.pop_back();
       },
       "screen capture start failed: requested display 1 is no longer connected"},
      {"build", [](CaptureWorker&) {}, "screen capture start failed: capturer build: no capturer"},
      {"panic",
       [](CaptureWorker& w) {
         w.capturer_of_size(8, 4);
         w.script->throw_on_start = true;
       },
       "screen capture start panicked; secure screen confirmed=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    layer.builder = nullptr;
    layer.is_supported = true;
    SetUp();
    script->throw_on_start = false;
    c.arrange(*this);
    LogCapture log;
    CaptureThread t = start();
    auto size = req.size_tx->wait_for(2s);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<uint64_t, uint64_t>{1280, 720}));
    EXPECT_TRUE(join_capture_worker(t, timings));
    EXPECT_EQ(req.monitor_video->reconfigure_epoch.load(), 1u);
    EXPECT_EQ(req.retry_delay_ms->load(), 40u);
    EXPECT_EQ(inv.live_captures(), 0u);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_TRUE(log.contains("normal screen capture unavailable; secure fallback refused"));
    EXPECT_TRUE(log.contains("capture retry in 20 ms: normal screen capture is unavailable"));
  }
}

TEST_F(CaptureWorker, LayerEndingOrFailingTearsDownAndBacksOff) {
  for (Step::Kind kind : {Step::Stopped, Step::Throw}) {
    TearDown();
    SetUp();
    script = std::make_shared<Script>();
    capturer_of_size(8, 4);
    LogCapture log;
    CaptureThread t = start();
    ASSERT_TRUE(req.size_tx->wait_for(2s));
    push({Step::Frame, platform::PixelFormat::Bgra, 8, 4, 255, 255, 255});
    push({kind});
    EXPECT_TRUE(eventually([&] { return req.monitor_video->reconfigure_epoch.load() == 1; }));
    EXPECT_TRUE(join_capture_worker(t, timings));
    EXPECT_TRUE(script->stopped);
    EXPECT_EQ(inv.live_captures(), 0u);
    EXPECT_FALSE(req.monitor_video->capturing.load());
    // The published frame reset the back-off to its start.
    EXPECT_TRUE(log.contains("capture retry in 20 ms: normal screen capture ended unexpectedly"));
    EXPECT_TRUE(log.contains(kind == Step::Stopped ? "capture error: recv frame: channel disconnected"
                                                   : "capture panicked; secure screen confirmed=false"));
  }
}

TEST_F(CaptureWorker, StopDuringBackOffLeavesTheEpochAlone) {
  timings.retry_min_ms = 5000;
  timings.retry_max_ms = 8000;
  req.retry_delay_ms->store(500);
  layer.is_supported = false;
  CaptureThread t = start();
  ASSERT_TRUE(req.size_tx->wait_for(2s));
  req.stop->store(true);
  EXPECT_TRUE(join_capture_worker(t, timings));
  EXPECT_EQ(req.monitor_video->reconfigure_epoch.load(), 0u);
}

TEST_F(CaptureWorker, JoinGivesUpOnAThreadStuckInTheLayer) {
  capturer_of_size(8, 4);
  CaptureThread t = start();
  ASSERT_TRUE(req.size_tx->wait_for(2s));
  push({Step::Block});
  std::this_thread::sleep_for(20ms);
  req.stop->store(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(join_capture_worker(t, timings));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, timings.join_timeout);
  {
    std::lock_guard l(script->mu);
    script->released = true;
  }
  script->cv.notify_all();
  EXPECT_TRUE(eventually([&] { return inv.live_captures() == 0; }));  // the detached thread still cleans up
}

TEST(CaptureRetryWait, DelaysDoubleUpToEightSeconds) {
  CapturePipelineState p;
  std::atomic<bool> stop{true};  // log the steps without sleeping them
  std::atomic<uint64_t> delay{500};
  LogCapture log;
  for (int i = 0; i < 6; ++i) capture_retry_wait(stop, p, delay, "why");
  std::string text = log.text();
  size_t at = 0;
  for (int ms : {500, 1000, 2000, 4000, 8000, 8000}) {
    at = text.find(fmt::format("capture retry in {} ms: why", ms), at);
    ASSERT_NE(at, std::string::npos) << ms;
    ++at;
  }
  EXPECT_EQ(p.reconfigure_epoch.load(), 0u);
  delay = 3;  // held to the range
  capture_retry_wait(stop, p, delay, "low");
  EXPECT_TRUE(log.contains("capture retry in 500 ms: low"));
  EXPECT_EQ(delay.load(), 1000u);
}

TEST(PublishFrame, UntakenFramesCountAsDropped) {
  CapturePipelineState p;
  FrameSlot slot;
  for (int i = 0; i < 3; ++i) publish_frame(slot, p, std::make_shared<I420Frame>());
  EXPECT_EQ(p.capture_frames.load(), 3u);
  EXPECT_EQ(p.capture_dropped.load(), 2u);
  EXPECT_EQ(slot.published_seq - slot.taken_seq, 3u);
  ASSERT_TRUE(slot.take_new());
  publish_frame(slot, p, std::make_shared<I420Frame>());
  EXPECT_EQ(p.capture_dropped.load(), 2u);  // the last one was taken
}

}  // namespace
}  // namespace kelvo::agent
