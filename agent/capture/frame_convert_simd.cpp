#include "agent/capture/frame_convert_simd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <atomic>
#endif

namespace kelvo::agent::simd {

// The fixed-count loops over vectors carry `#pragma GCC unroll`: at -O2 GCC
// leaves them rolled and keeps their arrays of vectors on the stack.

#if defined(__SSE2__)
namespace {

// [a0+a1, a2+a3, b0+b1, b2+b3] of two vectors of four 32-bit lanes.
inline __m128i pair_sums(__m128i a, __m128i b) {
  __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// Coefficients per B, G, R, A lane (16-bit).
const __m128i kLuma = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
const __m128i kU = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
const __m128i kV = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);

// Y of two pixels' 16-bit B, G, R, A values, for each of a and b.
inline __m128i luma4(__m128i a, __m128i b) {
  __m128i s = pair_sums(_mm_madd_epi16(a, kLuma), _mm_madd_epi16(b, kLuma));
  return _mm_add_epi32(_mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8), _mm_set1_epi32(16));
}

// U (or V) of four blocks: a and b each hold two blocks' mean B, G, R, A.
inline __m128i chroma4(__m128i a, __m128i b, __m128i coef) {
  __m128i s = pair_sums(_mm_madd_epi16(a, coef), _mm_madd_epi16(b, coef));
  return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8), _mm_set1_epi32(128));
}

inline __m128i pack8(__m128i a, __m128i b) { return _mm_packs_epi32(a, b); }

// Sums of horizontally adjacent pixels: lo and hi hold two pixels each
// (16-bit lanes); the result holds [lo0+lo1, hi0+hi1].
inline __m128i hsum_pairs(__m128i lo, __m128i hi) {
  return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
}

}  // namespace

uint64_t luma_row(const uint8_t* src, uint8_t* dst, uint64_t width) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i y32[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x + 16 * k));
      y32[k] = luma4(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi8(px, zero));
    }
    __m128i out = _mm_packus_epi16(pack8(y32[0], y32[1]), pack8(y32[2], y32[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), out);
  }
  return x;
}

uint64_t chroma_rows(const uint8_t* r0, const uint8_t* r1, uint8_t* u, uint8_t* v, uint64_t half_width) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t cx = 0;
  for (; cx + 8 <= half_width; cx += 8) {
    __m128i blocks[4];  // two blocks' means each
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8 * cx + 16 * k));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 8 * cx + 16 * k));
      __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      blocks[k] = _mm_srli_epi16(hsum_pairs(lo, hi), 2);
    }
    __m128i uu = _mm_packus_epi16(pack8(chroma4(blocks[0], blocks[1], kU), chroma4(blocks[2], blocks[3], kU)), zero);
    __m128i vv = _mm_packus_epi16(pack8(chroma4(blocks[0], blocks[1], kV), chroma4(blocks[2], blocks[3], kV)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + cx), uu);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + cx), vv);
  }
  return cx;
}

namespace {

// SSSE3: byte-by-byte multiply-adds. The coefficients split so no 16-bit
// intermediate saturates: 129 G = 64 G + 65 G; the sums are then added as
// unsigned 16-bit values (at most 56,228) and stay exact.
#define KELVO_SSSE3 __attribute__((target("ssse3")))

KELVO_SSSE3 inline __m128i luma16_ssse3(const __m128i* p) {
  const __m128i c1 = _mm_setr_epi8(25, 64, 66, 0, 25, 64, 66, 0, 25, 64, 66, 0, 25, 64, 66, 0);
  const __m128i c2 = _mm_setr_epi8(0, 65, 0, 0, 0, 65, 0, 0, 0, 65, 0, 0, 0, 65, 0, 0);
  // The + 16 rides in the rounding constant: at most 56,100 + 4,224 < 65,536.
  const __m128i round = _mm_set1_epi16(int16_t(128 + 16 * 256));
  __m128i m[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) m[k] = _mm_add_epi16(_mm_maddubs_epi16(p[k], c1), _mm_maddubs_epi16(p[k], c2));
  __m128i lo = _mm_hadd_epi16(m[0], m[1]), hi = _mm_hadd_epi16(m[2], m[3]);
  lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 8);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 8);
  return _mm_packus_epi16(lo, hi);
}

