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
//     are combined in 64 bits: exact for any input;
//   - elsewhere: the scalar loop over the words.
#ifndef TSM_ENGINE_IP_DOT_H
#define TSM_ENGINE_IP_DOT_H

#include <stddef.h>
#include <stdint.h>

#include "engine/gaussian_scoring.h"

#if defined(__aarch64__) && defined(__ARM_NEON)
#define TSM_IP_DOT_NEON 1
#elif defined(__SSE2__)
#define TSM_IP_DOT_SSE2 1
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
int64_t ip_dot(const IpVector& v, const uint8_t* row);

// InnerProductPhysicalState_process over a prepared vector: the same results,
// flags and cache.
int32_t ip_process(InnerProductPhysicalStateType* scorer, int32_t state, const IpVector& vector, int16_t* score);

}  // namespace gss

#endif  // TSM_ENGINE_IP_DOT_H
