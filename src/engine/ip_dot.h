// Row products of the fixed-point inner-product scorer: the exact 64-bit dot
// product of the 32-bit augmented vector with one row of 16-bit parameters.
// The products are integers, so any order of summation gives the same
// result; the vector forms below only reorder the sum.
//
// ip_dot_scalar is the reference. IpVector holds the vector prepared once
// per frame for ip_dot:
//   - aarch64 (NEON): the 32-bit words; rows are widened to 32 bits and
//     multiplied into 64-bit lanes (vmlal_s32), exact for any input;
//   - x86-64 (SSE2): every word as three balanced base-4096 digits
//     (w = d0 + 4096 d1 + 2^24 d2, |d| <= 2048), multiplied by the 16-bit
//     parameters with 16x16 multiply-adds into 32-bit lanes. A lane sums at
//     most 20 products of at most 2^26, below 2^31, and the three lane sums
//     are folded into two 32-bit sums (see ip_fold): exact for any input;
//     processors with AVX2 take sixteen words at a time (ip_best);
//   - elsewhere: the scalar loop over the words.
#ifndef TSM_ENGINE_IP_DOT_H
#define TSM_ENGINE_IP_DOT_H

#include <stddef.h>
#include <stdint.h>

#include "engine/gaussian_scoring.h"

#include "model_format/ozm_model.h"

#if defined(__aarch64__) && defined(__ARM_NEON)
#define TSM_IP_DOT_NEON 1
#include <arm_neon.h>
#elif defined(__SSE2__)
#define TSM_IP_DOT_SSE2 1
#include <emmintrin.h>
#endif

namespace gss {

struct IpVector {
  uint32_t length;  // words used, r4(D) <= 80
#if defined(TSM_IP_DOT_SSE2)
  alignas(16) int16_t digit[3][IP_AUGMENTED_WORDS];
#else
  alignas(16) int32_t word[IP_AUGMENTED_WORDS];
#endif
};

// The reference: sum over i < length of (int32)vector[i] * row[i]; the row
// is read at any alignment.
int64_t ip_dot_scalar(const uint32_t* vector, const uint8_t* row, uint32_t length);

// Prepares `length` (<= 80) words of the vector.
void ip_prepare(const uint32_t* vector, uint32_t length, IpVector* out);

// The same value as ip_dot_scalar over the prepared vector.
#if defined(TSM_IP_DOT_SSE2)
// The value of the three lane sums a0 + 4096 a1 + 2^24 a2 (each lane sums at
// most 20 digit products, |a0|, |a1| < 2^30.4, |a2| < 2^26.3). With
// a = 4096 (a >> 12) + (a & 4095) every lane becomes 2^24 hi + lo,
//   c1 = a1 + (a0 >> 12), hi = a2 + (c1 >> 12),
//   lo = 4096 (c1 & 4095) + (a0 & 4095), 0 <= lo < 2^24,
// whose four lanes add in 32 bits; the total is 2^24 sum(hi) + sum(lo).
inline int64_t ip_fold(__m128i a0, __m128i a1, __m128i a2) {
  const __m128i m = _mm_set1_epi32(4095);
  const __m128i c1 = _mm_add_epi32(a1, _mm_srai_epi32(a0, 12));
  const __m128i hi = _mm_add_epi32(a2, _mm_srai_epi32(c1, 12));
  const __m128i lo = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(c1, m), 12), _mm_and_si128(a0, m));
  __m128i t = _mm_add_epi32(_mm_unpacklo_epi32(hi, lo), _mm_unpackhi_epi32(hi, lo));
  t = _mm_add_epi32(t, _mm_unpackhi_epi64(t, t));  // (sum hi, sum lo, ., .)
  const int64_t h = _mm_cvtsi128_si32(t);
  const int64_t l = _mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1));
  return h * (int64_t(1) << 24) + l;
}

inline int64_t ip_dot(const IpVector& v, const uint8_t* row) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128(), a2 = _mm_setzero_si128();
  const uint32_t n = v.length;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i));
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(w, _mm_load_si128(reinterpret_cast<const __m128i*>(v.digit[0] + i))));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(w, _mm_load_si128(reinterpret_cast<const __m128i*>(v.digit[1] + i))));
    a2 = _mm_add_epi32(a2, _mm_madd_epi16(w, _mm_load_si128(reinterpret_cast<const __m128i*>(v.digit[2] + i))));
  }
  if (i < n) {  // four words left (lengths are multiples of 4)
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 2 * i));
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(w, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.digit[0] + i))));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(w, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.digit[1] + i))));
    a2 = _mm_add_epi32(a2, _mm_madd_epi16(w, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.digit[2] + i))));
  }
  return ip_fold(a0, a1, a2);
}
#elif defined(TSM_IP_DOT_NEON)
inline int64_t ip_dot(const IpVector& v, const uint8_t* row) {
  int64x2_t acc0 = vdupq_n_s64(0), acc1 = vdupq_n_s64(0);
  const uint32_t n = v.length;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int16x8_t w = vreinterpretq_s16_u8(vld1q_u8(row + 2 * i));
    const int32x4_t wl = vmovl_s16(vget_low_s16(w));
    const int32x4_t wh = vmovl_high_s16(w);
    const int32x4_t x0 = vld1q_s32(v.word + i);
    const int32x4_t x1 = vld1q_s32(v.word + i + 4);
    acc0 = vmlal_s32(acc0, vget_low_s32(x0), vget_low_s32(wl));
    acc1 = vmlal_high_s32(acc1, x0, wl);
    acc0 = vmlal_s32(acc0, vget_low_s32(x1), vget_low_s32(wh));
    acc1 = vmlal_high_s32(acc1, x1, wh);
  }
  if (i < n) {  // four words left
    const int32x4_t w = vmovl_s16(vreinterpret_s16_u8(vld1_u8(row + 2 * i)));
    const int32x4_t x = vld1q_s32(v.word + i);
    acc0 = vmlal_s32(acc0, vget_low_s32(x), vget_low_s32(w));
    acc1 = vmlal_high_s32(acc1, x, w);
  }
  return vaddvq_s64(vaddq_s64(acc0, acc1));
}
#else
inline int64_t ip_dot(const IpVector& v, const uint8_t* row) {
  int64_t acc = 0;
  for (uint32_t i = 0; i < v.length; ++i) acc += static_cast<int64_t>(v.word[i]) * ozm_rd_i16(row + 2 * i);
  return acc;
}
#endif

// The largest ip_dot of `count` rows, row_bytes apart (INT64_MIN for none).
// On x86-64 processors with AVX2 the products run sixteen words at a time.
int64_t ip_best(const IpVector& v, const uint8_t* row, size_t row_bytes, uint32_t count);

// InnerProductPhysicalState_process over a prepared vector: the same results,
// flags and cache.
int32_t ip_process(InnerProductPhysicalStateType* scorer, int32_t state, const IpVector& vector, int16_t* score);

}  // namespace gss

#endif  // TSM_ENGINE_IP_DOT_H