// Eight chroma samples from eight block means (bytes B, G, R, A each).
KELVO_SSSE3 inline __m128i chroma8_ssse3(__m128i means_lo, __m128i means_hi, __m128i coef) {
  // (s + 128) >> 8 (arithmetic) + 128 as one logical shift: s + 128 + 32,768
  // lies in 4,336..61,456.
  const __m128i round = _mm_set1_epi16(int16_t(128 + 128 * 256));
  __m128i s = _mm_hadd_epi16(_mm_maddubs_epi16(means_lo, coef), _mm_maddubs_epi16(means_hi, coef));
  s = _mm_srli_epi16(_mm_add_epi16(s, round), 8);
  return _mm_packus_epi16(s, _mm_setzero_si128());
}

KELVO_SSSE3 uint64_t row_pair_ssse3(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                                    uint8_t* v, uint64_t width) {
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i cu = _mm_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i cv = _mm_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  uint64_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i a[4], b[4], blocks[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 4 * x + 16 * k));
      b[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 4 * x + 16 * k));
      __m128i sa = _mm_maddubs_epi16(_mm_shuffle_epi8(a[k], pairs), ones);
      __m128i sb = _mm_maddubs_epi16(_mm_shuffle_epi8(b[k], pairs), ones);
      blocks[k] = _mm_srli_epi16(_mm_add_epi16(sa, sb), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16_ssse3(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16_ssse3(b));
    // Block means as bytes: four blocks per register.
    __m128i m01 = _mm_packus_epi16(blocks[0], blocks[1]), m23 = _mm_packus_epi16(blocks[2], blocks[3]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), chroma8_ssse3(m01, m23, cu));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), chroma8_ssse3(m01, m23, cv));
  }
  return x;
}

// AVX2: the SSSE3 kernel on 32 pixels per row; in-lane packing puts the
// results out of order, the final permutes put them back.
#define KELVO_AVX2 __attribute__((target("avx2")))

KELVO_AVX2 inline __m256i luma32_avx2(const __m256i* p) {
  const __m256i c1 = _mm256_set1_epi32(int(0x00420019u | (64u << 8)));  // bytes 25, 64, 66, 0
  const __m256i c2 = _mm256_set1_epi32(int(65u << 8));                   // bytes 0, 65, 0, 0
  // The + 16 rides in the rounding constant: at most 56,100 + 4,224 < 65,536.
  const __m256i round = _mm256_set1_epi16(int16_t(128 + 16 * 256));
  __m256i m[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    m[k] = _mm256_add_epi16(_mm256_maddubs_epi16(p[k], c1), _mm256_maddubs_epi16(p[k], c2));
  __m256i lo = _mm256_hadd_epi16(m[0], m[1]), hi = _mm256_hadd_epi16(m[2], m[3]);
  lo = _mm256_srli_epi16(_mm256_add_epi16(lo, round), 8);
  hi = _mm256_srli_epi16(_mm256_add_epi16(hi, round), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Sixteen chroma samples from the block means of P01 and P23 (bytes).
KELVO_AVX2 inline __m128i chroma16_avx2(__m256i p01, __m256i p23, __m256i coef) {
  // (s + 128) >> 8 (arithmetic) + 128 as one logical shift: s + 128 + 32,768
  // lies in 4,336..61,456.
  const __m256i round = _mm256_set1_epi16(int16_t(128 + 128 * 256));
  __m256i s = _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, coef), _mm256_maddubs_epi16(p23, coef));
  s = _mm256_srli_epi16(_mm256_add_epi16(s, round), 8);
  __m256i b = _mm256_packus_epi16(s, _mm256_setzero_si256());
  return _mm_unpacklo_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

KELVO_AVX2 uint64_t row_pair_avx2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                                  uint8_t* v, uint64_t width) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i cu = _mm256_set1_epi32(int(uint32_t(112) | (uint32_t(uint8_t(-74)) << 8) | (uint32_t(uint8_t(-38)) << 16)));
  const __m256i cv = _mm256_set1_epi32(int(uint32_t(uint8_t(-18)) | (uint32_t(uint8_t(-94)) << 8) | (112u << 16)));
  uint64_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i a[4], b[4], blocks[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * x + 32 * k));
      b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * x + 32 * k));
      // Neighbouring pixels' channels side by side, then summed in pairs.
      __m256i sa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a[k], pairs), ones);
      __m256i sb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b[k], pairs), ones);
      blocks[k] = _mm256_srli_epi16(_mm256_add_epi16(sa, sb), 2);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32_avx2(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32_avx2(b));
    __m256i p01 = _mm256_packus_epi16(blocks[0], blocks[1]), p23 = _mm256_packus_epi16(blocks[2], blocks[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), chroma16_avx2(p01, p23, cu));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), chroma16_avx2(p01, p23, cv));
  }
  return x;
}

