// Inline helpers behind the fixed-point operations: wrapping conversions,
// well-defined shifts of signed values, saturation that raises giOverflow.
// Shared by the basic operations, the math functions and the FFT.
#pragma once

#include <stdint.h>

#include "dsp/basic_op.h"

namespace tsm_fx {

inline int32_t wrap32(uint32_t v) { return static_cast<int32_t>(v); }
inline int64_t wrap64(uint64_t v) { return static_cast<int64_t>(v); }
inline int16_t bits16(uint64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

inline int16_t sat16(int64_t v) {
    if (v > INT16_MAX) {
        giOverflow = 1;
        return INT16_MAX;
    }
    if (v < INT16_MIN) {
        giOverflow = 1;
        return INT16_MIN;
    }
    return static_cast<int16_t>(v);
}

inline int32_t sat32(int64_t v) {
    if (v > INT32_MAX) {
        giOverflow = 1;
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        giOverflow = 1;
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// Arithmetic right shifts (n <= 31 / n <= 63), defined for negative values.
inline int32_t asr32(int32_t x, uint32_t n) { return x >= 0 ? (x >> n) : ~((~x) >> n); }
inline int64_t asr64(int64_t x, uint32_t n) { return x >= 0 ? (x >> n) : ~((~x) >> n); }

// Left shift that wraps (n <= 31).
inline int32_t shl32(int32_t x, uint32_t n) { return wrap32(static_cast<uint32_t>(x) << n); }

inline uint32_t clampu(int32_t v, uint32_t max) {
    return v < 0 ? 0u : (static_cast<uint32_t>(v) > max ? max : static_cast<uint32_t>(v));
}

// 64-bit shift by a signed count: left (wrapping, 0 from 64 on) or arithmetic right.
inline int64_t shift64(int64_t x, int32_t k) {
    if (k >= 0) return k >= 64 ? 0 : wrap64(static_cast<uint64_t>(x) << k);
    return asr64(x, k < -63 ? 63u : static_cast<uint32_t>(-k));
}

inline int64_t add64(int64_t a, int64_t b) {
    return wrap64(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Signed high half and unsigned low half of a 32-bit value.
inline int16_t hi16(int32_t x) { return static_cast<int16_t>(asr32(x, 16)); }
inline int32_t lo16(int32_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x) & 0xffffu); }

inline int32_t pack16(int16_t re, int16_t im) {
    return wrap32((static_cast<uint32_t>(static_cast<uint16_t>(im)) << 16) |
                  static_cast<uint16_t>(re));
}
inline int64_t pack32(int32_t re, int32_t im) {
    return wrap64((static_cast<uint64_t>(static_cast<uint32_t>(im)) << 32) |
                  static_cast<uint32_t>(re));
}
inline int32_t re32(int64_t c) { return wrap32(static_cast<uint32_t>(static_cast<uint64_t>(c))); }
inline int32_t im32(int64_t c) { return wrap32(static_cast<uint32_t>(static_cast<uint64_t>(c) >> 32)); }

inline int32_t clz32(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }
inline int32_t clz64(uint64_t v) { return v == 0 ? 64 : __builtin_clzll(v); }

// Left shifts that bring x next to its sign bit (0 for 0, 31 for -1).
inline int32_t norm32(int32_t x) {
    if (x == 0) return 0;
    return clz32(static_cast<uint32_t>(x < 0 ? ~x : x)) - 1;
}

// Saturating shift of a 32-bit value by a signed count.
inline int32_t shl32_sat(int32_t x, int32_t n) {
    if (x == 0 || n == 0) return x;
    if (n > 0) {
        if (n >= 31) {
            giOverflow = 1;
            return x > 0 ? INT32_MAX : INT32_MIN;
        }
        return sat32(static_cast<int64_t>(x) * (int64_t(1) << n));
    }
    return asr32(x, clampu(-n, 31));
}

inline int16_t shl16_sat(int16_t x, int32_t n) {
    if (x == 0 || n == 0) return x;
    if (n > 0) {
        if (n >= 15) {
            giOverflow = 1;
            return x > 0 ? INT16_MAX : INT16_MIN;
        }
        return sat16(static_cast<int32_t>(x) * (int32_t(1) << n));
    }
    return static_cast<int16_t>(asr32(x, clampu(-n, 15)));
}

// Halving of a 33-bit sum, rounding halves to even: (s + bit 1 of s) >> 1.
inline int32_t halve_even_sat(int64_t s) {
    int64_t r = asr64(s + static_cast<int64_t>((static_cast<uint64_t>(s) >> 1) & 1u), 1);
    return sat32(r);
}

// Rounded Q15 product of a 32-bit by a 16-bit value:
// sat32(2*a_hi*b + ((a_lo*b + 0x4000) >> 15)); a_hi = b = -32768 takes the
// high term as 2^31-1 and raises the flag.
inline int32_t mul32x16_rnd(int32_t a, int16_t b) {
    if (hi16(a) == INT16_MIN && b == INT16_MIN) {
        // 2^31 - 1 + ((a_lo * -2^15 + 0x4000) >> 15) = 2^31 - 1 - a_lo.
        giOverflow = 1;
        return INT32_MAX - lo16(a);
    }
    // 2*a_hi*b is a multiple of 2^15 exactly, so the two terms are one
    // rounded product; outside the case above it always fits 32 bits.
    return static_cast<int32_t>(asr64(static_cast<int64_t>(a) * b + 0x4000, 15));
}

// Complex values in an int64_t (real low, imaginary high): componentwise
// wrapping sum and difference.
inline int64_t complex_add(int64_t a, int64_t b) {
    return pack32(wrap32(static_cast<uint32_t>(re32(a)) + static_cast<uint32_t>(re32(b))),
                  wrap32(static_cast<uint32_t>(im32(a)) + static_cast<uint32_t>(im32(b))));
}
inline int64_t complex_sub(int64_t a, int64_t b) {
    return pack32(wrap32(static_cast<uint32_t>(re32(a)) - static_cast<uint32_t>(re32(b))),
                  wrap32(static_cast<uint32_t>(im32(a)) - static_cast<uint32_t>(im32(b))));
}

// A complex value times a Q15 twiddle (real low, imaginary high), each
// product rounded; the sums wrap except for the one case that needs 2^31.
inline int64_t complex_mult_rnd_sat(int64_t x, int32_t w) {
    int32_t xr = re32(x), xi = im32(x);
    int16_t wr = bits16(uint32_t(w)), wi = hi16(w);
    int32_t re = wrap32(static_cast<uint32_t>(mul32x16_rnd(xr, wr)) +
                        static_cast<uint32_t>(mul32x16_rnd(sat32(-int64_t(xi)), wi)));
    int32_t im;
    if (xr == INT32_MIN && wi == INT16_MIN) {
        // (-2^31) * (-1.0) = 2^31 is not representable; add it exactly.
        im = sat32((int64_t(1) << 31) + mul32x16_rnd(xi, wr));
    } else {
        im = wrap32(static_cast<uint32_t>(mul32x16_rnd(xi, wr)) + static_cast<uint32_t>(mul32x16_rnd(xr, wi)));
    }
    return pack32(re, im);
}

}  // namespace tsm_fx
