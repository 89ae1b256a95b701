#include "agent/capture/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "agent/capture/nal.h"
#include "tests/agent/capture/test_pictures.h"

namespace kelvo::agent {
namespace {

using test_support::TestPicture;

// Runs choose_encoder with TQ_WIN_HWENC unset and no hardware runtime.
Result<VideoEncoder> software_encoder(uint64_t w, uint64_t h, uint32_t bitrate = 2'500'000, uint32_t fps = 30) {
  unsetenv("TQ_WIN_HWENC");
  return choose_encoder(EncoderEnv{}, w, h, bitrate, fps);
}

// Coded slices (IDR or not) behind the start codes of an access unit.
size_t count_slices(std::span<const uint8_t> bytes) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      uint8_t type = bytes[i + 3] & 0x1f;
      if (type == 1 || type == kNalIdr) ++n;
    }
  }
  return n;
}

using test_support::mean_abs_diff;

// The colour signalling of an H.264 sequence parameter set's VUI.
struct SpsColour {
  bool vui = false, signal_type = false, full_range = false, colour_description = false;
  unsigned video_format = 5, primaries = 2, transfer = 2, matrix = 2;  // the defaults: unspecified
};

// Reads Exp-Golomb and fixed-width fields from an RBSP (emulation
// prevention bytes already removed). Reading past the end gives zeros and
// sets `overrun`.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  unsigned bits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        overrun = true;
        v <<= 1;
        continue;
      }
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  unsigned ue() {
    int zeros = 0;
    while (bits(1) == 0 && !overrun && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
  int se() {
    unsigned k = ue();
    return (k & 1) ? int((k + 1) / 2) : -int(k / 2);
  }
  bool overrun = false;

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// The first SPS of an Annex-B access unit, parsed up to the VUI's colour
// description; nothing when there is none or it does not parse.
std::optional<SpsColour> sps_colour(std::span<const uint8_t> au) {
  size_t start = 0;
  for (size_t i = 0; i + 3 < au.size() && start == 0; ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == kNalSps) start = i + 4;
  }
  if (start == 0) return std::nullopt;
  std::vector<uint8_t> rbsp;
  int zeros = 0;
  for (size_t i = start; i < au.size(); ++i) {
    if (zeros >= 2 && au[i] == 1) break;  // the next start code
    if (zeros >= 2 && au[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(au[i]);
    zeros = au[i] == 0 ? zeros + 1 : 0;
  }
  BitReader r(std::move(rbsp));
  const unsigned profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    if (r.ue() == 3) r.bits(1);  // chroma_format_idc, separate_colour_plane
    r.ue();
    r.ue();
    r.bits(1);
    if (r.bits(1)) return std::nullopt;  // scaling matrices: not written by this encoder
  }
  r.ue();  // log2_max_frame_num
  if (unsigned poc = r.ue(); poc == 0) {
    r.ue();
  } else if (poc == 1) {
    r.bits(1);
    r.se();
    r.se();
    for (unsigned n = r.ue(), i = 0; i < n && !r.overrun; ++i) r.se();
  }
  r.ue();     // max_num_ref_frames
  r.bits(1);  // gaps_in_frame_num_allowed
  r.ue();     // width in macroblocks
  r.ue();     // height in map units
  if (!r.bits(1)) r.bits(1);  // frame_mbs_only, mb_adaptive_frame_field
  r.bits(1);                  // direct_8x8_inference
  if (r.bits(1)) {            // cropping
    for (int i = 0; i < 4; ++i) r.ue();
  }
  SpsColour c;
  c.vui = r.bits(1);
  if (c.vui) {
    if (r.bits(1) && r.bits(8) == 255) r.bits(32);  // aspect ratio
    if (r.bits(1)) r.bits(1);                       // overscan
    c.signal_type = r.bits(1);
    if (c.signal_type) {
      c.video_format = r.bits(3);
      c.full_range = r.bits(1);
      c.colour_description = r.bits(1);
      if (c.colour_description) {
        c.primaries = r.bits(8);
        c.transfer = r.bits(8);
        c.matrix = r.bits(8);
      }
    }
  }
  if (r.overrun) return std::nullopt;
  return c;
}

TEST(OpenH264, RoundTripReturnsThePictureAndKeyframesAreIdr) {
  auto enc = software_encoder(320, 240);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_FALSE(enc->is_hardware());
  auto dec = OpenH264Decoder::create();
  ASSERT_TRUE(dec);
  TestPicture pic(320, 240);
  int decoded = 0;
  for (int i = 0; i < 12; ++i) {
    pic.paint(i);
    if (i == 8) {
      ASSERT_TRUE(enc->force_keyframe());
    }
    auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(au) << au.error().message();
    ASSERT_FALSE(au->empty()) << i;
    // The first access unit and the forced one are IDR with in-band SPS.
    bool idr = has_nal_type(*au, kNalIdr);
    EXPECT_EQ(idr, i == 0 || i == 8) << i;
    if (idr) {
      EXPECT_TRUE(has_nal_type(*au, kNalSps)) << i;
    }
    auto out = (*dec)->decode(*au);
    ASSERT_TRUE(out) << out.error().message();
    if (!*out) continue;
    ++decoded;
    ASSERT_EQ((*out)->width, 320);
    ASSERT_EQ((*out)->height, 240);
    EXPECT_LT(mean_abs_diff((*out)->y, pic.y), 4.0) << i;
    EXPECT_LT(mean_abs_diff((*out)->u, pic.u), 4.0) << i;
  }
  EXPECT_EQ(decoded, 12);
}

TEST(OpenH264, LargestPicturesAndTheResolutionLimit) {
  struct Case {
    uint64_t w, h;
    bool ok;
  };
  for (const Case& c : {Case{3840, 2160, true}, Case{2160, 3840, true}, Case{3842, 2160, false},
                        Case{2160, 3842, false}, Case{3000, 2162, false}}) {
    auto enc = software_encoder(c.w, c.h);
    ASSERT_TRUE(enc);  // the limit shows on encoding, not on building
    TestPicture pic(c.w, c.h);
    for (int attempt = 0; attempt < (c.ok ? 1 : 2); ++attempt) {
      auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
      if (c.ok) {
        ASSERT_TRUE(au) << c.w << "x" << c.h << ": " << au.error().message();
        EXPECT_TRUE(has_nal_type(*au, kNalIdr));
      } else {
        ASSERT_FALSE(au) << c.w << "x" << c.h;
        EXPECT_EQ(au.error().message(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
      }
    }
  }
}

// The capture converts with BT.601 studio-range arithmetic; every keyframe's
// SPS says so (SMPTE 170M primaries, transfer and matrix, limited range),
// at every size, so no decoder has to guess.
TEST(OpenH264, SequenceParametersSayBt601StudioRange) {
  for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1280, 720}, {1920, 1080}, {320, 240}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    auto enc = software_encoder(w, h);
    ASSERT_TRUE(enc);
    TestPicture pic(w, h);
    int keyframes = 0;
    for (int i = 0; i < 3; ++i) {
      pic.paint(i);
      if (i == 2) {
        ASSERT_TRUE(enc->force_keyframe());
      }
      auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
      ASSERT_TRUE(au) << au.error().message();
      if (!has_nal_type(*au, kNalSps)) continue;
      ++keyframes;
      auto sps = sps_colour(*au);
      ASSERT_TRUE(sps) << "frame " << i << ": the SPS does not parse";
      EXPECT_TRUE(sps->vui);
      EXPECT_TRUE(sps->signal_type);
      EXPECT_FALSE(sps->full_range);
      EXPECT_TRUE(sps->colour_description);
      EXPECT_EQ(sps->primaries, 6u);
      EXPECT_EQ(sps->transfer, 6u);
      EXPECT_EQ(sps->matrix, 6u);
    }
    EXPECT_EQ(keyframes, 2);
  }
}

TEST(OpenH264, PlanesOfTheWrongSizeAreRefused) {
  auto enc = software_encoder(64, 64);
  ASSERT_TRUE(enc);
  TestPicture pic(64, 64);
  pic.y.pop_back();
  auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
  ASSERT_FALSE(au);
  EXPECT_NE(au.error().message().find("do not make a 64x64 picture"), std::string::npos);
}

TEST(OpenH264, FrameSkippedByRateControlIsEmptyNotAnError) {
  // Noise at a starved bitrate: rate control has to drop frames.
  auto enc = software_encoder(640, 480, 20'000, 30);
  ASSERT_TRUE(enc);
  TestPicture pic(640, 480);
  std::mt19937 rng(7);
  int empty = 0;
  for (int i = 0; i < 30; ++i) {
    for (auto& s : pic.y) s = uint8_t(rng());
    auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(au) << au.error().message();
    if (au->empty()) ++empty;
  }
  EXPECT_GT(empty, 0);
}

// A keyframe asked for right after another one, at a bitrate far below what
// the picture needs, still comes out on the very next frame: rate control's
// frame skipping (which stays on, and drops the ordinary frames that follow)
// must not swallow it, or a viewer that just joined waits for the next one.
TEST(OpenH264, RequestedKeyframeIsNeverSkippedByRateControl) {
  struct Case {
    uint64_t w, h;
    uint32_t bitrate;
    int frames_between;   // ordinary frames between the two keyframes
    uint32_t retune_to;   // 0 = none; else a live rate change just before the request
  };
  const Case cases[] = {
      {1280, 720, 150'000, 0, 0},   {1280, 720, 150'000, 1, 0},         {1280, 720, 150'000, 5, 0},
      {1280, 720, 1'200'000, 0, 0}, {1280, 720, 1'200'000, 2, 600'000}, {1920, 1080, 1'200'000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.bitrate << ", " << c.frames_between
                                    << " frames between, retune to " << c.retune_to);
    auto enc = software_encoder(c.w, c.h, c.bitrate, 30);
    ASSERT_TRUE(enc);
    auto dec = OpenH264Decoder::create();
    ASSERT_TRUE(dec);
    TestPicture pic(c.w, c.h);
    std::mt19937 rng(11);
    // A busy screen: every frame changes one byte in seven of the picture.
    auto next_picture = [&](int frame) {
      pic.paint(frame);
      for (size_t k = rng() % 7; k < pic.y.size(); k += 7) pic.y[k] = uint8_t(rng());
    };
    int frame = 0;
    next_picture(frame++);
    auto first = encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(has_nal_type(*first, kNalIdr));
    ASSERT_TRUE((*dec)->decode(*first));
    for (int i = 0; i < c.frames_between; ++i) {
      next_picture(frame++);
      auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
      ASSERT_TRUE(au) << au.error().message();
      if (!au->empty()) {
        ASSERT_TRUE((*dec)->decode(*au));
      }
    }
    if (c.retune_to != 0) {
      ASSERT_TRUE(enc->retune(c.retune_to, 30));
    }

    ASSERT_TRUE(enc->force_keyframe());
    next_picture(frame++);
    auto forced = encode_frame(*enc, pic.y, pic.u, pic.v);
    ASSERT_TRUE(forced) << forced.error().message();
    ASSERT_FALSE(forced->empty()) << "the requested keyframe was skipped";
    EXPECT_TRUE(has_nal_type(*forced, kNalIdr));
    EXPECT_TRUE(has_nal_type(*forced, kNalSps));
    // A viewer starting here decodes it on its own.
    auto fresh = OpenH264Decoder::create();
    ASSERT_TRUE(fresh);
    auto pic_out = (*fresh)->decode(*forced);
    ASSERT_TRUE(pic_out) << pic_out.error().message();
    EXPECT_TRUE(*pic_out);

    // Skipping is still on for ordinary frames: the busy pictures after two
    // keyframes at this rate cannot all be sent.
    int skipped = 0;
    for (int i = 0; i < 4; ++i) {
      next_picture(frame++);
      auto au = encode_frame(*enc, pic.y, pic.u, pic.v);
      ASSERT_TRUE(au) << au.error().message();
      if (au->empty()) ++skipped;
      EXPECT_FALSE(has_nal_type(*au, kNalIdr));
    }
    EXPECT_GT(skipped, 0);
  }
}

// Rate targets change on the running encoder without a keyframe and the
// stream stays decodable across the change; a new picture size starts over
// with one.
TEST(OpenH264, RateChangeKeepsTheStreamAndSizeChangeStartsWithAKeyframe) {
  auto enc = OpenH264Encoder::create(OpenH264Config{2'500'000, 30});
  ASSERT_TRUE(enc);
  auto dec = OpenH264Decoder::create();
  ASSERT_TRUE(dec);
  struct Step {
    uint64_t w, h;
    uint32_t bitrate;
    float fps;
    bool idr;
  };
  const Step steps[] = {{640, 480, 2'500'000, 30, true},   {640, 480, 2'500'000, 30, false},
                        {640, 480, 600'000, 30, false},    {640, 480, 600'000, 15, false},
                        {640, 480, 5'000'000, 30, false},  {320, 240, 5'000'000, 30, true},
                        {320, 240, 5'000'000, 30, false}};
  int frame = 0;
  for (const Step& s : steps) {
    ASSERT_TRUE((*enc)->retune(s.bitrate, s.fps));
    TestPicture pic(s.w, s.h);
    for (int i = 0; i < 3; ++i, ++frame) {
      pic.paint(frame);
      auto au = (*enc)->encode(pic.y, pic.u, pic.v, s.w, s.h);
      ASSERT_TRUE(au) << au.error().message();
      if (au->empty() && !(s.idr && i == 0)) continue;  // skipped by rate control
      ASSERT_FALSE(au->empty()) << frame;
      EXPECT_EQ(has_nal_type(*au, kNalIdr), s.idr && i == 0) << s.w << "x" << s.h << " at " << s.bitrate << ", frame "
                                                              << frame;
      auto out = (*dec)->decode(*au);
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_TRUE(*out) << frame;
      EXPECT_EQ(uint64_t((*out)->width), s.w);
      EXPECT_LT(mean_abs_diff((*out)->y, pic.y), 4.0) << frame;
    }
  }
}

// A busy 1080p picture in each slice layout: the slices make one access unit
// that decodes whole. By default it is one slice per thread, two at this size.
TEST(OpenH264, BusyFullHdPictureEncodesAsOneAccessUnitInEveryLayout) {
  const bool cores = std::thread::hardware_concurrency() > 1;
  struct Case {
    const char* name;
    OpenH264Config config;
    size_t min_slices, max_slices;
  };
  const size_t two = cores ? 2 : 1;
  for (const Case& c : {Case{"default", {8'000'000, 30}, two, two},
                        Case{"single", {8'000'000, 30, SliceLayout::Single}, 1, 1},
                        Case{"per-thread", {8'000'000, 30, SliceLayout::PerThread}, two, two},
                        Case{"auto", {8'000'000, 30, SliceLayout::Automatic}, 1, 64}}) {
    SCOPED_TRACE(c.name);
    auto enc = OpenH264Encoder::create(c.config);
    ASSERT_TRUE(enc);
    auto dec = OpenH264Decoder::create();
    ASSERT_TRUE(dec);
    TestPicture pic(1920, 1080);
    std::mt19937 rng(3);
    for (int i = 0; i < 3; ++i) {
      pic.paint(i);
      for (size_t k = 0; k < pic.y.size(); k += 7) pic.y[k] = uint8_t(rng());
      auto au = (*enc)->encode(pic.y, pic.u, pic.v, 1920, 1080);
      ASSERT_TRUE(au) << au.error().message();
      if (au->empty()) continue;
      if (i == 0) {
        EXPECT_GE(count_slices(*au), c.min_slices);
        EXPECT_LE(count_slices(*au), c.max_slices);
      }
      auto out = (*dec)->decode(*au);
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_TRUE(*out) << i;
      EXPECT_EQ((*out)->height, 1080);
      EXPECT_LT(mean_abs_diff((*out)->y, pic.y), 8.0) << i;
    }
  }
}

TEST(NalScan, FindsTypesBehindBothStartCodes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t type;
    bool found;
  };
  for (const Case& c : {Case{{0, 0, 0, 1, 0x67, 0, 0, 1, 0x65}, kNalIdr, true},
                        Case{{0, 0, 1, 0x67}, kNalSps, true},
                        Case{{0, 0, 1, 0x41, 0x65}, kNalIdr, false},  // 0x65 is payload, not behind a start code
                        Case{{0, 0, 1}, kNalSps, false}, Case{{}, kNalIdr, false}}) {
    EXPECT_EQ(has_nal_type(c.bytes, c.type), c.found);
  }
}

}  // namespace
}  // namespace kelvo::agent
