// The forms of the float front end's FFT (F32_c_fft, F32_r_fft): the scalar
// reference and the vector forms behind the public functions. Every form
// takes each value through the reference's single-precision operations in
// the reference's order, so all give the same bits; only the order of
// independent butterflies and the place of intermediate values differ.
//
//   - the scalar form: bit-reversal swaps, then the eight radix-2 passes
//     one after another, then the split of the real transform;
//   - SSE2 (x86-64) and NEON (Arm64): four butterflies per vector. The
//     bit-reversed frame is read four complex values at a time into a
//     scratch frame on the stack whose vector q holds positions q, q + 128,
//     q + 64 and q + 192, so the spans 2 .. 64 pair whole vectors with one
//     twiddle per vector; they run two spans per sweep. A 4x4 transpose
//     brings positions into order for the spans 128 and 256, which write
//     the result back interleaved. The real split takes bins k .. k + 3 and
//     their mirrors per step;
//   - AVX (x86-64 processors that have it, chosen at run time): the same
//     plan on eight butterflies per vector. Vector q (q < 32) holds the
//     four-lane vectors q and q + 32 in its halves: spans 2 .. 32 pair whole
//     vectors, span 64 pairs the halves, and transposes of both halves
//     serve the spans 128 and 256. The real split takes eight bins per
//     step in the order of the in-lane shuffles.
#ifndef TSM_ENGINE_FLOAT_FFT_F_H
#define TSM_ENGINE_FLOAT_FFT_F_H

#if defined(__aarch64__) && defined(__ARM_NEON)
#define TSM_FFT_F_VEC4 1
#elif defined(__SSE2__)
#define TSM_FFT_F_VEC4 1
#if defined(__x86_64__)
#define TSM_FFT_F_AVX 1
#endif
#endif

namespace fft_f {

// 256-point complex FFT of 512 interleaved floats in place (F32_c_fft).
void c_fft_scalar(float* buffer);
// The real-transform split applied to the complex FFT's output in place
// (the second half of F32_r_fft).
void r_split_scalar(float* buffer);

#if defined(TSM_FFT_F_VEC4)
void c_fft_vec4(float* buffer);
void r_split_vec4(float* buffer);
#endif
#if defined(TSM_FFT_F_AVX)
bool has_avx();  // the processor runs the AVX forms
void c_fft_avx(float* buffer);
void r_split_avx(float* buffer);
#endif

}  // namespace fft_f

#endif  // TSM_ENGINE_FLOAT_FFT_F_H
