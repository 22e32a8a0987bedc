#include "engine/ip_dot.h"

#include <string.h>

#include "model_format/ozm_model.h"

#if defined(TSM_IP_DOT_NEON)
#include <arm_neon.h>
#elif defined(TSM_IP_DOT_SSE2)
#include <emmintrin.h>
#endif

namespace gss {

int64_t ip_dot_scalar(const uint32_t* vector, const uint8_t* row, uint32_t length) {
  int64_t acc = 0;
  for (uint32_t i = 0; i < length; ++i)
    acc += static_cast<int64_t>(static_cast<int32_t>(vector[i])) * ozm_rd_i16(row + 2 * i);
  return acc;
}

#if defined(TSM_IP_DOT_SSE2)

namespace {
// Balanced digit of base 4096: d in [-2048, 2047] with v - d divisible by 4096.
inline int32_t low_digit(int64_t v) {
  return static_cast<int32_t>(static_cast<uint64_t>(v + 2048) & 4095u) - 2048;
}
inline int64_t drop_digit(int64_t v, int32_t d) { return (v - d) / 4096; }  // exact division
}  // namespace

void ip_prepare(const uint32_t* vector, uint32_t length, IpVector* out) {
  out->length = length;
  for (uint32_t i = 0; i < length; ++i) {
    int64_t v = static_cast<int32_t>(vector[i]);
    const int32_t d0 = low_digit(v);
    v = drop_digit(v, d0);
    const int32_t d1 = low_digit(v);
    v = drop_digit(v, d1);  // |v| <= 129
    out->digit[0][i] = static_cast<int16_t>(d0);
    out->digit[1][i] = static_cast<int16_t>(d1);
    out->digit[2][i] = static_cast<int16_t>(v);
  }
}

int64_t ip_dot(const IpVector& v, const uint8_t* row) {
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
  int32_t l0[4], l1[4], l2[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l0), a0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l1), a1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l2), a2);
  const int64_t s0 = int64_t(l0[0]) + l0[1] + l0[2] + l0[3];
  const int64_t s1 = int64_t(l1[0]) + l1[1] + l1[2] + l1[3];
  const int64_t s2 = int64_t(l2[0]) + l2[1] + l2[2] + l2[3];
  return s0 + s1 * 4096 + s2 * (int64_t(1) << 24);
}

#else

void ip_prepare(const uint32_t* vector, uint32_t length, IpVector* out) {
  out->length = length;
  for (uint32_t i = 0; i < length; ++i) out->word[i] = static_cast<int32_t>(vector[i]);
}

#if defined(TSM_IP_DOT_NEON)

int64_t ip_dot(const IpVector& v, const uint8_t* row) {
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

int64_t ip_dot(const IpVector& v, const uint8_t* row) {
  int64_t acc = 0;
  for (uint32_t i = 0; i < v.length; ++i) acc += static_cast<int64_t>(v.word[i]) * ozm_rd_i16(row + 2 * i);
  return acc;
}

#endif
#endif

}  // namespace gss
