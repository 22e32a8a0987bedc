// Inline forms of the basic operations that the engines call for every
// feature value, state or duration of a frame. The exported functions of
// basic_op.cpp and tavrik_math.cpp are these same bodies; per-frame code
// calls op:: directly so that each step compiles in place.
#pragma once

#include <stdint.h>

#include "dsp/basic_op_internal.h"
#include "dsp/tavrik_math_internal.h"

namespace tsm_fx {
namespace op {

inline int16_t s16_saturate_s32(int32_t x) { return sat16(x); }
inline int32_t s32_saturate_s64(int64_t x) { return sat32(x); }
inline int32_t s32_deposit_s16_h(int16_t x) { return shl32(x, 16); }
inline int16_t s16_min_s16_s16(int16_t a, int16_t b) { return a < b ? a : b; }
inline int16_t s16_max_s16_s16(int16_t a, int16_t b) { return a > b ? a : b; }
inline int32_t s32_add_s32_s32_sat(int32_t a, int32_t b) { return sat32(int64_t(a) + b); }
inline int32_t s32_sub_s32_s32_sat(int32_t a, int32_t b) { return sat32(int64_t(a) - b); }
inline int32_t s32_mult_s16_s16(int16_t a, int16_t b) { return int32_t(a) * b; }

// The 32x16 products are assembled from the halves of the 32-bit factor; the
// sum of the two partial products is the exact product.
inline int64_t s64_mult_s32_s16(int32_t a, int16_t b) { return int64_t(hi16(a)) * b * 65536 + int64_t(lo16(a)) * b; }
inline int64_t s64_mult_s32_s16_shift(int32_t a, int16_t b, int16_t n) {
    return shift64(s64_mult_s32_s16(a, b), int32_t(n) - 16);
}
inline int64_t s64_mult_s32_s32_shift(int32_t a, int32_t b, int16_t n) {
    return shift64(int64_t(a) * b, int32_t(n) - 32);
}

inline int32_t s32_shl_s32_sat(int32_t x, int16_t n) { return shl32_sat(x, n); }
inline int32_t s32_shr_s32(int32_t x, int16_t n) {
    if (n >= 0) return asr32(x, clampu(n, 31));
    return shl32(x, static_cast<uint32_t>(-int32_t(n)) & 31u);
}
inline int16_t s16_shr_s16(int16_t x, int16_t n) {
    if (n >= 0) return static_cast<int16_t>(asr32(x, clampu(n, 15)));
    return bits16(static_cast<uint32_t>(shl32(x, static_cast<uint32_t>(-int32_t(n)) & 31u)));
}

// Normalised quotient: q in Q15 of the leading bits and the exponent e with
// num / den = q * 2^(e - 15) roughly.
inline int32_t s32_div_s32_s32_normalized(int32_t num, int32_t den, int16_t* e) {
    int16_t dummy;
    if (!e) e = &dummy;
    if (num == 0) {
        *e = 0;
        return 0;
    }
    const bool negative = (num < 0) != (den < 0);
    const int32_t an = sat32(num < 0 ? -static_cast<int64_t>(num) : num);
    const int32_t ad = sat32(den < 0 ? -static_cast<int64_t>(den) : den);
    if (ad == 0) {
        *e = 15;
        return negative ? -65535 : 65535;
    }
    const int32_t nn = math::nrm(an), nd = math::nrm(ad);
    const int32_t a = math::sshl(an, nn - 1);  // [2^29, 2^30)
    const int32_t b = math::sshl(ad, nd);      // [2^30, 2^31)
    const int32_t ah = a >> 16, bh = b >> 16;
    int32_t q;
    if (ah == bh) {
        q = 32767;
    } else if (ah >= 0 && ah < bh) {
        // The 15 restoring steps below with a remainder that starts under
        // the divisor give exactly floor(ah * 2^15 / bh).
        q = (ah << 15) / bh;
    } else {
        q = 0;
        int32_t r = ah;
        for (int i = 0; i < 15; ++i) {
            r <<= 1;
            q <<= 1;
            if (r >= bh) {
                r -= bh;
                q |= 1;
            }
        }
    }
    *e = static_cast<int16_t>(1 - nn + nd);
    return negative ? -q : q;
}

}  // namespace op
}  // namespace tsm_fx
