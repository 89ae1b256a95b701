#pragma once
// BGRA → I420 (BT.601 studio range, integer arithmetic), with a 16.16 box
// filter when the frame is shrunk to fit the pipeline's pixel budget.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvo::agent {

// The largest u64: no pixel budget.
inline constexpr uint64_t kNoPixelBudget = UINT64_MAX;

// Tightly packed planes: y is width × height, u and v (width/2) × (height/2).
struct I420Planes {
  std::vector<uint8_t> y, u, v;
  uint64_t width = 0;
  uint64_t height = 0;
};

// One source frame as the capture layer hands it over: 4 bytes per pixel in
// the order blue, green, red, alpha; rows at a constant stride.
struct BgraFrame {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Largest even size that fits the budget and keeps the aspect ratio; (a, b)
// unchanged when it already fits. Never below 2 × 2.
std::pair<uint64_t, uint64_t> budget_size(uint64_t a, uint64_t b, uint64_t budget);

// Source row stride: the byte length divided by the row count when the frame
// holds at least 4 × sw × sh bytes (padded rows), else 4 × sw.
size_t source_stride(const BgraFrame& frame, uint64_t sw, uint64_t sh);

// Owns the working planes of one capture run and the scratch space of the
// box filter, so converting a frame allocates nothing.
class FrameConverter {
 public:
  // Replaces the working planes with zero-filled planes of this size.
  void resize(uint64_t width, uint64_t height);

  // Converts the even sw × sh top-left part of the frame into the working
  // planes: sample for sample when the planes have that size, else with the
  // box filter. Pixels beyond the frame's bytes leave their samples unchanged.
  void convert(const BgraFrame& frame, uint64_t sw, uint64_t sh);

  const I420Planes& planes() const { return planes_; }
  // Swaps the working planes with planes of the same size (false, and
  // nothing swapped, for any other size): the converted picture leaves
  // without a copy and the next one is written over the planes given back.
  bool exchange_planes(I420Planes& other);

 private:
  void convert_same_size(const BgraFrame& frame, uint64_t sw, uint64_t sh, size_t stride);
  void convert_box(const BgraFrame& frame, uint64_t sw, uint64_t sh, size_t stride);

  I420Planes planes_;
  std::vector<uint32_t> box_x0_, box_x1_;
  std::vector<uint64_t> sums_;  // B, G, R, n per output sample of two rows
};

}  // namespace kelvo::agent
