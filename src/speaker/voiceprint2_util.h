// Small helpers of the speaker verifier: little-endian reads and writes at
// any alignment, saturating float-to-integer conversions (NaN gives 0) and
// the arithmetic right shift without shifting a negative value.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace vop2 {

inline uint32_t rd_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t rd_u64(const uint8_t* p) { return uint64_t(rd_u32(p)) | uint64_t(rd_u32(p + 4)) << 32; }
inline float rd_f32(const uint8_t* p) {
    uint32_t u = rd_u32(p);
    float f;
    memcpy(&f, &u, 4);
    return f;
}
// Element i of a float array that starts at p.
inline float rd_f32(const uint8_t* p, uint64_t i) { return rd_f32(p + 4 * i); }

inline void wr_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void wr_f32(uint8_t* p, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    wr_u32(p, u);
}

inline uint64_t pad8(uint64_t x) { return (x + 7) & ~uint64_t(7); }

// Truncation toward zero, clamped to the type's range; NaN gives 0.
inline int32_t sat_i32(double x) {
    if (!(x == x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return int32_t(x);
}
inline int16_t sat_i16(double x) {
    if (!(x == x)) return 0;
    if (x >= 32767.0) return INT16_MAX;
    if (x <= -32768.0) return INT16_MIN;
    return int16_t(x);
}

// x >> s for s in 0..31 with the sign kept, as an arithmetic shift.
inline int32_t asr32(int32_t x, int s) { return x >= 0 ? (x >> s) : ~((~x) >> s); }

}  // namespace vop2