// AVX-512 (BW, VNNI, VBMI): 64 pixels per row. vpdpbusd sums the four byte
// products of a pixel (or a block's means) into its own 32-bit lane, so no
// horizontal adds are needed. The rounding constant carries the offset too:
// Y = (s + 128 + 16 * 256) >> 8 and U, V = (s + 128 + 128 * 256) >> 8 are
// exact (floor division) and stay within 0..65535, so the result is byte 1 of
// the lane. 129 G does not fit a signed byte: 127 G + 2 G.
#define KELVO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni,avx512vbmi")))

KELVO_AVX512 inline __m512i byte_coef(int b, int g, int r) {
  return _mm512_set1_epi32(int(uint32_t(uint8_t(b)) | (uint32_t(uint8_t(g)) << 8) | (uint32_t(uint8_t(r)) << 16)));
}

// vpermt2b indices that take byte 1 of each 32-bit lane of two vectors: 32
// results, the first vector's 16 lanes then the second's, in both 256-bit
// halves of the result. In packed order the lanes are taken in the order
// vpackuswb leaves block means in: in 128-bit lane j, blocks 2j, 2j + 1 of
// the first packed vector, then 8 + 2j, 9 + 2j of the second.
struct PickIndex {
  alignas(64) uint8_t plain[64], packed[64];
  constexpr PickIndex() : plain(), packed() {
    for (int n = 0; n < 64; ++n) {
      int m = n & 15, from_b = (n >> 4) & 1, lane = (m & 7) >> 1, half = m >> 3, e = m & 1;
      plain[n] = uint8_t(64 * from_b + 4 * m + 1);
      packed[n] = uint8_t(64 * from_b + 4 * (4 * lane + 2 * half + e) + 1);
    }
  }
};
constexpr PickIndex kPick;

// The 32 results land in both 256-bit halves. (Only whole-register
// intrinsics here: GCC 12's casts and inserts to and from 256 bits warn.)
KELVO_AVX512 inline __m512i pick_results(__m512i a, __m512i b, const uint8_t* index) {
  return _mm512_permutex2var_epi8(a, _mm512_load_si512(index), b);
}

// The low half, as a plain 256-bit store.
KELVO_AVX512 inline void store32(uint8_t* dst, __m512i results) { __builtin_memcpy(dst, &results, 32); }

// Results 0..31 from lo, 32..63 from hi.
KELVO_AVX512 inline void store64(uint8_t* dst, __m512i lo, __m512i hi) {
  _mm512_storeu_si512(dst, _mm512_mask_blend_epi8(0xFFFFFFFF00000000u, lo, hi));
}

// Y of 16 pixels (or of 16 blocks' mean B, G, R, A), in byte 1 of each lane.
KELVO_AVX512 inline __m512i luma_lanes(__m512i px) {
  __m512i acc = _mm512_dpbusd_epi32(_mm512_set1_epi32(128 + 16 * 256), px, byte_coef(25, 127, 66));
  return _mm512_dpbusd_epi32(acc, px, byte_coef(0, 2, 0));
}

// U or V of 16 blocks' means, in byte 1 of each lane.
KELVO_AVX512 inline __m512i chroma_lanes(__m512i means, __m512i coef) {
  return _mm512_dpbusd_epi32(_mm512_set1_epi32(128 + 128 * 256), means, coef);
}

// 16-bit sums of horizontally adjacent pixels' B, G, R, A, per row pair:
// in 128-bit lane j, blocks 2j and 2j + 1.
KELVO_AVX512 inline __m512i pair_sums_avx512(__m512i a, __m512i b) {
  // Bytes 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15 in each 128-bit lane.
  const __m512i pairs = _mm512_set4_epi32(0x0F0B0E0A, 0x0D090C08, 0x07030602, 0x05010400);
  const __m512i ones = _mm512_set1_epi8(1);
  return _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(a, pairs), ones),
                          _mm512_maddubs_epi16(_mm512_shuffle_epi8(b, pairs), ones));
}

// 64 Y samples from four vectors of 16 pixels.
KELVO_AVX512 inline void store_luma64(const __m512i* p, uint8_t* dst) {
  store64(dst, pick_results(luma_lanes(p[0]), luma_lanes(p[1]), kPick.plain),
          pick_results(luma_lanes(p[2]), luma_lanes(p[3]), kPick.plain));
}

