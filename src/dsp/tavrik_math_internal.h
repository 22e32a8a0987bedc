// Inline steps of the fixed-point math functions (saturating shifts, rounded
// products, Horner steps, the square-root polynomial), shared by
// tavrik_math.cpp and the callers that run them per spectrum bin.
#pragma once

#include <stdint.h>

#include "dsp/basic_op_internal.h"

namespace tsm_fx {
namespace math {

// Shift counts and exponents derived from the caller's format arguments are
// formed in 64 bits: q may be any 32-bit value, and q - 2 or 32 - q must not
// overflow.

// Right-shift amount of a non-positive count, capped at 31.
inline uint32_t rshift_amount(int64_t n) { return n < -31 ? 31u : static_cast<uint32_t>(-n); }

// Saturating shift by a signed count: a left shift that changes the value
// clips (raising the flag); a right shift is arithmetic, 0 or -1 from 31 on.
inline int32_t sshl(int32_t x, int64_t n) {
    if (x == 0 || n == 0) return x;
    if (n > 0) {
        if (n >= 32) return sat32(x > 0 ? INT64_MAX : INT64_MIN);
        return sat32(static_cast<int64_t>(x) * (int64_t(1) << n));
    }
    return asr32(x, rshift_amount(n));
}

// Rounded 32x16 product: ((a & 0xffff)*h + 2^14) >> 15 plus 2*(a >> 16)*h,
// the exact sum saturated to 32 bits. The high term is a multiple of 2^15,
// so the sum is the rounded product (a*h + 2^14) >> 15 of one multiply.
inline int32_t mpy_r(int32_t a, int16_t h) { return sat32(asr64(static_cast<int64_t>(a) * h + 0x4000, 15)); }

inline int32_t add_sat(int32_t a, int64_t b) { return sat32(static_cast<int64_t>(a) + b); }

// Rounded Q15 copy of a normalised mantissa: the Horner variable.
inline int16_t horner_var(int32_t m) { return hi16(add_sat(m, 0x8000)); }

inline int32_t horner(int32_t v, int16_t h, int32_t c) { return add_sat(sshl(mpy_r(v, h), 2), c); }

// Normalisation count n(x): left shifts into [2^30, 2^31) (or [-2^31, -2^30]).
inline int32_t nrm(int32_t x) { return norm32(x); }

// The same, taken as 0 whenever |x| >= 2^30 (so also for -2^30 itself).
inline int32_t nrm_abs(int32_t x) { return (x >= (1 << 30) || x <= -(1 << 30)) ? 0 : norm32(x); }

// Final scaling of a Q31 polynomial value: rounded right shift for s > 0,
// saturating left shift for s < 0.
inline int32_t scale_out(int32_t p, int64_t s) {
    if (s > 0) {
        int64_t half = s > 40 ? (int64_t(1) << 40) : (int64_t(1) << (s - 1));
        return asr32(add_sat(p, half), s > 31 ? 31u : static_cast<uint32_t>(s));
    }
    if (s < 0) return sshl(p, -s);
    return p;
}

inline int32_t sqrt_common(int32_t x, int32_t qi, int32_t qo, bool quartic) {
    if (x <= 0) return 0;
    int32_t n = nrm(x);
    int64_t e = int64_t(qi) - n - 1;
    int64_t e_even = e - (e & 1);  // rounded down to even
    int32_t m = sshl(x, int64_t(qi) - 2 - e_even);
    int16_t h = horner_var(m);
    int32_t p;
    if (quartic) {
        p = add_sat(asr32(mpy_r(m, -20234), 8), 17131329);
        p = horner(p, h, -96397849);
        p = horner(p, h, 411055888);
        p = horner(p, h, 206376491);
    } else {
        p = add_sat(mpy_r(m, 293), -55290762);
        p = horner(p, h, 354655825);
        p = horner(p, h, 232705337);
    }
    return scale_out(p, int64_t(qo) - 2 - e_even / 2);
}

// sqrt_common(x, 41, 36, false) followed by the 16-bit saturation, without
// branches on the exponent (the filter bank takes 255 of these per frame and
// their exponent parity is unpredictable); the flag is collected in ov
// instead of being raised. Over x > 0 the only saturations of the general
// form that can occur are the rounding of the Horner variable (m + 2^15 past
// 2^31 - 1) and the final 16-bit one; the polynomial steps and the scaling
// stay within 32 bits and the root is never negative. An exhaustive run
// over all 2^32 inputs checked this and the results and flags against the
// general form.
inline int16_t sqrt_q41_q36_16(int32_t x, bool& ov) {
    const uint32_t ux = x > 0 ? static_cast<uint32_t>(x) : 1u;
    const int32_t n = __builtin_clz(ux) - 1;  // nrm(x), 0..30
    const int32_t e_even = (40 - n) & ~1;     // exponent 41 - n - 1, rounded down to even
    // The normalising shift 39 - e_even is -1..29 and never saturates.
    const int64_t m = static_cast<int64_t>(static_cast<uint64_t>(ux) << (40 - e_even)) >> 1;
    const int64_t mh = m + 0x8000;
    const bool round_sat = mh > INT32_MAX;
    const int16_t h = static_cast<int16_t>((round_sat ? INT32_MAX : mh) >> 16);  // horner_var(m), m > 0
    auto mpy = [](int64_t a, int16_t b) { return asr64(a * b + 0x4000, 15); };
    int64_t p = mpy(m, 293) - 55290762;
    p = mpy(p, h) * 4 + 354655825;
    p = mpy(p, h) * 4 + 232705337;
    const uint32_t s = static_cast<uint32_t>(34 - e_even / 2);  // 14..29
    const int64_t r = (p + (int64_t(1) << (s - 1))) >> s;       // p + half > 0
    const bool root_sat = r > INT16_MAX;
    ov |= x > 0 && (round_sat || root_sat);
    return x > 0 ? static_cast<int16_t>(root_sat ? INT16_MAX : r) : 0;
}

// sqrt_q41_q36_16 of n values (root_block.cpp); true when any of them
// raises the flag.
bool sqrt_q41_q36_16_block(const int32_t* power, int16_t* out, uint32_t n);

}  // namespace math
}  // namespace tsm_fx
