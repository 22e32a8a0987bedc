// Fixed-point square root, logarithm, exponential and division by polynomial
// and table approximations with saturating steps.
#include "dsp/tavrik_math.h"

#include <string.h>

#include "dsp/basic_op_inline.h"
#include "dsp/basic_op_internal.h"
#include "dsp/tavrik_math_internal.h"

using namespace tsm_fx;
using namespace tsm_fx::math;

namespace {

// Steps shared by the exponentials: integer part I (16-bit) and the Q31
// polynomial of the fraction, 2^f / 4.
int32_t exp_core(int32_t x, int32_t qi, int16_t k, int16_t* int_part) {
    int32_t n = nrm_abs(x);
    if (n > 11) n = 11;
    // The fraction of t gets 29 - qi + n bits, so the same capped n has to be used in the two
    // steps below that split off the integer part.
    int32_t y = sshl(x, n - 2);
    int32_t t = sshl(mpy_r(y, k), 2);
    // The shift rounds down, which keeps the remaining fraction non-negative: a product k * x of
    // -0.25 splits into -1 and 0.75.
    int16_t ip = sat16(sshl(t, int64_t(qi) - 29 - n));
    int32_t f = add_sat(t, -static_cast<int64_t>(sshl(ip, 29 - int64_t(qi) + n)));
    // Brings the fraction to 29 fraction bits whatever qi and n were, the fixed scale the
    // polynomial coefficients expect.
    f = sshl(f, int64_t(qi) - n);
    int16_t h = horner_var(f);
    int32_t p = add_sat(mpy_r(f, 2550), 121266074);
    p = horner(p, h, 373751471);
    p = horner(p, h, 0x20000000);
    *int_part = ip;
    return p;
}

// Negates in unsigned arithmetic so that INT32_MIN gives 2^31 instead of overflowing.
uint32_t magnitude(int32_t x) {
    return x < 0 ? static_cast<uint32_t>(0) - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
}

// (|num| * 2^q) / |den| truncated, saturated at 0x7fffffff; den != 0.
int32_t div_mag_qx(uint32_t num, uint32_t den, int32_t q) {
    unsigned __int128 quo;
    if (q >= 0) {
        // Beyond 95 the shifted numerator might not fit 128 bits; any non-zero num already
        // saturates there, since den is below 2^32.
        if (q > 95) return num ? sat32(INT64_MAX) : 0;
        quo = (static_cast<unsigned __int128>(num) << q) / den;
    } else {
        // num is below 2^32, so the quotient is 0 long before this bound, which also keeps the
        // shifted divisor within 128 bits.
        if (q < -63) return 0;
        quo = static_cast<unsigned __int128>(num) / (static_cast<unsigned __int128>(den) << -q);
    }
    // The limit applies to the magnitude, before the sign is put on: INT32_MIN / 1 with q = 0
    // gives -0x7fffffff and raises the flag.
    if (quo > INT32_MAX) {
        giOverflow = 1;
        return INT32_MAX;
    }
    return static_cast<int32_t>(quo);
}

int32_t apply_sign(int32_t v, bool negative) { return negative ? -v : v; }

// Left shifts that normalise a 64-bit value into the signed 32-bit range
// (negative for a right shift); 0 for 0.
int32_t norm64_to32(int64_t x) { return s16_norm_s64(x); }

// Keeps only the low 32 bits, so n must come from norm64_to32 or be no larger.
int32_t shift64_to32(int64_t x, int32_t n) {
    return static_cast<int32_t>(shift64(x, n));
}

// v * 2^k saturated to 32 bits; a right shift (k < 0) is arithmetic, rounding
// half up when asked.
int32_t shift_to32(int64_t v, int64_t k, bool round) {
    if (v == 0) return 0;
    if (k >= 0) {
        // The range test comes before the shift, because v * 2^k could overflow 64 bits; from k =
        // 32 on, any non-zero v is out of range.
        if (k >= 32 || v > (INT64_MAX >> k) || v < asr64(INT64_MIN, static_cast<uint32_t>(k)))
            return sat32(v > 0 ? INT64_MAX : INT64_MIN);
        return sat32(v * (int64_t(1) << k));
    }
    if (k < -63) return round ? 0 : (v < 0 ? -1 : 0);
    uint32_t s = static_cast<uint32_t>(-k);
    if (round) v = add64(v, int64_t(1) << (s - 1));
    return sat32(asr64(v, s));
}

}  // namespace

