#include "agent/capture/frame_convert_simd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif

namespace kelvo::agent::simd {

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
  const __m128i r128 = _mm_set1_epi16(128), y16 = _mm_set1_epi16(16);
  __m128i m[4];
  for (int k = 0; k < 4; ++k) m[k] = _mm_add_epi16(_mm_maddubs_epi16(p[k], c1), _mm_maddubs_epi16(p[k], c2));
  __m128i lo = _mm_hadd_epi16(m[0], m[1]), hi = _mm_hadd_epi16(m[2], m[3]);
  lo = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(lo, r128), 8), y16);
  hi = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(hi, r128), 8), y16);
  return _mm_packus_epi16(lo, hi);
}

// Eight chroma samples from eight block means (bytes B, G, R, A each).
KELVO_SSSE3 inline __m128i chroma8_ssse3(__m128i means_lo, __m128i means_hi, __m128i coef) {
  const __m128i r128 = _mm_set1_epi16(128);
  __m128i s = _mm_hadd_epi16(_mm_maddubs_epi16(means_lo, coef), _mm_maddubs_epi16(means_hi, coef));
  s = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(s, r128), 8), r128);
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
  const __m256i r128 = _mm256_set1_epi16(128), y16 = _mm256_set1_epi16(16);
  __m256i m[4];
  for (int k = 0; k < 4; ++k)
    m[k] = _mm256_add_epi16(_mm256_maddubs_epi16(p[k], c1), _mm256_maddubs_epi16(p[k], c2));
  __m256i lo = _mm256_hadd_epi16(m[0], m[1]), hi = _mm256_hadd_epi16(m[2], m[3]);
  lo = _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, r128), 8), y16);
  hi = _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(hi, r128), 8), y16);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Sixteen chroma samples from the block means of P01 and P23 (bytes).
KELVO_AVX2 inline __m128i chroma16_avx2(__m256i p01, __m256i p23, __m256i coef) {
  const __m256i r128 = _mm256_set1_epi16(128);
  __m256i s = _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, coef), _mm256_maddubs_epi16(p23, coef));
  s = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(s, r128), 8), r128);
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

uint64_t row_pair_sse2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                       uint64_t width) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i ya[4], yb[4], blocks[4];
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

}  // namespace

uint64_t row_pair(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                  uint64_t width) {
  static const int level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
  uint64_t done = 0;
  if (level == 2) done = row_pair_avx2(r0, r1, y0, y1, u, v, width);
  auto rest = [&](uint64_t (*kernel)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint64_t)) {
    return done + kernel(r0 + 4 * done, r1 + 4 * done, y0 + done, y1 + done, u + done / 2, v + done / 2, width - done);
  };
  return level >= 1 ? rest(row_pair_ssse3) : rest(row_pair_sse2);
}

uint64_t box2_rows(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* y0,
                   uint8_t* y1, uint8_t* u, uint8_t* v, uint64_t out_width) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t X = 0;
  // 8 output samples (16 source pixels per row) per step: 4 chroma samples.
  for (; X + 8 <= out_width; X += 8) {
    __m128i top[4], bottom[4];  // raw 2x2 sums of two output samples each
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

#else

uint64_t luma_row(const uint8_t*, uint8_t*, uint64_t) { return 0; }
uint64_t chroma_rows(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint64_t) { return 0; }
uint64_t row_pair(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint64_t) { return 0; }
uint64_t box2_rows(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*,
                   uint8_t*, uint64_t) {
  return 0;
}

#endif

}  // namespace kelvo::agent::simd
