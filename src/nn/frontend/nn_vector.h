// Single-precision vector helpers and the complex FFT of the network
// engine's front end. Vectors are plain f32 arrays of n elements; complex
// vectors interleave (re, im). The element-wise operations do nothing when
// n < 1 and the reductions give 0.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vector_add_scalar_f(float* out, const float* in, int32_t n, float s);
void vector_add_scalar_inplace_f(float* x, int32_t n, float s);
void vector_sub_scalar_f(float* out, const float* in, int32_t n, float s);
void vector_sub_scalar_inplace_f(float* x, int32_t n, float s);
void vector_mul_scalar_f(float* out, const float* in, int32_t n, float s);
void vector_mul_scalar_inplace_f(float* x, int32_t n, float s);
void vector_div_scalar_f(float* out, const float* in, int32_t n, float s);
void vector_div_scalar_inplace_f(float* x, int32_t n, float s);

void vector_add_vector_f(float* out, const float* a, const float* b, int32_t n);
void vector_add_vector_inplace_f(float* x, const float* b, int32_t n);
void vector_sub_vector_f(float* out, const float* a, const float* b, int32_t n);
void vector_sub_vector_inplace_f(float* x, const float* b, int32_t n);
void vector_mul_vector_f(float* out, const float* a, const float* b, int32_t n);
void vector_mul_vector_inplace_f(float* x, const float* b, int32_t n);
void vector_div_vector_inplace_f(float* x, const float* b, int32_t n);
void vector_pow_vector_f(float* out, const float* a, const float* b, int32_t n);
void vector_min_vector_inplace_f(float* x, const float* b, int32_t n);
void vector_max_vector_inplace_f(float* x, const float* b, int32_t n);

void vector_flooring_inplace_f(float* x, int32_t n, float floor_value);
void vector_max_scalar_inplace_f(float* x, int32_t n, float s);

void vector_square_f(float* out, const float* in, int32_t n);
void vector_square_inplace_f(float* x, int32_t n);
void vector_sqrt_f(float* out, const float* in, int32_t n);
void vector_sqrt_inplace_f(float* x, int32_t n);
void vector_log_f(float* out, const float* in, int32_t n);
void vector_log_inplace_f(float* x, int32_t n);
void vector_exp_f(float* out, const float* in, int32_t n);
void vector_exp_inplace_f(float* x, int32_t n);
void vector_tanh_f(float* out, const float* in, int32_t n);
void vector_tanh_inplace_f(float* x, int32_t n);
void vector_sigmoid_f(float* out, const float* in, int32_t n);
void vector_sigmoid_inplace_f(float* x, int32_t n);

// x * 2^k and x / 2^k, the factor being the 32-bit integer 1 << (k mod 32)
// converted to float (so k = 31 gives -2^31, as the integer does).
void vector_shl_inplace_f(float* x, int32_t k, int32_t n);
void vector_shr_inplace_f(float* x, int32_t k, int32_t n);

void vector_copy_f(float* out, const float* in, int32_t n);
// n complex inputs (2n floats) to n magnitudes or powers.
void complex_vector_mag_f(float* out, const float* in, int32_t n);
void complex_vector_power_f(float* out, const float* in, int32_t n);

float tanh_compute_f(float x);
float sigmoid_compute_f(float x);
float sqrt_compute_f(float x);
float divide_compute_f(float a, float b);
float multiply_compute_f(float a, float b);

float vector_sum_f(const float* x, int32_t n);
float vector_dot_f(const float* a, const float* b, int32_t n);
// Zeroth cosine coefficient: sum(x) * sqrt(2 / n).
float get_c0_f(const float* x, int32_t n);

// In place: x[i] -= 0.97 x[i-1] from the last sample down, then x[0] *= 0.03.
void preemphasis_f(float* x, int32_t n);

// x * mult - zero clamped to [min, max] (no rounding).
float scalar_quantize_f(float zero, float mult, float min_value, float max_value, float x);
// Scales and shifts `in` in place, then out = trunc(in) clamped to [min, max].
void vector_quantize_f(float* out, float* in, float zero, float mult, int32_t min_value, int32_t max_value,
                       int32_t n);

void update_min_and_boundary_f(float* boundary, float* minimum, const float* x, int32_t n, float decay);
void update_max_and_boundary_f(float* boundary, float* maximum, const float* x, int32_t n, float decay);

// Forward DFT in place of n complex values (n a power of two, at least 2),
// natural order; `work` holds n complex values. Bins 0 .. n/2 are exact for
// any input; the upper half is written as the conjugate mirror of the lower,
// which is the whole exact spectrum for real input.
void fft(float* data, int32_t n, float* work);

#ifdef __cplusplus
}
#endif
