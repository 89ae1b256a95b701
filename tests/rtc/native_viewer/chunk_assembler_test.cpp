// The viewer's reassembly of "video" channel chunks: the channel test above
// trusts it to hand the decoder whole frames in order, so its ordering,
// give-up and keyframe rules are pinned here.
#include <gtest/gtest.h>

#include "tests/support/native_viewer/chunk_assembler.h"

namespace kelvo::viewer {
namespace {

struct Chunk {
  uint16_t frame;
  uint16_t index;
  bool last;
  bool key;
  size_t size;  // data bytes
};

std::vector<uint8_t> message(const Chunk& c) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(0x80 | (c.last ? 2 : 0) | (c.key ? 1 : 0)),
                            static_cast<uint8_t>(c.frame >> 8), static_cast<uint8_t>(c.frame),
                            static_cast<uint8_t>(c.index >> 8), static_cast<uint8_t>(c.index)};
  m.resize(m.size() + c.size, static_cast<uint8_t>(c.frame + c.index));
  return m;
}

// The frame numbers delivered after feeding every chunk.
std::vector<uint16_t> feed(ChunkAssembler& a, const std::vector<Chunk>& chunks) {
  std::vector<uint16_t> out;
  for (const Chunk& c : chunks) {
    std::vector<ChunkAssembler::Frame> ready;
    auto err = a.add(message(c), ready);
    EXPECT_FALSE(err) << *err;
    for (const auto& f : ready) out.push_back(f.number);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<Chunk> chunks;
  std::vector<uint16_t> delivered;
};

TEST(ChunkAssembler, DeliversWholeFramesInOrder) {
  constexpr size_t F = ChunkAssembler::kMaxDataBytes;
  const std::vector<Case> cases = {
      {"in order", {{1, 0, true, true, 10}, {2, 0, true, false, 10}, {3, 0, true, false, 10}}, {1, 2, 3}},
      {"chunks reversed", {{1, 1, true, true, 5}, {1, 0, false, true, F}, {2, 0, true, false, 0}}, {1, 2}},
      {"frame completing early waits for its predecessor",
       {{1, 0, true, true, 1}, {2, 0, false, false, F}, {3, 0, true, false, 1}, {2, 1, true, false, 1}},
       {1, 2, 3}},
      {"deltas before the first keyframe are dropped",
       {{7, 0, true, false, 1}, {8, 0, true, true, 1}, {9, 0, true, false, 1}},
       {8, 9}},
      {"wraps at 65535", {{65535, 0, true, true, 1}, {0, 0, true, false, 1}, {1, 0, true, false, 1}}, {65535, 0, 1}},
      {"a stale chunk is ignored", {{1, 0, true, true, 1}, {1, 0, true, true, 1}, {2, 0, true, false, 1}}, {1, 2}},
  };
  for (const Case& c : cases) {
    ChunkAssembler a;
    EXPECT_EQ(feed(a, c.chunks), c.delivered) << c.name;
  }
}

TEST(ChunkAssembler, GivesUpALostFrameAndWaitsForAKeyframe) {
  ChunkAssembler a(4);
  std::vector<Chunk> chunks = {{1, 0, true, true, 1}, {2, 1, true, false, 1}};  // frame 2 misses chunk 0
  for (uint16_t f = 3; f <= 7; ++f) chunks.push_back({f, 0, true, false, 1});  // deltas that need frame 2
  chunks.push_back({8, 0, true, true, 1});
  chunks.push_back({9, 0, true, false, 1});
  EXPECT_EQ(feed(a, chunks), (std::vector<uint16_t>{1, 8, 9}));
  EXPECT_GE(a.given_up(), 6u);
  // Chunk 0 of frame 2 arriving now changes nothing.
  std::vector<ChunkAssembler::Frame> ready;
  EXPECT_FALSE(a.add(message({2, 0, false, false, ChunkAssembler::kMaxDataBytes}), ready));
  EXPECT_TRUE(ready.empty());
}

TEST(ChunkAssembler, ReassemblesTheBytesOfEachChunk) {
  ChunkAssembler a;
  std::vector<ChunkAssembler::Frame> ready;
  ASSERT_FALSE(a.add(message({5, 1, true, true, 3}), ready));
  ASSERT_FALSE(a.add(message({5, 0, false, true, ChunkAssembler::kMaxDataBytes}), ready));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].keyframe);
  ASSERT_EQ(ready[0].data.size(), ChunkAssembler::kMaxDataBytes + 3);
  EXPECT_EQ(ready[0].data.front(), 5);  // chunk 0's filler
  EXPECT_EQ(ready[0].data.back(), 6);   // chunk 1's filler
}

TEST(ChunkAssembler, RefusesMalformedChunks) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"shorter than the header", {0x83, 0, 1, 0}},
      {"no marker bit", {0x03, 0, 1, 0, 0}},
      {"unknown flag bit", {0x87, 0, 1, 0, 0}},
      {"short chunk before the last", message({1, 0, false, false, 100})},
      {"more than 16,000 bytes", message({1, 0, true, false, ChunkAssembler::kMaxDataBytes + 1})},
  };
  for (const auto& [name, m] : bad) {
    ChunkAssembler a;
    std::vector<ChunkAssembler::Frame> ready;
    EXPECT_TRUE(a.add(m, ready)) << name;
    EXPECT_TRUE(ready.empty()) << name;
  }
  // Chunks of one frame that contradict each other.
  ChunkAssembler a;
  std::vector<ChunkAssembler::Frame> ready;
  ASSERT_FALSE(a.add(message({1, 2, true, true, 1}), ready));
  EXPECT_TRUE(a.add(message({1, 3, true, true, 1}), ready)) << "two last chunks";
  ASSERT_FALSE(a.add(message({4, 0, false, true, ChunkAssembler::kMaxDataBytes}), ready));
  EXPECT_TRUE(a.add(message({4, 1, true, false, 1}), ready)) << "keyframe flag differs";
  EXPECT_TRUE(ready.empty());
}

}  // namespace
}  // namespace kelvo::viewer
