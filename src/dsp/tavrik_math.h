// Fixed-point square root, logarithm, exponential and division.
//
// A 32-bit value x with q integer bits stands for x * 2^-(31 - q); q may lie
// outside 0..31. Every saturation raises giOverflow (dsp/basic_op.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Read-only tables.
extern const uint16_t inv_sqrt_table_65[65];  // round(131072/sqrt(i)), i = 16..64
extern const int16_t exp_l[31];               // pre-shift by normalisation count
extern const int16_t exp_r[31];               // post-shift by normalisation count
extern const int16_t invTable[9];             // 1/(1 + i/8) in Q15

// sqrt(x) with qi integer bits in, qo out; 0 for x <= 0.
int32_t sqrt_compute(int32_t x, int32_t qi, int32_t qo);
// The same with a quartic polynomial.
int32_t sqrt_compute_Nth(int32_t x, int32_t qi, int32_t qo);
// k * log2(x), k in Q14 (0x2c5c gives ln); 0x80000000 for x <= 0.
int32_t log_compute(int32_t x, int32_t qi, int32_t qo, int16_t k);
// 2^(k * x), k in Q13 (0x2e2b gives e^x), qo integer bits out.
int32_t exp_compute(int32_t x, int32_t qi, int32_t qo, int16_t k);
// Mantissa m (Q31) with 2^(k * x) = m * 2^(*e + 2).
int32_t exp_compute_variable_q(int32_t x, int32_t qi, int16_t* e, int16_t k);
// About 2^30 / sqrt(x); 0x3fffffff for x <= 0.
int32_t inv_sqrt_65(int32_t x);

// num/den in Q15, truncated, for 0 <= num < den (32767 otherwise, 0 for num 0).
int16_t s16_div_s16_s16_sat(int16_t num, int16_t den);
// Mantissa q with num/den = q * 2^(*e - 15); |q| <= 32767, except that a zero
// divisor gives +-65535 with *e = 15 (so that scaling it saturates by sign).
int32_t s32_div_s32_s32_normalized(int32_t num, int32_t den, int16_t* e);
// num/den with q integer bits, saturated.
int32_t s32_div_s32_s32_sat(int32_t num, int32_t den, int32_t q);
// Integer quotient truncated toward zero (a zero divisor gives 0).
int32_t divide_int32(int32_t num, int32_t den);
// (num * 2^q) / den truncated toward zero; den 0 gives -1.
int32_t divide_int32_qx(int32_t num, int32_t den, int32_t q);
// As divide_int32_qx, equal magnitudes giving +-2^q exactly.
int32_t divide_qx(int32_t num, int32_t den, int32_t q);
// num/den * 2^q by a Newton reciprocal, 32-bit saturated; den 0 gives 0.
int32_t divide_dp(int64_t num, int64_t den, int32_t q);
int32_t audio_divide_sp(int32_t num, int32_t den, int32_t q);

// Packed results: low 32 bits a mantissa, high 32 bits an exponent.
int64_t dsplib_approx_invert(int32_t x);
int64_t dsplib_approx_divide(int32_t num, int32_t den);
int64_t dsplib_newtons_invert(int32_t x);

// Copy min(dst_size, src_size) bytes and return that count (memsmove may overlap).
size_t memsmove(void* dst, size_t dst_size, const void* src, size_t src_size);
size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size);

#ifdef __cplusplus
}
#endif
