// Four-lane float operations of SSE2 (x86-64) and NEON (Arm64) under one
// set of names, for the vector forms of the float engine. Each is the
// single-precision operation of its name on every lane.
#ifndef TSM_ENGINE_FLOAT_F4_H
#define TSM_ENGINE_FLOAT_F4_H

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
// Defined when one of the two instruction sets is present; otherwise the f4 namespace does not
// exist, so users must test this macro.
#define TSM_F4 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#define TSM_F4 1
#endif

#if defined(TSM_F4)
namespace f4 {

#if defined(__aarch64__)
using F4 = float32x4_t;
inline F4 ld(const float* p) { return vld1q_f32(p); }
inline void st(float* p, F4 v) { vst1q_f32(p, v); }
inline F4 add(F4 a, F4 b) { return vaddq_f32(a, b); }
inline F4 sub(F4 a, F4 b) { return vsubq_f32(a, b); }
inline F4 mul(F4 a, F4 b) { return vmulq_f32(a, b); }
inline F4 neg(F4 a) { return vnegq_f32(a); }
inline F4 dup(float x) { return vdupq_n_f32(x); }
// Lanes 0 1 2 3 become 1 0 3 2 by swapping within the halves, then 3 2 1 0 by swapping the halves.
inline F4 reverse(F4 a) {
    const F4 r = vrev64q_f32(a);
    return vextq_f32(r, r, 2);
}
// Four complex values at p: real parts, imaginary parts.
inline void ld_split(const float* p, F4& re, F4& im) {
    const float32x4x2_t v = vld2q_f32(p);
    re = v.val[0];
    im = v.val[1];
}
inline void st_split(float* p, F4 re, F4 im) {
    float32x4x2_t v;
    v.val[0] = re;
    v.val[1] = im;
    vst2q_f32(p, v);
}
inline void transpose(F4& a, F4& b, F4& c, F4& d) {
    // t0 is a0 b0 a2 b2 and t2 is c0 d0 c2 d2; joining their low halves gives a0 b0 c0 d0, the new
    // first row, and their high halves the third.
    const F4 t0 = vtrn1q_f32(a, b), t1 = vtrn2q_f32(a, b), t2 = vtrn1q_f32(c, d), t3 = vtrn2q_f32(c, d);
    a = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
    b = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
    c = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
    d = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
}
#else
using F4 = __m128;
// The unaligned form, so p needs no 16-byte alignment.
inline F4 ld(const float* p) { return _mm_loadu_ps(p); }
inline void st(float* p, F4 v) { _mm_storeu_ps(p, v); }
inline F4 add(F4 a, F4 b) { return _mm_add_ps(a, b); }
inline F4 sub(F4 a, F4 b) { return _mm_sub_ps(a, b); }
inline F4 mul(F4 a, F4 b) { return _mm_mul_ps(a, b); }
// Flipping the sign bit also turns 0 into -0, which subtracting from zero would not do.
inline F4 neg(F4 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
inline F4 dup(float x) { return _mm_set1_ps(x); }
// _MM_SHUFFLE names the highest lane first, so 0, 1, 2, 3 reverses the order.
inline F4 reverse(F4 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
inline void ld_split(const float* p, F4& re, F4& im) {
    const F4 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    // Even positions of the eight floats are real parts, odd ones imaginary.
    re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void st_split(float* p, F4 re, F4 im) {
    // Interleaves re0 im0 re1 im1, then the upper two pairs, undoing ld_split.
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}
// The macro assigns to its arguments, hence the references.
inline void transpose(F4& a, F4& b, F4& c, F4& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
#endif
inline F4 zero() { return dup(0.0f); }

}  // namespace f4
#endif

#endif  // TSM_ENGINE_FLOAT_F4_H
