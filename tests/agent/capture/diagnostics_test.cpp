#include "agent/capture/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/agent/capture/fake_mft.h"
#include "tests/agent/capture/log_capture.h"

namespace kelvo::agent {
namespace {

using test_support::FakeActivate;
using test_support::FakeMfPlatform;
using test_support::LogCapture;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct Lines {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(Selftest, PrintsFiveFramesOfTheChosenEncoder) {
  unsetenv("TQ_WIN_HWENC");
  Lines out;
  auto r = run_selftest_with(EncoderEnv{}, out.sink());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(out.lines.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // Annex-B start code first; two blanks before "first8".
    EXPECT_THAT(out.lines[i], MatchesRegex("frame " + std::to_string(i) +
                                           ": [1-9][0-9]* bytes  first8=\\[00, 00, 00, 01, [0-9a-f]{2}, [0-9a-f]{2}, "
                                           "[0-9a-f]{2}, [0-9a-f]{2}\\]"));
  }
}

TEST(Selftest, AFrameThatFailsEndsTheCommandWithEncode) {
  // The hardware path, with a transform that never asks for input.
  FakeMfPlatform platform;
  auto mft = std::make_shared<FakeActivate>();
  mft->options.async = true;
  mft->options.never_ask_input = true;
  platform.encoders = {mft};
  MfRuntime rt(platform);
  setenv("TQ_WIN_HWENC", "1", 1);
  Lines out;
  auto r = run_selftest_with(EncoderEnv{&rt, [] { return true; }}, out.sink());
  unsetenv("TQ_WIN_HWENC");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encode: Fake H.264 Encoder MFT: MFT did not ask for input within 60ms");
  EXPECT_TRUE(out.lines.empty());
}

TEST(MfProbe, ThisMachineHasNoHardwareEncoder) {
  Lines out;
  EXPECT_EQ(mf_probe_run(mf_runtime(), std::nullopt, out.sink()), 2);
  EXPECT_THAT(out.lines, ElementsAre("mfprobe pid " + std::to_string(getpid()),
                                     "ABSENT no hardware H.264 encoder registered"));
}

struct MfProbeFake : ::testing::Test {
  FakeMfPlatform platform;
  std::shared_ptr<FakeActivate> mft = std::make_shared<FakeActivate>();
  std::unique_ptr<MfRuntime> rt;
  Lines out;
  void SetUp() override {
    platform.encoders = {mft};
    // The software stand-in is slower than hardware, and CI machines are
    // busy: no frame deadline in these runs.
    rt = std::make_unique<MfRuntime>(platform, MfTimings{std::chrono::seconds(10)});
  }
  int run(std::optional<std::pair<uint32_t, uint32_t>> size) { return mf_probe_run(*rt, size, out.sink()); }
};

TEST_F(MfProbeFake, OddSizePassesAtTheEvenSize) {
  EXPECT_EQ(run(std::pair<uint32_t, uint32_t>{1921, 1081}), 0);
  ASSERT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(out.lines[1], "MFT Fake H.264 Encoder MFT");
  EXPECT_EQ(out.lines[2], "TRY 1921 1081");
  EXPECT_EQ(out.lines[3], "ASYNC false");
  EXPECT_THAT(out.lines[4], MatchesRegex("OK 1921 1081 30/30 frames, [0-9]+ bytes, [1-9][0-9]* IDR \\(largest [0-9]+ KB\\), "
                                         "[1-9][0-9]* SPS, 30 decoded, live-retune=true, p50=[0-9]+\\.[0-9]ms p95=[0-9]+\\.[0-9]ms"));
  EXPECT_EQ(mft->record->input_type.width, 1920u);
  EXPECT_EQ(mft->record->input_type.height, 1080u);
}

TEST_F(MfProbeFake, StopsAtTheFirstFailingDefaultSize) {
  mft->options.max_pixels = 1920 * 1080;
  EXPECT_EQ(run(std::nullopt), 0);
  ASSERT_EQ(out.lines.size(), 7u);
  EXPECT_EQ(out.lines[2], "TRY 1920 1080");
  EXPECT_THAT(out.lines[4], StartsWith("OK 1920 1080 "));
  EXPECT_EQ(out.lines[5], "TRY 2560 1440");
  EXPECT_EQ(out.lines[6], "NO 2560 1440 create: 0x80004005");
}

TEST_F(MfProbeFake, VerdictsOfAFailingEncoder) {
  struct Case {
    const char* name;
    std::function<void(test_support::FakeMftOptions&)> arrange;
    std::string no_line;
  };
  const Case cases[] = {
      {"keyframe refused", [](auto& o) { o.refuse = {"keyframe"}; },
       "NO 640 480 forced keyframe refused — a viewer that loses its decoder could never recover"},
      {"no bytes", [](auto& o) { o.no_output = true; }, "NO 640 480 only 0 of 30 frames produced any bytes"},
      {"no sps", [](auto& o) { o.strip_sps = true; },
       "NO 640 480 IDRs carry no in-band SPS — a late joiner could never decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mft->options = {};
    c.arrange(mft->options);
    out.lines.clear();
    EXPECT_EQ(run(std::pair<uint32_t, uint32_t>{640, 480}), 3);
    ASSERT_EQ(out.lines.size(), 5u);
    EXPECT_EQ(out.lines[3], "ASYNC false");
    EXPECT_EQ(out.lines[4], c.no_line);
  }
}

TEST(TierCap, LoggedOncePerProcess) {
  LogCapture log;
  warn_encoder_tier_cap_once(2073600, 2);
  warn_encoder_tier_cap_once(921600, 3);
  EXPECT_EQ(log.count("this machine's encoder caps out at"), 1u);
  EXPECT_TRUE(log.contains(
      "INFO tq_agent::webrtc_peer: this machine's encoder caps out at 2073600 pixels, below the 1440p tier the link "
      "would otherwise allow — the ceiling here is the ENCODER, not the network, and a faster link will not raise it"));
}

}  // namespace
}  // namespace kelvo::agent
