// Fixed-point basic operations and the overflow flag.
#include "dsp/basic_op.h"

#include "dsp/basic_op_inline.h"
#include "dsp/basic_op_internal.h"

using namespace tsm_fx;

// Sticky and process-wide: once it is 1 it stays so until clearOverflow or popOverflow changes it.
int32_t giOverflow = 0;
// A single save slot, not a stack. A second clearOverflow or setOverflow replaces what the first
// one saved, so save and restore pairs cannot be nested.
int32_t giOldOverflow = 0;

extern "C" {

// ---------------------------------------------------------------------------
// Overflow flag

int32_t isOverflow(void) { return giOverflow; }

int32_t clearOverflow(void) {
    int32_t old = giOverflow;
    giOldOverflow = old;
    giOverflow = 0;
    return old;
}

int32_t setOverflow(void) {
    int32_t old = giOverflow;
    giOldOverflow = old;
    giOverflow = 1;
    return old;
}

// Ends a section opened by clearOverflow: returns the flag the section produced and puts back the
// one from before it. The slot keeps its value, so a second pop restores the same flag again.
int32_t popOverflow(void) {
    int32_t old = giOverflow;
    giOverflow = giOldOverflow;
    return old;
}

// ---------------------------------------------------------------------------
// Saturation, extraction, packing and logic

int16_t s16_saturate_s32(int32_t x) { return op::s16_saturate_s32(x); }
int32_t s32_saturate_s64(int64_t x) { return op::s32_saturate_s64(x); }

// The rounding term is added in 64 bits so that it cannot overflow before the clamp: 0x7fff8000
// would round up to 0x80000000, is held at 0x7fffffff and gives 32767. Ties round upward, so
// 0x00018000 gives 2.
int16_t s16_round_s32_sat(int32_t x) {
    return static_cast<int16_t>(asr32(sat32(static_cast<int64_t>(x) + 0x8000), 16));
}

int16_t s16_extract_s32_h(int32_t x) { return static_cast<int16_t>(asr32(x, 16)); }
int16_t s16_imag_s32(int32_t x) { return s16_extract_s32_h(x); }
int32_t s32_imag_s64(int64_t x) { return static_cast<int32_t>(asr64(x, 32)); }

int16_t s16_extract_s64_h(int64_t x) { return bits16(static_cast<uint64_t>(x) >> 16); }

// Rounds without clamping, and bits above 31 are dropped: 0x7fff8000 gives -32768 here. The
// unsigned addition keeps a carry out of the top bit well defined.
int16_t s16_extract_s64_h_rnd(int64_t x) {
    return bits16((static_cast<uint64_t>(x) + 0x8000u) >> 16);
}

// The range test covers the whole 64-bit value, so on the last return bits 16 to 31 hold the exact
// high half. Both clamped exits raise the overflow flag directly.
int16_t s16_extract_s64_h_sat(int64_t x) {
    if (x > INT32_MAX) {
        giOverflow = 1;
        return INT16_MAX;
    }
    if (x < INT32_MIN) {
        giOverflow = 1;
        return INT16_MIN;
    }
    return bits16(static_cast<uint64_t>(x) >> 16);
}

int32_t s32_deposit_s16_l(int16_t x) { return x; }
int32_t s32_deposit_s16_h(int16_t x) { return op::s32_deposit_s16_h(x); }

// The real part sits in the low half and the imaginary part in the high half, where s16_imag_s32
// reads it; the 64-bit form below follows the same order.
int32_t s32_complex_s16_s16(int16_t re, int16_t im) { return pack16(re, im); }
int64_t s64_complex_s32_s32(int32_t re, int32_t im) { return pack32(re, im); }

int16_t s16_and_s16_s16(int16_t a, int16_t b) { return static_cast<int16_t>(a & b); }
int32_t s32_and_s32_s32(int32_t a, int32_t b) { return a & b; }
int16_t s16_complement_s16(int16_t x) { return static_cast<int16_t>(~x); }

int32_t changed(int32_t a, int32_t b) { return a != b ? 1 : 0; }
// -1 is reserved to mean "no new value", so it can never replace old_value.
int32_t change_if_valid(int32_t old_value, int32_t new_value) {
    return new_value == -1 ? old_value : new_value;
}

// Applies at most one correction, so the result lies in 0..m-1 only for -m <= x < 2m. With m = 10,
// -3 gives 7 and 12 gives 2, but 25 gives 15.
int32_t s32_modwrap_s32_u32(int32_t x, uint32_t m) {
    if (x < 0) return wrap32(static_cast<uint32_t>(x) + m);
    if (static_cast<uint32_t>(x) >= m) return wrap32(static_cast<uint32_t>(x) - m);
    return x;
}

// Reverses the lowest n bits and ignores the rest: with n = 3, 6 (110) becomes 3 (011). For n
// above 32 the low bits land beyond bit 31 and are dropped; the dst test keeps that shift count
// valid.
int32_t s32_bitrev_s32(int32_t x, int32_t n) {
    if (n < 1) return 0;
    uint32_t ux = static_cast<uint32_t>(x);
    uint32_t r = 0;
    for (int32_t i = 0; i < n && i < 32; ++i) {
        int32_t dst = n - 1 - i;
        if (dst < 32 && ((ux >> i) & 1u)) r |= 1u << dst;
    }
    return wrap32(r);
}

// ---------------------------------------------------------------------------
// Additions, negations, absolute values, minimum and maximum

int16_t s16_add_s16_s16(int16_t a, int16_t b) {
    return bits16(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// The addition is done unsigned because signed overflow is undefined; INT32_MAX + 1 wraps to
// INT32_MIN.
int32_t s32_add_s32_s32(int32_t a, int32_t b) {
    return wrap32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int16_t s16_sub_s16_s16(int16_t a, int16_t b) {
    return bits16(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t s32_sub_s32_s32(int32_t a, int32_t b) {
    return wrap32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int16_t s16_add_s16_s16_sat(int16_t a, int16_t b) { return sat16(int32_t(a) + b); }
int16_t s16_sub_s16_s16_sat(int16_t a, int16_t b) { return sat16(int32_t(a) - b); }
int32_t s32_add_s32_s32_sat(int32_t a, int32_t b) { return op::s32_add_s32_s32_sat(a, b); }
int32_t s32_sub_s32_s32_sat(int32_t a, int32_t b) { return op::s32_sub_s32_s32_sat(a, b); }

int64_t s64_add_s32_s32(int32_t a, int32_t b) { return int64_t(a) + b; }
int64_t s64_add_s32_u32(int32_t a, uint32_t b) { return int64_t(a) + int64_t(b); }
int64_t s64_add_s64_s64(int64_t a, int64_t b) { return add64(a, b); }
int64_t s64_add_s64_s32(int64_t a, int32_t b) { return add64(a, b); }
int64_t s64_sub_s64_s64(int64_t a, int64_t b) {
    return wrap64(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Widening before the negation matters for -32768: its negative, 32768, does not fit and is
// clamped to 32767.
int16_t s16_neg_s16_sat(int16_t x) { return sat16(-int32_t(x)); }
int32_t s32_neg_s32_sat(int32_t x) { return sat32(-int64_t(x)); }
// The clamp is to the signed range although the result is unsigned, so -32768 gives 32767, not
// 32768.
uint16_t u16_abs_s16_sat(int16_t x) {
    return static_cast<uint16_t>(sat16(x < 0 ? -int32_t(x) : int32_t(x)));
}
uint32_t u32_abs_s32_sat(int32_t x) {
    return static_cast<uint32_t>(sat32(x < 0 ? -int64_t(x) : int64_t(x)));
}
int16_t s16_min_s16_s16(int16_t a, int16_t b) { return op::s16_min_s16_s16(a, b); }
int16_t s16_max_s16_s16(int16_t a, int16_t b) { return op::s16_max_s16_s16(a, b); }
int32_t s32_min_s32_s32(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t s32_max_s32_s32(int32_t a, int32_t b) { return a > b ? a : b; }

// ---------------------------------------------------------------------------
// Products

int32_t s32_mult_s16_s16(int16_t a, int16_t b) { return op::s32_mult_s16_s16(a, b); }
// The product always fits: the extreme, -32768 * 65535, is -2147450880.
int32_t s32_mult_s16_u16(int16_t a, uint16_t b) { return int32_t(a) * int32_t(b); }
// Without the casts both factors would be promoted to int, and 65535 * 65535 overflows it.
uint32_t u32_mult_u16_u16(uint16_t a, uint16_t b) { return uint32_t(a) * uint32_t(b); }
int64_t s64_mult_s32_s32(int32_t a, int32_t b) { return int64_t(a) * b; }
int64_t s64_mult_s32_u32(int32_t a, uint32_t b) { return int64_t(a) * int64_t(b); }
uint64_t u64_mult_u32_u32(uint32_t a, uint32_t b) { return uint64_t(a) * b; }

// The 32x16 products are assembled from the halves of the 32-bit factor; the
// sum of the two partial products is the exact product.
int64_t s64_mult_s32_s16(int32_t a, int16_t b) { return op::s64_mult_s32_s16(a, b); }
// Multiplying by 65536 instead of shifting keeps negative partial products well defined. For a =
// 0x18000 and b = -2 the parts are -131072 and -65536, together -196608.
int64_t s64_mult_u32_s16(uint32_t a, int16_t b) {
    return int64_t(a >> 16) * b * 65536 + int64_t(a & 0xffffu) * b;
}
int64_t s64_mult_s32_u16(int32_t a, uint16_t b) {
    return int64_t(hi16(a)) * b * 65536 + int64_t(lo16(a)) * b;
}

// Only -32768 * -32768 needs the clamp: doubled it is 2^31, one above INT32_MAX.
int32_t s32_mult_s16_s16_shift_sat(int16_t a, int16_t b) {
    return sat32(2 * (int64_t(a) * b));
}

// A Q15 product: 16384 * 16384 gives 8192 (0.5 * 0.5 = 0.25). Only -32768 * -32768 reaches 32768
// and is clamped.
int16_t s16_mult_s16_s16_shift_sat(int16_t a, int16_t b) {
    return sat16(asr32(int32_t(a) * b, 15));
}

int32_t s32_mult_s32_s32_rnd_sat(int32_t a, int32_t b) {
    // high*high, the two cross products and the top half of low*low: together
    // the product divided by 2^16, rounded at bit 15 and taken as the high word.
    int64_t hh = int64_t(hi16(a)) * hi16(b);
    int64_t cross = int64_t(hi16(a)) * lo16(b) + int64_t(lo16(a)) * hi16(b);
    int64_t ll_top = int64_t((uint64_t(lo16(a)) * lo16(b)) >> 16);
    int64_t p16 = hh * 65536 + cross + ll_top;  // floor(a*b / 2^16)
    // Since p16 is an exact floor, rounding here gives the same result as adding 2^31 to the full
    // product and shifting it by 32. With a = b = 65536, p16 is 65536 and the result is 1.
    return sat32(asr64(p16 + 0x8000, 16));
}

int32_t s32_mult_s32_s16_rnd_sat(int32_t a, int16_t b) { return mul32x16_rnd(a, b); }

// Q15 product of a 32-bit value by a 16-bit one, truncated (no rounding term).
int32_t s32_mls_s32_s16_sat(int32_t a, int16_t b) {
    // The high half contributes a whole number after the division by 2^15, so only the low partial
    // product is floored. The sum exceeds 32 bits only for INT32_MIN * -32768.
    int64_t hi = 2 * (int64_t(hi16(a)) * b);
    int64_t lo = asr64(int64_t(lo16(a)) * b, 15);
    return sat32(hi + lo);
}

int64_t s64_mult_s32_s16_shift(int32_t a, int16_t b, int16_t n) { return op::s64_mult_s32_s16_shift(a, b, n); }
// The net scale is 2^(n - 16): n = 1 shifts the product right by 15. The forms with two 32-bit
// factors subtract 32 instead, and those with two 16-bit factors apply n as it is.
int64_t s64_mult_s32_u16_shift(int32_t a, uint16_t b, int16_t n) {
    return shift64(s64_mult_s32_u16(a, b), int32_t(n) - 16);
}
int64_t s64_mult_u32_s16_shift(uint32_t a, int16_t b, int16_t n) {
    return shift64(s64_mult_u32_s16(a, b), int32_t(n) - 16);
}
int64_t s64_mult_s32_s32_shift(int32_t a, int32_t b, int16_t n) { return op::s64_mult_s32_s32_shift(a, b, n); }
int64_t s64_mult_s32_u32_shift(int32_t a, uint32_t b, int16_t n) {
    return shift64(int64_t(a) * int64_t(b), int32_t(n) - 32);
}
int64_t s64_mult_s16_s16_shift(int16_t a, int16_t b, int16_t n) {
    return shift64(int64_t(a) * b, n);
}
int64_t s64_mult_s16_u16_shift(int16_t a, uint16_t b, int16_t n) {
    return shift64(int64_t(a) * b, n);
}
int64_t s64_mult_u16_u16_shift(uint16_t a, uint16_t b, int16_t n) {
    return shift64(int64_t(a) * b, n);
}

// Approximates a * b * 2^(n - 32) by leaving out the low*low product. The cross terms are shifted
// by n before they lose 16 bits, which keeps their fraction. With a = b = 0x18000 and n = 2 the
// parts are 4 and 4, giving 8 where the full product gives 9.
static int64_t mult_lp(int64_t ahi, int64_t alo, int64_t bhi, int64_t blo, int16_t n) {
    int64_t hh = ahi * bhi;
    int64_t cross = alo * bhi + ahi * blo;
    return add64(shift64(hh, n), asr64(shift64(cross, n), 16));
}
int64_t s64_mult_lp_s32_s32_shift(int32_t a, int32_t b, int16_t n) {
    return mult_lp(hi16(a), lo16(a), hi16(b), lo16(b), n);
}
// The halves of b are taken unsigned, so a set top bit counts as magnitude and not as a sign.
int64_t s64_mult_lp_s32_u32_shift(int32_t a, uint32_t b, int16_t n) {
    return mult_lp(hi16(a), lo16(a), int64_t(b >> 16), int64_t(b & 0xffffu), n);
}

// ---------------------------------------------------------------------------
// Accumulations

int32_t s32_mac_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b) {
    return sat32(int64_t(acc) + int32_t(a) * b);
}

// The doubled product is formed in 32 bits: (-32768)*(-32768) doubles to -2^31.
static int32_t doubled_product32(int16_t a, int16_t b) {
    return wrap32(static_cast<uint32_t>(int32_t(a) * b) * 2u);
}

int32_t s32_msu_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b) {
    return sat32(int64_t(acc) - doubled_product32(a, b));
}
int16_t s16_mac_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b) {
    return s16_round_s32_sat(s32_mac_s32_s16_s16_sat(acc, a, b));
}
int16_t s16_msu_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b) {
    return s16_round_s32_sat(s32_msu_s32_s16_s16_sat(acc, a, b));
}
// The Q31 product is not clamped on its own, only the final sum. INT32_MIN * INT32_MIN contributes
// 2^31, which with acc = -1 gives exactly INT32_MAX.
int32_t s32_mac_s32_s32_s1_sat(int32_t acc, int32_t a, int32_t b) {
    return sat32(int64_t(acc) + asr64(int64_t(a) * b, 31));
}
int32_t s32_mac_s32_s32_s1_rnd_sat(int32_t acc, int32_t a, int32_t b) {
    return sat32(int64_t(acc) + asr64(int64_t(a) * b + (int64_t(1) << 30), 31));
}
int64_t s64_mac_s32_s32(int64_t acc, int32_t a, int32_t b) {
    return add64(acc, int64_t(a) * b);
}
int64_t s64_mac_s64_s16_s16_s1(int64_t acc, int16_t a, int16_t b) {
    return add64(acc, 2 * (int64_t(a) * b));
}
int64_t s64_mac_s64_s16_s16_shift(int64_t acc, int16_t a, int16_t b, int16_t n) {
    return add64(acc, shift64(int64_t(a) * b, n));
}
// The result is clamped to the 32-bit range even though it is returned in 64 bits.
int64_t s64_mac_s64_s16_s16_shift_sat(int64_t acc, int16_t a, int16_t b, int16_t n) {
    return sat32(s64_mac_s64_s16_s16_shift(acc, a, b, n));
}

// A shift of 31 still adds -1 for a negative x; from 32 on nothing is added.
int32_t s32_accu_asr_s32_imm5(int32_t acc, int32_t x, uint32_t n) {
    if (n >= 32) return acc;
    return s32_add_s32_s32(acc, asr32(x, n));
}

// Up to 31 the addition wraps. For larger counts a nonzero x is replaced by the 32-bit extreme of
// its sign and the sum saturates: acc = 5, x = -1, n = 40 gives INT32_MIN + 5.
int32_t s32_accu_asl_s32_imm5(int32_t acc, int32_t x, uint32_t n) {
    if (n <= 31) return s32_add_s32_s32(acc, shl32(x, n));
    if (x > 0) return sat32(int64_t(acc) + INT32_MAX);
    if (x < 0) return sat32(int64_t(acc) + INT32_MIN);
    return acc;
}

// ---------------------------------------------------------------------------
// Shifts

int32_t s32_shl_s32_sat(int32_t x, int16_t n) { return op::s32_shl_s32_sat(x, n); }
// The count is widened before it is negated because 32768 does not fit in 16 bits. A negative n
// shifts left.
int32_t s32_shr_s32_sat(int32_t x, int16_t n) { return shl32_sat(x, -int32_t(n)); }
int16_t s16_shl_s16_sat(int16_t x, int16_t n) { return shl16_sat(x, n); }
int16_t s16_shr_s16_sat(int16_t x, int16_t n) { return shl16_sat(x, -int32_t(n)); }

// Right shifts add the last bit shifted out, so ties go upward: with n = -1, 5 gives 3 and -5
// gives -2. Returning early for n = 0 keeps k - 1 from underflowing, and beyond 31 places even
// INT32_MIN is only half a unit and rounds to 0.
int32_t s32_shl_s32_rnd_sat(int32_t x, int16_t n) {
    if (x == 0 || n == 0) return x;
    if (n > 0) return shl32_sat(x, n);
    if (n < -31) return 0;
    uint32_t k = static_cast<uint32_t>(-int32_t(n));
    return asr32(x, k) + int32_t((static_cast<uint32_t>(x) >> (k - 1)) & 1u);
}
int32_t L_shift_r(int32_t x, int16_t n) { return s32_shl_s32_rnd_sat(x, n); }

int16_t s16_shl_s16_sat_rnd(int16_t x, int16_t n) {
    if (x == 0 || n == 0) return x;
    if (n > 0) return shl16_sat(x, n);
    if (n < -15) return 0;
    uint32_t k = static_cast<uint32_t>(-int32_t(n));
    int32_t r = asr32(x, k) + int32_t((static_cast<uint32_t>(x) >> (k - 1)) & 1u);
    return sat16(r);
}

// Left counts are taken modulo 32, so n = 32 returns x unchanged. Right counts stop at 31, which
// leaves 0 or -1.
int32_t s32_shl_s32(int32_t x, int16_t n) {
    if (n >= 0) return shl32(x, static_cast<uint32_t>(n) & 31u);
    return asr32(x, clampu(-int32_t(n), 31));
}
// Left counts of 16 to 31 push every bit out of the low half and give 0, but 32 is masked to 0 and
// returns x.
int16_t s16_shl_s16(int16_t x, int16_t n) {
    if (n >= 0) return bits16(static_cast<uint32_t>(shl32(x, static_cast<uint32_t>(n) & 31u)));
    return static_cast<int16_t>(asr32(x, clampu(-int32_t(n), 15)));
}
int32_t s32_shr_s32(int32_t x, int16_t n) { return op::s32_shr_s32(x, n); }
int16_t s16_shr_s16(int16_t x, int16_t n) { return op::s16_shr_s16(x, n); }
int64_t s64_shl_s64(int64_t x, int16_t n) { return shift64(x, n); }

// ---------------------------------------------------------------------------
// Bit counts and normalisation

int32_t s32_cl0_s32(int32_t x) { return clz32(static_cast<uint32_t>(x)); }
int32_t s32_cl0_s64(int64_t x) { return clz64(static_cast<uint64_t>(x)); }
// Complementing turns leading ones into leading zeros: -8 becomes 7, giving 29.
int32_t s32_cl1_s32(int32_t x) { return clz32(~static_cast<uint32_t>(x)); }
int32_t s32_cl1_s64(int64_t x) { return clz64(~static_cast<uint64_t>(x)); }

// The left shift that brings x to full scale without losing its sign; 0 gives 0. The 17 covers the
// 16 extra bits of the 32-bit word and the sign bit, so 1 gives 14. Complementing negatives lets
// -32768 give 0 without overflow.
int16_t s16_norm_s16(int16_t x) {
    if (x == 0) return 0;
    uint32_t y = static_cast<uint32_t>(x < 0 ? ~int32_t(x) : int32_t(x));
    return static_cast<int16_t>(clz32(y) - 17);
}

int16_t s16_norm_s32(int32_t x) { return static_cast<int16_t>(norm32(x)); }

// Normalises to 32 bits, not 64, so the result is negative when x needs a right shift: 2^40 has 41
// significant bits and gives -10, which takes it to 2^30.
int16_t s16_norm_s64(int64_t x) {
    if (x == 0) return 0;
    uint64_t y = static_cast<uint64_t>(x < 0 ? ~x : x);
    return static_cast<int16_t>(31 - (64 - clz64(y)));
}

// ---------------------------------------------------------------------------
// Four-lane vector operations

static int16_t lane(int64_t v, unsigned k) { return bits16(static_cast<uint64_t>(v) >> (16 * k)); }

static int64_t pack_lanes(const int16_t l[4]) {
    uint64_t r = 0;
    // The uint16_t cast stops sign extension; without it a -1 in lane 0 would set the bits of
    // every lane above.
    for (unsigned k = 0; k < 4; ++k) r |= uint64_t(static_cast<uint16_t>(l[k])) << (16 * k);
    return wrap64(r);
}

// Each lane is clamped on its own and no carry crosses into the next: 30000 + 10000 gives 32767 in
// that lane alone.
int64_t v64_vaddh_v64_v64_sat(int64_t a, int64_t b) {
    int16_t l[4];
    for (unsigned k = 0; k < 4; ++k) l[k] = sat16(int32_t(lane(a, k)) + lane(b, k));
    return pack_lanes(l);
}
int64_t v64_vsubh_v64_v64_sat(int64_t a, int64_t b) {
    int16_t l[4];
    for (unsigned k = 0; k < 4; ++k) l[k] = sat16(int32_t(lane(a, k)) - lane(b, k));
    return pack_lanes(l);
}
int64_t v64_vasrh_v64(int64_t x, int16_t n) {
    int16_t l[4];
    for (unsigned k = 0; k < 4; ++k) l[k] = s16_shr_s16(lane(x, k), n);
    return pack_lanes(l);
}
// Only the low 16 bits of x are copied into the lanes.
int64_t v64_vsplath_s32(int32_t x) {
    int16_t v = bits16(static_cast<uint32_t>(x));
    int16_t l[4] = {v, v, v, v};
    return pack_lanes(l);
}
// Each product is at most 2^30 in magnitude, so it fits its 32-bit half without clamping.
int64_t v64_vmpyh_v32_v32_sat(int32_t a, int32_t b) {
    int32_t w0 = int32_t(bits16(uint32_t(a))) * bits16(uint32_t(b));
    int32_t w1 = int32_t(hi16(a)) * hi16(b);
    return pack32(w0, w1);
}
// Pairs the low word of w with lane 0 of h and the high word with lane 2; the next function uses
// the odd lanes, 1 and 3, with the same words.
int64_t s64_vrmpywehacc_v64_v64(int64_t acc, int64_t w, int64_t h) {
    int64_t s = int64_t(re32(w)) * lane(h, 0) + int64_t(im32(w)) * lane(h, 2);
    return add64(acc, s);
}
int64_t s64_vrmpywohacc_v64_v64(int64_t acc, int64_t w, int64_t h) {
    int64_t s = int64_t(re32(w)) * lane(h, 1) + int64_t(im32(w)) * lane(h, 3);
    return add64(acc, s);
}
// The four products can total 2^32, so they are summed in 64 bits.
int64_t s64_vrmpyhacc_v64_v64(int64_t acc, int64_t a, int64_t b) {
    int64_t s = 0;
    for (unsigned k = 0; k < 4; ++k) s += int64_t(lane(a, k)) * lane(b, k);
    return add64(acc, s);
}

// ---------------------------------------------------------------------------
// Packed complex operations

int64_t s64_complex_add_s64_s64(int64_t a, int64_t b) { return complex_add(a, b); }
int64_t s64_complex_sub_s64_s64(int64_t a, int64_t b) { return complex_sub(a, b); }
// The sum of two 32-bit parts needs 33 bits, so it is formed in 64 bits and halved before it is
// packed.
int64_t s64_complex_average_s64_s64(int64_t a, int64_t b) {
    return pack32(halve_even_sat(int64_t(re32(a)) + re32(b)),
                  halve_even_sat(int64_t(im32(a)) + im32(b)));
}
// This is half of a - b, taken separately for the real and imaginary parts.
int64_t s64_complex_neg_average_s64_s64_sat(int64_t a, int64_t b) {
    return pack32(halve_even_sat(int64_t(re32(a)) - re32(b)),
                  halve_even_sat(int64_t(im32(a)) - im32(b)));
}
// Only the imaginary half changes; -32768 there becomes 32767.
int32_t s32_complex_conjugate_sat_s32(int32_t x) {
    return pack16(bits16(uint32_t(x)), sat16(-int32_t(hi16(x))));
}
int64_t s64_complex_conjugate_sat_s64(int64_t x) {
    return pack32(re32(x), sat32(-int64_t(im32(x))));
}
int32_t s32_complex_mult_rnd_sat_s32_s32(int32_t a, int32_t b) {
    int64_t ar = bits16(uint32_t(a)), ai = hi16(a);
    int64_t br = bits16(uint32_t(b)), bi = hi16(b);
    // Doubling gives Q31, and the rounding term is added before the clamp so that one clamp covers
    // both. The 64-bit operands hold the doubled sum, which can reach 2^32. Squaring 16384 + 0i
    // gives 2^29 plus the rounding term, whose high half is 8192.
    int32_t re = sat32(2 * (ar * br - ai * bi) + 0x8000);
    int32_t im = sat32(2 * (ar * bi + ai * br) + 0x8000);
    return pack16(static_cast<int16_t>(asr32(re, 16)), static_cast<int16_t>(asr32(im, 16)));
}

int64_t s64_complex_mult_rnd_sat_s64_s32(int64_t x, int32_t w) { return complex_mult_rnd_sat(x, w); }

}  // extern "C"
