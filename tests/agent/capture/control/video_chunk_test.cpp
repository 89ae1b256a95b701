#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "agent/capture/video_chunk.h"

namespace kelvo::agent {
namespace {

std::vector<uint8_t> frame_of(size_t n) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(i * 7 + i / 251);
  return f;
}

TEST(VideoChunk, SplitsAtSixteenThousandBytesWithHeaders) {
  struct Case {
    size_t length;
    bool keyframe;
    std::vector<size_t> data_sizes;
    std::vector<uint8_t> flags;
  };
  for (const Case& c : std::vector<Case>{
           {0, false, {0}, {0x82}},
           {1, true, {1}, {0x83}},
           {16'000, false, {16'000}, {0x82}},
           {16'000, true, {16'000}, {0x83}},
           {16'001, false, {16'000, 1}, {0x80, 0x82}},
           {16'001, true, {16'000, 1}, {0x81, 0x83}},
           {48'000, false, {16'000, 16'000, 16'000}, {0x80, 0x80, 0x82}},
       }) {
    SCOPED_TRACE(c.length);
    auto frame = frame_of(c.length);
    EXPECT_EQ(video_chunk_count(c.length), c.data_sizes.size());
    auto chunks = chunk_video_frame(frame, c.keyframe, 0x1234);
    ASSERT_EQ(chunks.size(), c.data_sizes.size());
    size_t offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& m = chunks[i];
      ASSERT_EQ(m.size(), 5 + c.data_sizes[i]);
      EXPECT_LE(m.size(), kVideoChunkMaxBytes);
      EXPECT_EQ(m[0], c.flags[i]);
      EXPECT_EQ(m[1], 0x12);
      EXPECT_EQ(m[2], 0x34);
      EXPECT_EQ(m[3], uint8_t(i >> 8));
      EXPECT_EQ(m[4], uint8_t(i));
      EXPECT_TRUE(std::equal(m.begin() + 5, m.end(), frame.begin() + offset));
      offset += c.data_sizes[i];
    }
  }
}

TEST(VideoChunk, FrameNumberAndIndexAreBigEndian) {
  auto frame = frame_of(16'000 * 300);
  auto chunk = build_video_chunk(frame, false, 1, 258);
  EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 5), (std::vector<uint8_t>{0x80, 0x00, 0x01, 0x01, 0x02}));
  auto last = build_video_chunk(frame_of(3), true, 65'535, 0);
  auto v = parse_video_chunk(last);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->frame_number, 65'535);
  EXPECT_TRUE(v->keyframe);
  EXPECT_TRUE(v->last);
}

TEST(VideoChunk, ParseRejectsMalformedMessages) {
  std::vector<uint8_t> too_long(kVideoChunkMaxBytes + 1, 0);
  too_long[0] = 0x82;
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {},
           {0x82, 0, 1, 0},           // short header
           {0x02, 0, 1, 0, 0},        // no marker bit
           {0x86, 0, 1, 0, 0},        // unknown flag bit
           too_long,
       }) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(parse_video_chunk(bad).ok());
  }
}

TEST(VideoChunkReassembler, RoundTripsFramesInAnyOrder) {
  std::mt19937 rng(7);
  VideoChunkReassembler r;
  for (size_t length : {size_t(0), size_t(5), size_t(16'000), size_t(16'001), size_t(100'123)}) {
    SCOPED_TRACE(length);
    auto frame = frame_of(length);
    auto chunks = chunk_video_frame(frame, length == 5, uint16_t(length));
    std::shuffle(chunks.begin(), chunks.end(), rng);
    std::optional<ReassembledFrame> done;
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto got = r.add(chunks[i]);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->has_value(), i + 1 == chunks.size());
      if (*got) done = std::move(**got);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data, frame);
    EXPECT_EQ(done->frame_number, uint16_t(length));
    EXPECT_EQ(done->keyframe, length == 5);
  }
}

TEST(VideoChunkReassembler, LostChunksDropTheFrameOnceOthersPileUp) {
  VideoChunkReassembler r(2);
  auto big = frame_of(40'000);
  for (uint16_t n = 1; n <= 3; ++n) {
    auto chunks = chunk_video_frame(big, false, n);
    ASSERT_TRUE(r.add(chunks[0]).ok());  // the rest is lost
  }
  EXPECT_EQ(r.pending(), 2u);
  EXPECT_EQ(r.dropped_frames(), 1u);
  // A later complete frame still comes through.
  auto got = r.add(chunk_video_frame(frame_of(10), true, 4)[0]);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->data, frame_of(10));
}

TEST(VideoChunkReassembler, RejectsChunksThatContradictTheirFrame) {
  auto frame = frame_of(40'000);
  auto key = chunk_video_frame(frame, true, 9);
  auto delta = chunk_video_frame(frame, false, 9);
  {
    VideoChunkReassembler r;
    ASSERT_TRUE(r.add(key[0]).ok());
    EXPECT_FALSE(r.add(delta[1]).ok());
  }
  {
    // A short chunk that is not the last.
    VideoChunkReassembler r;
    auto short_middle = key[0];
    short_middle.resize(100);
    EXPECT_FALSE(r.add(short_middle).ok());
  }
  {
    // A chunk past the frame's last one.
    VideoChunkReassembler r;
    ASSERT_TRUE(r.add(key[2]).ok());
    auto beyond = build_video_chunk(frame_of(16'000 * 4), true, 9, 3);
    EXPECT_FALSE(r.add(beyond).ok());
  }
}

}  // namespace
}  // namespace kelvo::agent