// 32 U and V samples from block means packed as bytes (packed order, see
// PickIndex): m01 holds blocks 0..15, m23 blocks 16..31.
KELVO_AVX512 inline void store_chroma32(__m512i m01, __m512i m23, uint8_t* u, uint8_t* v) {
  const __m512i cu = byte_coef(112, -74, -38), cv = byte_coef(-18, -94, 112);
  store32(u, pick_results(chroma_lanes(m01, cu), chroma_lanes(m23, cu), kPick.packed));
  store32(v, pick_results(chroma_lanes(m01, cv), chroma_lanes(m23, cv), kPick.packed));
}

KELVO_AVX512 uint64_t row_pair_avx512(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                                      uint8_t* v, uint64_t width) {
  uint64_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i a[4], b[4], means[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm512_loadu_si512(r0 + 4 * x + 64 * k);
      b[k] = _mm512_loadu_si512(r1 + 4 * x + 64 * k);
      means[k] = _mm512_srli_epi16(pair_sums_avx512(a[k], b[k]), 2);
    }
    store_luma64(a, y0 + x);
    store_luma64(b, y1 + x);
    store_chroma32(_mm512_packus_epi16(means[0], means[1]), _mm512_packus_epi16(means[2], means[3]), u + x / 2,
                   v + x / 2);
  }
  return x;
}

// The 2:1 box filter on 64 output samples per row (128 source pixels).
KELVO_AVX512 uint64_t box2_avx512(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3,
                                  uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, uint64_t out_width) {
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  uint64_t X = 0;
  for (; X + 64 <= out_width; X += 64) {
    __m512i top[8], bottom[8];  // 2x2 sums of 8 output samples each
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const size_t at = 8 * X + 64 * k;
      top[k] = pair_sums_avx512(_mm512_loadu_si512(s0 + at), _mm512_loadu_si512(s1 + at));
      bottom[k] = pair_sums_avx512(_mm512_loadu_si512(s2 + at), _mm512_loadu_si512(s3 + at));
    }
#pragma GCC unroll 2
    for (int row = 0; row < 2; ++row) {
      const __m512i* sums = row ? bottom : top;
      __m512i lum[4];
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q)
        lum[q] =
            luma_lanes(_mm512_packus_epi16(_mm512_srli_epi16(sums[2 * q], 2), _mm512_srli_epi16(sums[2 * q + 1], 2)));
      store64((row ? y1 : y0) + X, pick_results(lum[0], lum[1], kPick.packed),
              pick_results(lum[2], lum[3], kPick.packed));
    }
    // Chroma: the 4x4 sums are two neighbouring 2x2 boxes (qwords) of both
    // output rows; even and odd qwords of a vector pair give 8 in order.
    __m512i means[4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      __m512i c0 = _mm512_add_epi16(top[2 * q], bottom[2 * q]);
      __m512i c1 = _mm512_add_epi16(top[2 * q + 1], bottom[2 * q + 1]);
      __m512i s = _mm512_add_epi16(_mm512_permutex2var_epi64(c0, even, c1), _mm512_permutex2var_epi64(c0, odd, c1));
      means[q] = _mm512_srli_epi16(s, 4);
    }
    store_chroma32(_mm512_packus_epi16(means[0], means[1]), _mm512_packus_epi16(means[2], means[3]), u + X / 2,
                   v + X / 2);
  }
  return X;
}

uint64_t row_pair_sse2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                       uint64_t width) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i ya[4], yb[4], blocks[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 4 * x + 16 * k));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 4 * x + 16 * k));
      __m128i alo = _mm_unpacklo_epi8(a, zero), ahi = _mm_unpackhi_epi8(a, zero);
      __m128i blo = _mm_unpacklo_epi8(b, zero), bhi = _mm_unpackhi_epi8(b, zero);
      ya[k] = luma4(alo, ahi);
      yb[k] = luma4(blo, bhi);
      blocks[k] = _mm_srli_epi16(hsum_pairs(_mm_add_epi16(alo, blo), _mm_add_epi16(ahi, bhi)), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(pack8(ya[0], ya[1]), pack8(ya[2], ya[3])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(pack8(yb[0], yb[1]), pack8(yb[2], yb[3])));
    __m128i uu = _mm_packus_epi16(pack8(chroma4(blocks[0], blocks[1], kU), chroma4(blocks[2], blocks[3], kU)), zero);
    __m128i vv = _mm_packus_epi16(pack8(chroma4(blocks[0], blocks[1], kV), chroma4(blocks[2], blocks[3], kV)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uu);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), vv);
  }
  return x;
}

