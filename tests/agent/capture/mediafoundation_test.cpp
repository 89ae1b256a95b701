#include "agent/capture/mediafoundation.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/capture/encoder.h"
#include "agent/capture/nal.h"
#include "tests/agent/capture/fake_mft.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/capture/test_pictures.h"

namespace kelvo::agent {
namespace {

using test_support::FakeActivate;
using test_support::FakeMfPlatform;
using test_support::LogCapture;
using test_support::TestPicture;

using test_support::mean_abs_diff;

struct HardwareEncoder : ::testing::Test {
  FakeMfPlatform platform;
  std::shared_ptr<FakeActivate> mft = std::make_shared<FakeActivate>();
  std::unique_ptr<MfRuntime> rt;

  void SetUp() override {
    platform.encoders = {mft};
    // A generous frame deadline: the software stand-in on a busy machine
    // must not trip it. The deadline itself has a test of its own.
    rt = std::make_unique<MfRuntime>(platform, MfTimings{std::chrono::seconds(10)});
  }
  std::unique_ptr<MfEncoder> create(uint64_t w = 320, uint64_t h = 240, uint32_t bitrate = 2'000'000, uint32_t fps = 30) {
    auto enc = mf_create_encoder(*rt, w, h, bitrate, fps);
    EXPECT_TRUE(enc) << enc.error().message();
    return enc ? std::move(*enc) : nullptr;
  }
};

TEST_F(HardwareEncoder, SynchronousRoundTripWithForcedKeyframes) {
  auto enc = create();
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->name, "Fake H.264 Encoder MFT");
  EXPECT_EQ(mft->record->output_type.subtype, "H264");
  EXPECT_EQ(mft->record->output_type.profile, 100u);
  EXPECT_EQ(mft->record->input_type.subtype, "NV12");
  EXPECT_EQ(mft->record->input_type.default_stride, 320u);
  auto dec = OpenH264Decoder::create();
  ASSERT_TRUE(dec);
  TestPicture pic(320, 240);
  for (int i = 0; i < 6; ++i) {
    pic.paint(i);
    if (i == 4) {
      ASSERT_TRUE(mf_force_keyframe(*enc));
    }
    auto au = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(au) << au.error().message();
    ASSERT_FALSE(au->empty());
    EXPECT_EQ(has_nal_type(*au, kNalIdr), i == 0 || i == 4) << i;
    auto out = (*dec)->decode(*au);
    ASSERT_TRUE(out && *out) << i;
    EXPECT_EQ((*out)->y.size(), pic.y.size());
    // NV12 interleaving kept U and V apart (swapped they differ by ~16).
    EXPECT_LT(mean_abs_diff((*out)->u, pic.u), 4.0) << i;
    EXPECT_LT(mean_abs_diff((*out)->v, pic.v), 4.0) << i;
  }
  EXPECT_EQ(enc->frames_fed, 6u);
  EXPECT_EQ(enc->outputs, 6u);
  EXPECT_EQ(mft->record->sample_times, (std::vector<int64_t>{0, 333333, 666666, 999999, 1333332, 1666665}));
  enc.reset();
  EXPECT_EQ(mft->record->messages,
            (std::vector<MfMessage>{MfMessage::Flush, MfMessage::BeginStreaming, MfMessage::StartOfStream,
                                    MfMessage::Flush, MfMessage::EndOfStream, MfMessage::EndStreaming}));
}

TEST_F(HardwareEncoder, SizesRatesAndRetune) {
  auto bad = mf_create_encoder(*rt, 1, 720, 2'000'000, 30);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad size 1x720");
  auto odd = create(1921, 1081, 50'000, 0);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 1920u);
  EXPECT_EQ(odd->height, 1080u);
  EXPECT_EQ(mft->record->output_type.avg_bitrate, 100'000u);
  EXPECT_EQ(mft->record->mean_bitrates.back(), 100'000u);
  EXPECT_EQ(mft->record->output_type.fps_num, 1u);
  EXPECT_EQ(mft->record->output_type.fps_den, 1u);
  TestPicture pic(1920, 1080);
  ASSERT_TRUE(mf_encode_frame(*odd, pic.y, pic.u, pic.v));
  EXPECT_EQ(mft->record->sample_durations.back(), 10'000'000);
  EXPECT_TRUE(mf_retune(*odd, 6'000'000, 24));
  EXPECT_EQ(mft->record->mean_bitrates.back(), 6'000'000u);
  EXPECT_EQ(odd->fps, 24u);
  ASSERT_TRUE(mf_encode_frame(*odd, pic.y, pic.u, pic.v));
  EXPECT_EQ(mft->record->sample_durations.back(), 10'000'000 / 24);
  pic.u.pop_back();
  auto shortp = mf_encode_frame(*odd, pic.y, pic.u, pic.v);
  ASSERT_FALSE(shortp);
  EXPECT_EQ(shortp.error().message(), "short I420 planes for 1920x1080");
}

TEST_F(HardwareEncoder, RefusedSettingsAreWarningsAndCreationGoesOn) {
  mft->options.refuse = {"low-latency", "rate-control", "mean-bitrate", "b-pictures"};
  LogCapture log;
  ASSERT_TRUE(create());
  const std::string n = "Fake H.264 Encoder MFT: ";
  EXPECT_TRUE(log.contains(" WARN tq_agent::mediafoundation: " + n + "low-latency mode refused (0x80004005)"));
  EXPECT_TRUE(log.contains(n + "CBR rate control refused (0x80004005)"));
  EXPECT_TRUE(log.contains(n + "mean bitrate refused (0x80004005)"));
  EXPECT_TRUE(log.contains("DEBUG tq_agent::mediafoundation: " + n + "B-picture count not settable (0x80004005)"));
}

TEST_F(HardwareEncoder, WithoutCodecInterfaceRetuneAndKeyframesAreRefused) {
  mft->options.codec_api = false;
  mft->name.reset();
  LogCapture log;
  auto enc = create();
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->name, "unnamed MFT");
  EXPECT_EQ(log.count("unnamed MFT: no ICodecAPI ("), 1u);
  EXPECT_FALSE(mf_retune(*enc, 3'000'000, 30));
  EXPECT_FALSE(mf_force_keyframe(*enc));
  EXPECT_TRUE(
      log.contains("unnamed MFT: refused a forced keyframe — a viewer that loses its decoder cannot recover"));
}

TEST_F(HardwareEncoder, OutputRenegotiationIsBoundedPerFrame) {
  TestPicture pic(320, 240);
  mft->options.stream_changes_per_frame = 4;
  auto enc = create();
  ASSERT_TRUE(enc);
  int before = mft->record->output_types_set;
  auto ok = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->empty());
  EXPECT_EQ(mft->record->output_types_set - before, 4);
  mft->last->options().stream_changes_per_frame = 5;
  auto bad = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Fake H.264 Encoder MFT: renegotiated its output type 5 times on one frame");
}

TEST_F(HardwareEncoder, SixtyEmptyFramesInARowFail) {
  TestPicture pic(320, 240);
  mft->options.no_output = true;
  auto enc = create();
  ASSERT_TRUE(enc);
  for (int i = 1; i <= 59; ++i) {
    auto au = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(au) << i;
    EXPECT_TRUE(au->empty());
  }
  for (int i = 60; i <= 61; ++i) {  // the streak is not reset by the error
    auto au = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_FALSE(au);
    EXPECT_EQ(au.error().message(), fmt::format("Fake H.264 Encoder MFT: {} consecutive frames produced no bitstream "
                                                "({} fed, 0 out)",
                                                i, i));
  }
  mft->last->options().no_output = false;
  auto au = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
  ASSERT_TRUE(au);
  EXPECT_EQ(enc->empty_streak, 0u);
}

TEST_F(HardwareEncoder, AsynchronousTransformIsDrivenByItsEvents) {
  mft->options.async = true;
  mft->options.provides_samples = true;
  auto enc = create();
  ASSERT_TRUE(enc);
  ASSERT_NE(enc->events, nullptr);
  TestPicture pic(320, 240);
  size_t bytes = 0;
  bool idr = false;
  for (int i = 0; i < 5; ++i) {
    pic.paint(i);
    auto au = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(au) << au.error().message();
    bytes += au->size();
    idr = idr || has_nal_type(*au, kNalIdr);
  }
  EXPECT_EQ(enc->frames_fed, 5u);
  EXPECT_GT(bytes, 0u);
  EXPECT_TRUE(idr);
}

TEST_F(HardwareEncoder, AsynchronousTransformThatNeverAsksForInput) {
  mft->options.async = true;
  mft->options.never_ask_input = true;
  rt = std::make_unique<MfRuntime>(platform);  // the real 60 ms deadline
  auto enc = create();
  ASSERT_TRUE(enc);
  TestPicture pic(320, 240);
  auto au = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
  ASSERT_FALSE(au);
  EXPECT_EQ(au.error().message(), "Fake H.264 Encoder MFT: MFT did not ask for input within 60ms");
}

TEST_F(HardwareEncoder, ShortInputBufferIsAnError) {
  platform.buffer_cap = 1000;
  auto enc = create();
  ASSERT_TRUE(enc);
  TestPicture pic(320, 240);
  auto au = mf_encode_frame(*enc, pic.y, pic.u, pic.v);
  ASSERT_FALSE(au);
  EXPECT_EQ(au.error().message(), "Fake H.264 Encoder MFT: MF locked 1000 bytes for a 115200-byte frame");
}

TEST_F(HardwareEncoder, EnumerationAndStartUpFailures) {
  platform.encoders = {};
  EXPECT_EQ(mf_create_encoder(*rt, 640, 480, 1, 30).error().message(), "no hardware H.264 encoder registered");
  platform.encoders = {nullptr, mft};
  EXPECT_EQ(mf_create_encoder(*rt, 640, 480, 1, 30).error().message(), "enumerator returned a null activate");

  // Start-up fails once: remembered, never retried.
  FakeMfPlatform failing;
  failing.encoders = {mft};
  failing.startup_status = int32_t(0xC00D36B0);
  MfRuntime frt(failing);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(mf_create_encoder(frt, 640, 480, 1, 30).error().message(), "MFStartup failed: 0xC00D36B0");
  EXPECT_EQ(failing.startup_calls, 1);
}

TEST_F(HardwareEncoder, SingleThreadedApartmentMakesTheProbeNegative) {
  platform.co_status = kMfChangedMode;
  LogCapture log;
  EXPECT_FALSE(rt->probe_once());
  EXPECT_TRUE(log.contains(
      "Media Foundation: no hardware encoder (this thread is in a single-threaded apartment; Media Foundation needs "
      "the MTA) — OpenH264 will be used"));
  platform.co_status = kMfOk;
  EXPECT_FALSE(rt->probe_once());  // answered once for the process
}

TEST_F(HardwareEncoder, PositiveProbeIsLoggedOnce) {
  LogCapture log;
  EXPECT_TRUE(rt->probe_once());
  EXPECT_TRUE(rt->probe_once());
  EXPECT_EQ(log.count("Media Foundation: hardware H.264 encoder available ("), 1u);
}

TEST(SystemHardwareEncoder, LinuxHasNone) {
  auto enc = mf_create_encoder(mf_runtime(), 1280, 720, 4'000'000, 30);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "no hardware H.264 encoder registered");
}

// choose_encoder: which backend, when the probe runs, and the fallback line.
TEST_F(HardwareEncoder, ChooseEncoderFollowsTheSwitchAndTheProbe) {
  struct Case {
    const char* name;
    std::optional<const char*> hwenc;
    bool probe_answer;
    bool creation_fails;
    bool probed, hardware, warned;
  };
  const Case cases[] = {
      {"unset", std::nullopt, true, false, false, false, false},
      {"empty value", "", true, false, true, true, false},
      {"no hardware", "1", false, false, true, false, false},
      {"creation fails", "1", true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hwenc) {
      setenv("TQ_WIN_HWENC", *c.hwenc, 1);
    } else {
      unsetenv("TQ_WIN_HWENC");
    }
    platform.encoders = {mft};
    bool probed = false;
    EncoderEnv env{rt.get(), [&] {
                     probed = true;
                     return c.probe_answer;
                   }};
    if (c.creation_fails) platform.encoders = {};
    LogCapture log;
    auto enc = choose_encoder(env, 640, 480, 2'000'000, 30);
    ASSERT_TRUE(enc);
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(enc->is_hardware(), c.hardware);
    EXPECT_EQ(enc->width(), 640u);
    EXPECT_EQ(log.contains("WARN tq_agent::encoder: Media Foundation session failed (no hardware H.264 encoder "
                           "registered); falling back to OpenH264"),
              c.warned);
    TestPicture pic(640, 480);
    auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(au) << au.error().message();
    EXPECT_TRUE(has_nal_type(*au, kNalIdr));
  }
  unsetenv("TQ_WIN_HWENC");
}

}  // namespace
}  // namespace kelvo::agent