extern "C" {

// Uses the cubic polynomial. sqrt_common makes the exponent even so that it halves exactly: 2^30
// with qi = 1 (1.0) becomes mantissa 2^29 and exponent 0, and the result for qo = 1 is again close
// to 2^30.
int32_t sqrt_compute(int32_t x, int32_t qi, int32_t qo) { return sqrt_common(x, qi, qo, false); }

int32_t sqrt_compute_Nth(int32_t x, int32_t qi, int32_t qo) {
    return sqrt_common(x, qi, qo, true);
}

int32_t log_compute(int32_t x, int32_t qi, int32_t qo, int16_t k) {
    if (x <= 0) return INT32_MIN;
    int32_t n = nrm(x);
    // E is a 32-bit value: a format beyond it saturates.
    int32_t e = sat32(int64_t(qi) - n - 1);
    // Splits x into 2^e times a mantissa in [1, 2), held as m / 2^29. The polynomial then yields
    // log2 of that mantissa with 29 fraction bits, near 0 for m = 2^29.
    int32_t m = sshl(x, n - 1);
    int16_t h = horner_var(m);
    int32_t p = add_sat(mpy_r(m, 6030), -627477998);
    p = horner(p, h, 1728033536);
    p = horner(p, h, -1199351058);

    int32_t mant = mpy_r(p, k);
    // After the product with k (Q14), mant has 28 fraction bits, which is the format for qo = 3;
    // other formats need a rounded right shift or a saturating left shift.
    if (qo >= 4) {
        int64_t half = qo - 4 > 40 ? (int64_t(1) << 40) : (int64_t(1) << (qo - 4));
        mant = asr32(add_sat(mant, half), clampu(qo - 3, 31));
    } else if (qo < 3) {
        mant = sshl(mant, 3 - int64_t(qo));
    }

    // Normalising e before the product keeps its low bits. With x = 2^30, qi = 4 (8.0), k = 16384
    // and qo = 5, e is 3, c is 29, and expo goes from 3 * 2^28 to 3 * 2^26, which is 3.0.
    int32_t c = nrm(e);
    int32_t expo = mpy_r(sshl(e, c), k);
    expo = sshl(expo, 32 - c - int64_t(qo));
    return add_sat(mant, expo);
}

int32_t exp_compute(int32_t x, int32_t qi, int32_t qo, int16_t k) {
    int16_t ip;
    int32_t p = exp_core(x, qi, k, &ip);
    // p is 2^f / 4, so the 2 restores the factor 4 and ip supplies the integer power; a negative
    // count becomes a saturating left shift.
    return scale_out(p, int64_t(qo) - 2 - ip);
}

int32_t exp_compute_variable_q(int32_t x, int32_t qi, int16_t* e, int16_t k) {
    int16_t ip;
    int32_t p = exp_core(x, qi, k, &ip);
    if (e) *e = ip;
    return p;
}

int32_t inv_sqrt_65(int32_t x) {
    if (x <= 0) return 0x3fffffff;
    int32_t n = nrm(x);
    // Any table entry that is not positive means a right shift by one, whatever its value.
    int32_t u = exp_l[n] > 0 ? shl32(x, static_cast<uint32_t>(exp_l[n])) : asr32(x, 1);
    int32_t i = u >> 25;
    // The top six bits of u pick the table interval, at most 63, so i + 1 stays inside the 65
    // entries; g is the position within it in 1/65536 steps, lowest bit clear.
    int32_t g = (u >> 9) & 0xfffe;
    int32_t ti = inv_sqrt_table_65[i];
    int32_t tn = inv_sqrt_table_65[i + 1];
    return (ti * 65536 - g * (ti - tn)) >> exp_r[n];
}

int16_t s16_div_s16_s16_sat(int16_t num, int16_t den) {
    if (num == 0) return 0;
    if (num < 0 || den <= 0 || num >= den) return INT16_MAX;
    // num < den keeps the quotient below 32768: 1 / 3 gives 10922.
    return static_cast<int16_t>((static_cast<int32_t>(num) * 32768) / den);
}

int32_t s32_div_s32_s32_normalized(int32_t num, int32_t den, int16_t* e) {
    return op::s32_div_s32_s32_normalized(num, den, e);
}

int32_t s32_div_s32_s32_sat(int32_t num, int32_t den, int32_t q) {
    if (num == 0) return 0;
    // The sign of num plays no part here: q = 1 gives 0x40000000 and q = 15 gives 0x10000.
    if (den == 0) {
        if (q <= 0) return 0x7fff0000;
        return q >= 16 ? 0 : (32768 >> q) * 65536;
    }
    int16_t e;
    int32_t m = s32_div_s32_s32_normalized(num, den, &e);
    // The mantissa moves to Q31 first, then the exponent is set against q: m = 16384 with e = 1 is
    // 1.0, and q = 2 gives 2^29.
    return sshl(sshl(m, 16), int64_t(e) - q);
}

int32_t divide_int32(int32_t num, int32_t den) {
    if (den == 0) return 0;
    uint32_t an = magnitude(num), ad = magnitude(den);
    if (an < ad) return 0;
    // The 64-bit quotient lets INT32_MIN / -1 reach 2^31 and saturate.
    int64_t quo = static_cast<int64_t>(an / ad);
    return sat32((num < 0) != (den < 0) ? -quo : quo);
}

int32_t divide_int32_qx(int32_t num, int32_t den, int32_t q) {
    // Tested before the divisor, so 0 / 0 gives 0 rather than -1.
    if (num == 0) return 0;
    if (den == 0) return -1;
    return apply_sign(div_mag_qx(magnitude(num), magnitude(den), q), (num < 0) != (den < 0));
}

int32_t divide_qx(int32_t num, int32_t den, int32_t q) {
    if (num == 0) return 0;
    bool negative = (num < 0) != (den < 0);
    uint32_t an = magnitude(num), ad = magnitude(den);
    if (an == ad) {
        if (q < 0) return 0;
        // 2^31 does not fit, so q = 31 returns the nearest value without raising the flag; only
        // larger q raises it.
        if (q >= 31) {
            if (q > 31) giOverflow = 1;
            return apply_sign(INT32_MAX, negative);
        }
        return apply_sign(int32_t(1) << q, negative);
    }
    // The sign of num is applied here too: a zero divisor gives -1 for positive num and 1 for
    // negative num, unlike divide_int32_qx.
    if (ad == 0) return apply_sign(-1, negative);
    return apply_sign(div_mag_qx(an, ad, q), negative);
}

int32_t divide_dp(int64_t num, int64_t den, int32_t q) {
    if (den == 0 || num == 0) return 0;
    // Numerator into the signed 32-bit range, denominator magnitude into
    // [2^30, 2^31); counts are left shifts (negative: right).
    int32_t sn = norm64_to32(num);
    int32_t nn = shift64_to32(num, sn);
    uint64_t ad = den < 0 ? uint64_t(0) - static_cast<uint64_t>(den) : static_cast<uint64_t>(den);
    // Bit 63 - clz64(ad) is the top set bit: den = 3 gives sd = 29 and d = 3 * 2^29.
    int32_t sd = 30 - (63 - clz64(ad));
    int64_t d = sd >= 0 ? static_cast<int64_t>(ad << sd) : static_cast<int64_t>(ad >> -sd);
    // Newton reciprocal of D = d / 2^31 in Q30, starting from 4/3.
    int64_t r = 0x55555555;
    // With D in [0.5, 1) the relative error starts at no more than 1/3 and squares each round.
    // Four rounds leave up to 3^-16, still coarser than Q30; the fifth goes below it.
    for (int i = 0; i < 5; ++i) {
        int64_t dr = asr64(d * r, 31);  // D*r in Q30
        int64_t two_minus = (int64_t(1) << 31) - dr;  // 2 - D*r in Q30
        r = asr64(r * two_minus, 30);
    }
    // nn * r = 2^61 * N/D; num/den * 2^q = nn * r * 2^(sd - sn + q - 61).
    int64_t prod = static_cast<int64_t>(nn) * r;
    if (den < 0) prod = -prod;
    // Rounding absorbs a slightly low reciprocal: 6 / 3 with q = 0 has sn = 28 and sd = 29, and
    // the shift by -60 gives 2.
    return shift_to32(prod, int64_t(sd) - sn + q - 61, true);
}

int32_t audio_divide_sp(int32_t num, int32_t den, int32_t q) {
    // Comes before the zero test on num, so 0 / 0 saturates to INT32_MAX and raises the flag.
    if (den == 0) {
        giOverflow = 1;
        return num < 0 ? INT32_MIN : INT32_MAX;
    }
    if (num == 0) return 0;
    int32_t sn = nrm(num);
    int64_t nn = static_cast<int64_t>(num) * (int64_t(1) << sn);
    uint32_t ad = magnitude(den);
    int32_t sd = clz32(ad) - 1;  // ad << sd in [2^30, 2^31); -1 for 2^31
    int64_t d = shift64(static_cast<int64_t>(ad), sd);
    const int64_t two = 0x4000000000000000LL;  // 2.0 in Q61
    // First Newton step from 4/3, unrolled with constants: 2 - D * 4/3 in Q29, then times 4/3 in
    // Q33 to give r in Q30. The loop adds four more.
    int64_t r = asr64(two - d * 0x55555555LL, 32);
    r = asr64(r * 11453246120LL, 32);
    for (int i = 0; i < 4; ++i) r = asr64(asr64(two - r * d, 32) * r, 29);
    // nn * r / 2^30 = nn / D with D = d / 2^31.
    int64_t prod = asr64(nn * r, 30);
    if (den < 0) prod = -prod;
    // The unrounded shift goes toward minus infinity: with q = 4, 1 / 3 gives 5 but -1 / 3 gives
    // -6.
    return shift_to32(prod, int64_t(sd) - sn - 31 + q, false);
}

int64_t dsplib_approx_invert(int32_t x) {
    if (x <= 0) return -1;
    int32_t n = nrm(x);
    int32_t y = shl32(x, static_cast<uint32_t>(n));
    // y is in [2^30, 2^31), so i is 0..7 and i + 1 stays within the nine entries. The result reads
    // 1/x = mant * 2^(exponent - 30): x = 3 gives i = 4, a mantissa near 2/3 * 2^31 and exponent
    // -2.
    int32_t i = (y >> 27) - 8;
    int32_t mant = invTable[i] * 65536 + (invTable[i + 1] - invTable[i]) * ((y >> 11) & 0xffff);
    return pack32(mant, n - 31);
}

int64_t dsplib_approx_divide(int32_t num, int32_t den) {
    int64_t inv = dsplib_approx_invert(den);
    if (inv == -1) return -1;
    int16_t r16 = hi16(add_sat(re32(inv), 0x8000));
    int32_t sn = nrm(num);
    int32_t nn = sshl(num, sn);
    int32_t mant = mpy_r(nn, r16);
    int32_t sd = im32(inv) + 31;
    // Here the quotient is mant * 2^exponent directly, without the offset of 30 that
    // dsplib_approx_invert needs: 6 / 3 gives about 2^30 with exponent -29.
    return pack32(mant, sd - 31 + 1 - sn);
}

int64_t dsplib_newtons_invert(int32_t x) {
    int32_t n = nrm_abs(x);
    int32_t y = shl32(x, static_cast<uint32_t>(n));
    int64_t h = hi16(y);
    // The iteration converges for positive x; products wrap in 64 bits so that
    // a negative x gives a defined (meaningless) value instead of overflowing.
    auto mul = [](int64_t a, int64_t b) { return wrap64(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); };
    // Folds the first Newton step into constants. r settles at 2^29 / h, so 1/x is about r * 2^(n
    // - 45): x = 3 has n = 29, h = 24576 and r near 21845.
    int64_t r = asr64(add64(mul(asr64(h * -21845 + 0x40008000LL, 16), 174760), 32768), 16);
    for (int i = 0; i < 4; ++i) {
        int64_t c = asr64(wrap64(0x40008000ULL - static_cast<uint64_t>(mul(r, h))), 16);
        r = asr64(add64(mul(mul(r, c), 8), 32768), 16);
    }
    return pack32(static_cast<int32_t>(r), n);
}

size_t memsmove(void* dst, size_t dst_size, const void* src, size_t src_size) {
    size_t n = dst_size < src_size ? dst_size : src_size;
    // A null pointer counts as nothing copied, so callers can rely on the returned count alone.
    if (n == 0 || !dst || !src) return 0;
    memmove(dst, src, n);
    return n;
}

size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size) {
    return memsmove(dst, dst_size, src, src_size);
}

}  // extern "C"