uint64_t box2_sse2(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* y0, uint8_t* y1,
                   uint8_t* u, uint8_t* v, uint64_t out_width) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t X = 0;
  // 8 output samples (16 source pixels per row) per step: 4 chroma samples.
  for (; X + 8 <= out_width; X += 8) {
    __m128i top[4], bottom[4];  // raw 2x2 sums of two output samples each
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const size_t at = 8 * X + 16 * k;
      auto vsum = [&](const uint8_t* ra, const uint8_t* rb) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + at));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + at));
        __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        return hsum_pairs(lo, hi);
      };
      top[k] = vsum(s0, s1);
      bottom[k] = vsum(s2, s3);
    }
    auto luma8 = [&](const __m128i* sums) {
      __m128i a = luma4(_mm_srli_epi16(sums[0], 2), _mm_srli_epi16(sums[1], 2));
      __m128i b = luma4(_mm_srli_epi16(sums[2], 2), _mm_srli_epi16(sums[3], 2));
      return _mm_packus_epi16(pack8(a, b), zero);
    };
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + X), luma8(top));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + X), luma8(bottom));
    // Chroma: the four boxes of a 2x2 group of output samples, 16 pixels.
    __m128i c[2];
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      __m128i t0 = _mm_add_epi16(top[2 * k], bottom[2 * k]);          // samples 4k, 4k+1
      __m128i t1 = _mm_add_epi16(top[2 * k + 1], bottom[2 * k + 1]);  // samples 4k+2, 4k+3
      c[k] = _mm_srli_epi16(hsum_pairs(t0, t1), 4);                   // two chroma samples
    }
    __m128i uu = _mm_packus_epi16(pack8(chroma4(c[0], c[1], kU), zero), zero);
    __m128i vv = _mm_packus_epi16(pack8(chroma4(c[0], c[1], kV), zero), zero);
    uint32_t u4 = uint32_t(_mm_cvtsi128_si32(uu)), v4 = uint32_t(_mm_cvtsi128_si32(vv));
    __builtin_memcpy(u + X / 2, &u4, 4);
    __builtin_memcpy(v + X / 2, &v4, 4);
  }
  return X;
}

Level detect_level() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni") &&
      __builtin_cpu_supports("avx512vbmi"))
    return Level::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Level::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return Level::kSsse3;
  return Level::kSse2;
}

std::atomic<int> level_cap{int(Level::kAvx512)};

Level level() { return Level(std::min(int(supported_level()), level_cap.load(std::memory_order_relaxed))); }

}  // namespace

Level supported_level() {
  static const Level best = detect_level();
  return best;
}

void cap_level(Level cap) { level_cap.store(int(cap), std::memory_order_relaxed); }

uint64_t row_pair(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                  uint64_t width) {
  const Level at = level();
  uint64_t done = 0;
  auto rest =
      [&](uint64_t (*kernel)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint64_t)) {
        done += kernel(r0 + 4 * done, r1 + 4 * done, y0 + done, y1 + done, u + done / 2, v + done / 2, width - done);
      };
  // Each level takes whole steps of its width; the next narrower one the rest.
  if (at >= Level::kAvx512) rest(row_pair_avx512);
  if (at >= Level::kAvx2) rest(row_pair_avx2);
  rest(at >= Level::kSsse3 ? row_pair_ssse3 : row_pair_sse2);
  return done;
}

uint64_t box2_rows(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* y0, uint8_t* y1,
                   uint8_t* u, uint8_t* v, uint64_t out_width) {
  uint64_t X = level() >= Level::kAvx512 ? box2_avx512(s0, s1, s2, s3, y0, y1, u, v, out_width) : 0;
  const size_t at = 8 * X;  // source bytes per row before output sample X
  return X + box2_sse2(s0 + at, s1 + at, s2 + at, s3 + at, y0 + X, y1 + X, u + X / 2, v + X / 2, out_width - X);
}

#else

Level supported_level() { return Level::kNone; }
void cap_level(Level) {}
uint64_t luma_row(const uint8_t*, uint8_t*, uint64_t) { return 0; }
uint64_t chroma_rows(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint64_t) { return 0; }
uint64_t row_pair(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint64_t) { return 0; }
uint64_t box2_rows(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*,
                   uint8_t*, uint64_t) {
  return 0;
}

#endif

}  // namespace kelvo::agent::simd
