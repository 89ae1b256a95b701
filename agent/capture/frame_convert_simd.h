#pragma once
// SIMD kernels of the BGRA → I420 conversion (SSE2 up to AVX-512, chosen at
// run time), bit-exact with the scalar formulas. Each handles the longest
// prefix it can and returns how many output samples it wrote; the caller
// finishes the rest in scalar code. Without SSE2 they do nothing and return 0.

#include <cstdint>

namespace kelvo::agent::simd {

// Instruction set levels; kAvx512 needs AVX-512 F, BW, VNNI and VBMI.
enum class Level : int { kNone = -1, kSse2, kSsse3, kAvx2, kAvx512 };

// The best level this CPU runs (kNone in a build without SSE2).
Level supported_level();

// Tests only: the kernels use no level above `cap` (kAvx512 to lift it).
void cap_level(Level cap);

// Y of `width` pixels of one row.
uint64_t luma_row(const uint8_t* src, uint8_t* dst, uint64_t width);

// U and V of the 2x2 blocks of two rows (half_width blocks).
uint64_t chroma_rows(const uint8_t* r0, const uint8_t* r1, uint8_t* u, uint8_t* v, uint64_t half_width);

// Y of two rows and U, V of their blocks in one pass over the source.
uint64_t row_pair(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                  uint64_t width);

// The exact 2:1 box filter for one output row pair: source rows s0..s3
// (4 rows), output Y rows y0, y1 and chroma rows u, v, `out_width` output
// samples per row.
uint64_t box2_rows(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* y0,
                   uint8_t* y1, uint8_t* u, uint8_t* v, uint64_t out_width);

}  // namespace kelvo::agent::simd
