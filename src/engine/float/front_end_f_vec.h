// Forms of the float front end's steps behind fSP_PreProcessing,
// fSP_GetPowerSpectrum and fSP_GetCepstrum, for the tests to hold against
// each other.
//
// Pre-processing: the frame mean is the sequential float sum; an integer
// frame whose sum is provably exact in every order is summed in vectors
// (see exact_integer_sum), any other in order. The base form takes SSE2 or
// NEON vectors (or none), the AVX form eight lanes; the loops after the
// mean do the scalar operations per sample.
//
// Cepstrum: every cepstral sum keeps the reference's terms, their
// products and their order; the vector form runs four sums side by side.
#ifndef TSM_ENGINE_FLOAT_FRONT_END_F_VEC_H
#define TSM_ENGINE_FLOAT_FRONT_END_F_VEC_H

#include <stdint.h>

#include "engine/float/f4.h"

#if defined(__SSE2__) && defined(__x86_64__)
#define TSM_PRE_AVX 1
#endif

namespace front_end_f {

// fSP_GetPowerSpectrum on valid arguments: SSE2 or NEON vectors (or
// none), and eight lanes.
void power_spectrum_base(const float* fft, float* magnitude);
#if defined(TSM_PRE_AVX)
void power_spectrum_avx(const float* fft, float* magnitude);
#endif

// fSP_PreProcessing on valid arguments.
void pre_processing_base(const float* frame, float* centered, int32_t n, const float* window, float* prev,
                         float* fft);
#if defined(TSM_PRE_AVX)
void pre_processing_avx(const float* frame, float* centered, int32_t n, const float* window, float* prev,
                        float* fft);
#endif

void cepstrum_scalar(const float* logBands, float* cepstra);
#if defined(TSM_F4)
void cepstrum_vec4(const float* logBands, float* cepstra);
#endif

}  // namespace front_end_f

#endif  // TSM_ENGINE_FLOAT_FRONT_END_F_VEC_H
