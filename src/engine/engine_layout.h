// Small helpers of the engine modules that lay their arrays out in one
// caller buffer: rounding of byte counts and 64-bit arithmetic shifts.
#ifndef TSM_ENGINE_ENGINE_LAYOUT_H
#define TSM_ENGINE_ENGINE_LAYOUT_H

#include <stdint.h>

// x rounded up to a multiple of 4 / 8 (64-bit, no wrap for 32-bit inputs).
static inline uint64_t eng_r4(uint64_t x) { return (x + 3u) & ~static_cast<uint64_t>(3u); }
static inline uint64_t eng_r8(uint64_t x) { return (x + 7u) & ~static_cast<uint64_t>(7u); }
// x rounded down to a multiple of 16.
static inline uint64_t eng_floor16(uint64_t x) { return x & ~static_cast<uint64_t>(15u); }

// Arithmetic right shift of a signed 64-bit value without shifting a
// negative operand (n in 0..63).
static inline int64_t eng_asr64(int64_t x, unsigned n) {
  return x >= 0 ? (x >> n) : ~((~x) >> n);
}

#endif  // TSM_ENGINE_ENGINE_LAYOUT_H
