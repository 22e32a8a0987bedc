// The tolerant comparison of float_compare.h on four lanes at once (SSE2 and
// NEON), for the vector paths of the floating-point engine; every lane has
// the scalar outcome, NaN included.
#ifndef TSM_ENGINE_FLOAT_FLOAT_COMPARE_VEC_H
#define TSM_ENGINE_FLOAT_FLOAT_COMPARE_VEC_H

#include <cfloat>

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define TSM_TOLERANT4_NEON 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#define TSM_TOLERANT4_SSE 1
#endif

namespace fcmp {

// All ones in the lanes where a is greater than b by more than the
// tolerance. The bound FLT_EPSILON * m (m the larger magnitude) is exact in
// single precision when m is at least 2^-103 (or 0), and the comparison then
// stays in single precision with the same outcome; when some lane is below
// that, all take the double-precision form of the scalar code.
#if defined(TSM_TOLERANT4_SSE)
inline __m128 tolerant_greater4(__m128 a, __m128 b) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 diff = _mm_sub_ps(a, b);
  const __m128 m = _mm_max_ps(_mm_andnot_ps(sign, a), _mm_andnot_ps(sign, b));  // ma > mb ? ma : mb
  const __m128 tiny = _mm_and_ps(_mm_cmplt_ps(m, _mm_set1_ps(0x1p-103f)), _mm_cmpneq_ps(m, _mm_setzero_ps()));
  if (__builtin_expect(_mm_movemask_ps(tiny) == 0, 1)) return _mm_cmpgt_ps(diff, _mm_mul_ps(_mm_set1_ps(FLT_EPSILON), m));
  const __m128d eps = _mm_set1_pd(static_cast<double>(FLT_EPSILON));
  const __m128d lo = _mm_cmpgt_pd(_mm_cvtps_pd(diff), _mm_mul_pd(eps, _mm_cvtps_pd(m)));
  const __m128d hi =
      _mm_cmpgt_pd(_mm_cvtps_pd(_mm_movehl_ps(diff, diff)), _mm_mul_pd(eps, _mm_cvtps_pd(_mm_movehl_ps(m, m))));
  return _mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
}
// Bit q set when lane q of the mask is set.
inline int mask_bits4(__m128 mask) { return _mm_movemask_ps(mask); }
inline __m128 select4(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
// Four floats at any alignment.
inline __m128 load4(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }
inline __m128 splat4(float v) { return _mm_set1_ps(v); }
#elif defined(TSM_TOLERANT4_NEON)
inline uint32x4_t tolerant_greater4(float32x4_t a, float32x4_t b) {
  const float32x4_t diff = vsubq_f32(a, b);
  const float32x4_t ma = vabsq_f32(a), mb = vabsq_f32(b);
  const float32x4_t m = vbslq_f32(vcgtq_f32(ma, mb), ma, mb);  // ma > mb ? ma : mb
  const uint32x4_t tiny = vandq_u32(vcltq_f32(m, vdupq_n_f32(0x1p-103f)), vmvnq_u32(vceqq_f32(m, vdupq_n_f32(0.0f))));
  if (__builtin_expect(vmaxvq_u32(tiny) == 0, 1)) return vcgtq_f32(diff, vmulq_f32(vdupq_n_f32(FLT_EPSILON), m));
  const float64x2_t eps = vdupq_n_f64(static_cast<double>(FLT_EPSILON));
  const uint64x2_t lo = vcgtq_f64(vcvt_f64_f32(vget_low_f32(diff)), vmulq_f64(eps, vcvt_f64_f32(vget_low_f32(m))));
  const uint64x2_t hi = vcgtq_f64(vcvt_high_f64_f32(diff), vmulq_f64(eps, vcvt_high_f64_f32(m)));
  return vcombine_u32(vmovn_u64(lo), vmovn_u64(hi));
}
inline int mask_bits4(uint32x4_t mask) {
  const uint32_t w[4] = {1, 2, 4, 8};
  return static_cast<int>(vaddvq_u32(vandq_u32(mask, vld1q_u32(w))));
}
inline float32x4_t select4(uint32x4_t mask, float32x4_t a, float32x4_t b) { return vbslq_f32(mask, a, b); }
inline float32x4_t load4(const void* p) { return vreinterpretq_f32_u8(vld1q_u8(static_cast<const uint8_t*>(p))); }
inline float32x4_t splat4(float v) { return vdupq_n_f32(v); }
#endif

}  // namespace fcmp

#endif  // TSM_ENGINE_FLOAT_FLOAT_COMPARE_VEC_H
