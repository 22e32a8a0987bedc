// Fixed-point complex FFT (radix 4, 16-bit twiddles) and the real FFT.
//
// A complex value is an int64_t: real part in the low 32 bits, imaginary part
// in the high 32 bits. A twiddle is an int32_t of two Q15 halves: real (or
// sine, for TavrikLib_Wt2) in the low 16 bits, the other in the high 16 bits.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1024 groups of three twiddles (T0, T1, T2) in bit-reversed order; an n-point
// complex FFT uses the first n/4 groups.
#define TAVRIKLIB_WT1_GROUPS 1024
extern const int32_t TavrikLib_Wt1[3 * TAVRIKLIB_WT1_GROUPS];
// 128 split-step twiddles for a 512-point real FFT: sine low, cosine high.
#define TAVRIKLIB_WT2_SIZE 128
extern const int32_t TavrikLib_Wt2[TAVRIKLIB_WT2_SIZE];

// 512-point real FFT with the built-in tables: output holds 257 bins.
int64_t* tavrikLib_realft(const int32_t* input, int64_t* output);

// Real FFT of N samples (read as N/2 complex values x[2k] + i*x[2k+1]) into
// N/2 + 1 bins, unscaled. Input and output must not overlap. Returns output,
// or NULL (writing nothing) for a null pointer or an N the built-in tables do
// not cover: N must be a power of two with 8 <= N <= 512.
int64_t* tavrikLib_rfft_32x16(const int32_t* input, int16_t N, const int32_t* Wt1,
                              const int32_t* Wt2, int64_t* output);

// Complex FFT of n points without scaling, input and output distinct.
// Returns output, or NULL for a null pointer, input == output, or an n that is
// not a power of two within 4..4096.
int64_t* cmplxfft32x16(const int64_t* input, uint16_t n, const int32_t* twiddles,
                       int64_t* output);

// Butterflies on complex values, in place.
void butterfly_radix4_32x16(int64_t* a, int64_t* b, int64_t* c, int64_t* d);
void butterfly_radix4_scaled_32x16(int64_t* a, int64_t* b, int64_t* c, int64_t* d);
void butterfly_radix2_32x16(int64_t* a, int64_t* b);
void butterfly_radix2_scaled_32x16(int64_t* a, int64_t* b);

#ifdef __cplusplus
}
#endif
