// Bit packing and the XNOR matrix product of the binary layers.
//
// Values are packed 8 per byte, the first value in the least significant
// bit; 64-bit words are read little-endian, so bit k of a row is bit k % 64
// of word k / 64. A 2-bit value's level L = 2h + l counts the thresholds
// t0 < t1 < t2 it reaches: h = (x >= t1), l = (x >= t2) or (t0 <= x < t1).
// A 2-bit tensor keeps its low bits in the first half of its packed data and
// its high bits in the second half.
//
// do_gemm_xnor_and_popcount multiplies M rows of K 1-bit weights (A) with N
// rows of K 2-bit activations (B, both planes) by XNOR and population count:
//   C(i, j) = (sA * sB) * 0.125 * (2 * pl + 4 * ph - 3 * K_bit_filled)
// with pl, ph the matching bits of row i of A against row j of B's low and
// high planes over K / 64 words and sA, sB the operands' level scales, which
// is the dot product of the dequantised rows over K_bit_filled bits (bits
// between K_bit_filled and K count as they are stored). C(i, j) goes to
// C[j*M + i] with transC, else C[i*N + j].
#pragma once

#include <stdint.h>

#include "nn/tensor.h"

#define MAX_BITSIZE 2

#ifdef __cplusplus
extern "C" {
#endif

// Packs n floats into ceil(n / 8) bytes: bit = (x >= threshold). With a
// threshold of exactly 0 the whole bytes take the inverted sign bit instead
// (-0.0 gives 0); the last n % 8 values are always compared.
void quantize_1bit(const float* src, int32_t n, uint8_t* dst, float threshold);
// Packs n floats into ceil(n / 8) bytes of each plane.
void quantize_2bit(const float* src, int32_t ignored, int32_t n, const float thresholds[3], uint8_t* high,
                   uint8_t* low);
// Sum over n 64-bit words of popcount(~(a ^ b)); 0 for n < 1. The words may
// sit at any alignment.
int32_t xnor_and_popcount(const void* a, const void* b, int32_t n);

// The binary matrix product above. Returns 0 when C was written, 1 when it
// was not: a bitsize other than 2, or operands that do not hold the rows the
// product reads (A: M rows, B: N rows in each plane, C: M x N floats).
int do_gemm_xnor_and_popcount(int transA, int transB, int transC, int M, int N, int K, int K_bit_filled,
                              int bitsize, const BinaryTensor* A, const BinaryTensor* B, Tensor* C);

// The value of one product element from its two popcounts.
static inline float xnor_value(float scale_a, float scale_b, int64_t pl, int64_t ph, int64_t k_bit_filled) {
    return ((scale_a * scale_b) * 0.125f) * (float)(2 * pl + 4 * ph - 3 * k_bit_filled);
}

#ifdef __cplusplus
}
#endif
