// Fixed-point math functions: worked values, accuracy against double
// precision over their ranges, division against exact integer models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"
#include "dsp/tavrik_math_internal.h"

namespace {

// Most functions here report clipping through the global flag, and the accuracy tests assert that
// it stays zero over the ordinary range. Clearing it first keeps a saturating case in one test
// from failing another.
class TavrikMath : public ::testing::Test {
protected:
    void SetUp() override { giOverflow = 0; }
};

// q counts integer bits: one unit is 2^(q - 31), so with q = 15 the value 1 << 16 stands for 1.0,
// and a larger q means more range and less precision.
double from_q(int64_t v, int q) { return std::ldexp(double(v), q - 31); }

TEST_F(TavrikMath, WorkedValues) {
    // The root of 100 would be 10 * 65536 = 655360. The pinned 654473 is about 0.14 percent lower,
    // so this row fixes the approximation itself and not just its accuracy.
    EXPECT_EQ(sqrt_compute(100 << 16, 15, 15), 654473);
    EXPECT_NEAR(sqrt_compute(0x40000000, 0, 0), 1518500250, 1518500250 * 0.0015);
    // With 24 integer bits 1 << 20 is 8192, whose natural logarithm is 9.0109. In units of 2^-11
    // that is about 18454, one away from the pinned result. The next row is the logarithm of 128 /
    // 128 = 1.
    EXPECT_EQ(log_compute(1 << 20, 24, 20, 0x2c5c), 18453);
    EXPECT_EQ(log_compute(128, 24, 20, 0x2c5c), 0);
    // The argument is -0.5 and the output unit 2^-23, so the exact answer is about 5087948; the
    // pinned value is some 0.015 percent above it.
    EXPECT_EQ(exp_compute(-32768, 15, 8, 0x2e2b), 5088694);
    EXPECT_EQ(exp_compute(0, 15, 8, 0x2e2b), 8388608);
    // The result carries a factor of 2^30: 2^30 / sqrt(2^28) = 65536, approximated as 65534.
    EXPECT_EQ(inv_sqrt_65(1 << 28), 65534);
    EXPECT_NEAR(inv_sqrt_65(1), 1 << 30, (1 << 30) * 0.001);
    EXPECT_EQ(divide_int32(7, 2), 3);
    EXPECT_EQ(divide_int32(-7, 2), -3);
    EXPECT_EQ(divide_int32(3, 5), 0);
    int16_t e = -99;
    // The result means mantissa * 2^(e - 15), so 10922 with e = 0 is 0.3333.
    EXPECT_EQ(s32_div_s32_s32_normalized(1, 3, &e), 10922);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(giOverflow, 0);
}

// Each function answers zero and negative input with a fixed value instead of failing, so callers
// cannot tell the two apart. For the packed reciprocal, -1 means all bits set in both halves.
TEST_F(TavrikMath, NonPositiveArguments) {
    for (int32_t x : {0, -1, INT32_MIN}) {
        EXPECT_EQ(sqrt_compute(x, 15, 15), 0);
        EXPECT_EQ(sqrt_compute_Nth(x, 15, 15), 0);
        EXPECT_EQ(log_compute(x, 24, 20, 0x2c5c), INT32_MIN);
        EXPECT_EQ(inv_sqrt_65(x), 0x3fffffff);
        EXPECT_EQ(dsplib_approx_invert(x), -1);
    }
}

TEST_F(TavrikMath, ExtremeFormatArgumentsSaturateWithoutOverflow) {
    // Shift counts formed from the format arguments (q - 2, 32 - q, ...) must
    // not overflow for any 32-bit q; the sanitizer build checks that.
    struct Case {
        const char* what;
        int32_t got;
        int32_t want;
    };
    int16_t e = 0;
    // For the roots, logarithm and exponential q is a number of integer bits, so a far too small
    // output q saturates and a far too large one gives 0. For the two Newton divisions q is a left
    // shift of the quotient, so the directions are reversed.
    const Case cases[] = {
        {"sqrt, output format far below", sqrt_compute(1 << 20, 15, INT32_MIN), INT32_MAX},
        {"sqrt, output format far above", sqrt_compute(1 << 20, 15, INT32_MAX), 0},
        {"quartic sqrt, input format far below", sqrt_compute_Nth(1 << 20, INT32_MIN, 15), 0},
        {"exp, output format far below", exp_compute(0, 15, INT32_MIN, 0x2e2b), INT32_MAX},
        {"exp, output format far above", exp_compute(0, 15, INT32_MAX, 0x2e2b), 0},
        {"log, input format far below", log_compute(1 << 20, INT32_MIN, 20, 0x2c5c), INT32_MIN},
        {"log, output format far below", log_compute(1 << 20, 24, INT32_MIN, 0x2c5c), INT32_MAX},
        {"saturated division, q far below", s32_div_s32_s32_sat(1, 3, INT32_MIN), INT32_MAX},
        {"saturated division, q far above", s32_div_s32_s32_sat(1, 3, INT32_MAX), 0},
        {"Newton division, q far above", divide_dp(1, 1, INT32_MAX), INT32_MAX},
        {"Newton division, q far below", divide_dp(1, 1, INT32_MIN), 0},
        {"single Newton division, q far below", audio_divide_sp(-1, 1, INT32_MIN), -1},
        {"single Newton division, q far above", audio_divide_sp(1, 3, INT32_MAX), INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    (void)exp_compute_variable_q(100, INT32_MAX, &e, 0x2e2b);
    (void)exp_compute_variable_q(100, INT32_MIN, &e, 0x2e2b);
    (void)exp_compute(-100, INT32_MIN + 1, INT32_MAX - 1, 0x2e2b);
}

TEST_F(TavrikMath, SquareRootAccuracy) {
    std::mt19937 rng(7);
    struct Fmt {
        int qi, qo;
    };
    // Formats of the callers (the front end's 41/36, the normaliser's 15/15) and others.
    for (Fmt f : {Fmt{0, 0}, Fmt{15, 15}, Fmt{18, 18}, Fmt{41, 36}, Fmt{31, 16}, Fmt{-4, -2}}) {
        double worst = 0, worst_nth = 0;
        for (int i = 0; i < 20000; ++i) {
            // Shifting by 1 to 31 spreads the samples over all magnitudes and clears the sign bit,
            // and setting the lowest bit rules out zero, so each x is positive.
            int32_t x = int32_t(rng() >> (rng() % 31 + 1)) | 1;
            double want = std::sqrt(from_q(x, f.qi));
            double got = from_q(sqrt_compute(x, f.qi, f.qo), f.qo);
            double got_nth = from_q(sqrt_compute_Nth(x, f.qi, f.qo), f.qo);
            double unit = std::ldexp(1.0, f.qo - 31);  // one output unit
            // Relative error of the polynomial plus one unit of output rounding.
            worst = std::fmax(worst, (std::fabs(got - want) - unit) / want);
            worst_nth = std::fmax(worst_nth, (std::fabs(got_nth - want) - unit) / want);
        }
        EXPECT_LT(worst, 0.0022) << f.qi << " " << f.qo;
        EXPECT_LT(worst_nth, 0.0007) << f.qi << " " << f.qo;
    }
    // 41/36: the rounded integer square root of the power.
    EXPECT_NEAR(sqrt_compute(1000000, 41, 36), 1000, 2);
    EXPECT_EQ(sqrt_compute(1, 41, 36), 1);
    EXPECT_EQ(giOverflow, 0);
    // An output format too small for the root saturates.
    EXPECT_EQ(sqrt_compute(INT32_MAX, 31, 0), INT32_MAX);
    EXPECT_EQ(giOverflow, 1);
}

TEST_F(TavrikMath, LogarithmAccuracy) {
    std::mt19937 rng(8);
    for (int qi : {0, 15, 24, 31}) {
        for (int qo : {20, 15, 26}) {
            double worst = 0;
            for (int i = 0; i < 5000; ++i) {
                int32_t x = int32_t(rng() >> (rng() % 31 + 1)) | 1;
                double want = std::log(from_q(x, qi));
                double got = from_q(log_compute(x, qi, qo, 0x2c5c), qo);
                // Absolute error is measured here because the logarithm passes through zero, where
                // a relative one has no meaning.
                worst = std::fmax(worst, std::fabs(got - want) - 2 * std::ldexp(1.0, qo - 31));
            }
            EXPECT_LT(worst, 0.0025) << qi << " " << qo;
        }
    }
    // k = 16384 gives log2.
    EXPECT_NEAR(from_q(log_compute(1 << 27, 31, 20, 16384), 20), 27.0, 0.002);
    EXPECT_EQ(giOverflow, 0);
}

TEST_F(TavrikMath, ExponentialAccuracy) {
    std::mt19937 rng(9);
    double worst = 0;
    for (int i = 0; i < 20000; ++i) {
        // Arguments stay below 4, so the result stays under 54.6 and fits the 8 integer bits asked
        // for below.
        int32_t x = int32_t(rng() % (8 << 16)) - (4 << 16);  // -4 .. 4 in Q16
        double want = std::exp(from_q(x, 15));
        double got = from_q(exp_compute(x, 15, 8, 0x2e2b), 8);
        worst = std::fmax(worst, std::fabs(got - want) / want);
        int16_t e = 0;
        int32_t m = exp_compute_variable_q(x, 15, &e, 0x2e2b);
        // The variable form returns a mantissa and its own exponent: the value is m * 2^(e + 2 -
        // 31), so it needs no output format from the caller.
        EXPECT_NEAR(std::ldexp(double(m), e + 2 - 31), want, want * 0.0005);
    }
    EXPECT_LT(worst, 0.0005);
    EXPECT_EQ(giOverflow, 0);
    // e^100 does not fit 8 integer bits.
    EXPECT_EQ(exp_compute(100 << 16, 15, 8, 0x2e2b), INT32_MAX);
    EXPECT_EQ(giOverflow, 1);
    EXPECT_EQ(exp_compute(-(100 << 16), 15, 8, 0x2e2b), 0);
}

TEST_F(TavrikMath, InverseSquareRoot) {
    std::mt19937 rng(10);
    for (int i = 0; i < 20000; ++i) {
        int32_t x = int32_t(rng() >> (rng() % 31 + 1)) | 1;
        double want = std::ldexp(1.0, 30) / std::sqrt(double(x));
        EXPECT_NEAR(inv_sqrt_65(x), want, want * 0.0012 + 1) << x;
    }
}

TEST_F(TavrikMath, IntegerDivisions) {
    std::mt19937_64 rng(11);
    const int32_t edges[] = {1, -1, 2, -2, 3, 7, -7, 1000, INT32_MAX, INT32_MIN, INT32_MIN + 1, 65536};
    // One index in three draws a boundary value, the others a random magnitude. Numerator and
    // divisor use neighbouring indexes, so a boundary value on one side meets a random one on the
    // other.
    auto pick = [&](int i) {
        if (i % 3 == 0) return edges[rng() % (sizeof edges / sizeof edges[0])];
        return int32_t(uint32_t(rng()) >> (rng() % 32));
    };
    for (int i = 0; i < 30000; ++i) {
        int32_t n = pick(i), d = pick(i + 1);
        if (d == 0) d = 1;
        int64_t want = int64_t(n) / int64_t(d);  // truncation toward zero
        giOverflow = 0;
        int32_t got = divide_int32(n, d);
        // INT32_MIN / -1 = 2^31 is the single 32-bit quotient that does not fit, and computing it
        // in 64 bits avoids the overflow in the model itself.
        if (want > INT32_MAX) {
            EXPECT_EQ(got, INT32_MAX);
            EXPECT_EQ(giOverflow, 1);
        } else {
            EXPECT_EQ(got, want) << n << " / " << d;
        }
        int q = int(rng() % 32);
        __int128 num = (__int128)(n < 0 ? -(int64_t)n : (int64_t)n) << q;
        __int128 quo = num / (d < 0 ? -(int64_t)d : (int64_t)d);
        // The magnitude is clipped before the sign is applied, so a large negative quotient ends
        // at -INT32_MAX and not at INT32_MIN.
        if (quo > INT32_MAX) quo = INT32_MAX;
        int64_t sq = ((n < 0) != (d < 0)) ? -int64_t(quo) : int64_t(quo);
        EXPECT_EQ(divide_int32_qx(n, d, q), sq) << n << " " << d << " " << q;
        if ((n < 0 ? -(int64_t)n : (int64_t)n) != (d < 0 ? -(int64_t)d : (int64_t)d)) {
            EXPECT_EQ(divide_qx(n, d, q), sq);
        }
    }
    // The divisions do not share one answer for a zero divisor: the plain one gives 0, while the
    // scaled one gives -1 for 5 / 0 but 0 for 0 / 0.
    EXPECT_EQ(divide_int32(5, 0), 0);
    EXPECT_EQ(divide_int32_qx(0, 0, 5), 0);
    EXPECT_EQ(divide_int32_qx(5, 0, 5), -1);
    EXPECT_EQ(divide_qx(-9, 9, 10), -1024);
    EXPECT_EQ(divide_qx(9, 9, 31), INT32_MAX);
    EXPECT_EQ(divide_qx(INT32_MIN, INT32_MIN, 3), 8);
    // 2^31 / 3 = 715827882.67, truncated.
    EXPECT_EQ(divide_int32_qx(1, 3, 31), 715827882);
}

TEST_F(TavrikMath, NormalisedDivision) {
    std::mt19937_64 rng(12);
    for (int i = 0; i < 30000; ++i) {
        int32_t n = int32_t(uint32_t(rng()) >> (rng() % 32));
        int32_t d = int32_t(uint32_t(rng()) >> (rng() % 32));
        if (n == 0 || d == 0) continue;
        int16_t e = 0;
        int32_t q = s32_div_s32_s32_normalized(n, d, &e);
        double want = double(n) / double(d);
        double got = std::ldexp(double(q), e - 15);
        EXPECT_LE(std::abs(q), 32767);
        // 14-bit and 15-bit halves: a few parts in 10^4.
        EXPECT_NEAR(got, want, std::fabs(want) * 0.0004) << n << " / " << d;
        // The saturated form with q integer bits.
        int qb = 16;
        double r = double(s32_div_s32_s32_sat(n, d, qb));
        double rw = std::ldexp(want, 31 - qb);
        // Quotients near the 32-bit limit are left out because saturation would break the
        // comparison.
        if (std::fabs(rw) < 2.0e9) {
            EXPECT_NEAR(r, rw, std::fabs(rw) * 0.0004 + 2) << n << " / " << d;
        }
    }
    int16_t e = 0;
    EXPECT_EQ(s32_div_s32_s32_normalized(0, 5, &e), 0);
    EXPECT_EQ(e, 0);
    // A zero divisor yields 65535, a mantissa larger than any genuine one, with exponent 15 and
    // the sign of the numerator. A zero numerator gives plain zero.
    EXPECT_EQ(s32_div_s32_s32_normalized(5, 0, &e), 65535);
    EXPECT_EQ(e, 15);
    EXPECT_EQ(s32_div_s32_s32_normalized(-5, 0, &e), -65535);
    // A zero divisor therefore saturates by sign once scaled.
    EXPECT_EQ(s16_saturate_s32(s32_shl_s32_sat(65535, int16_t(15 + 4))), 32767);
    giOverflow = 0;
    // The magnitude 2^31 is clipped to 0x7fffffff, which raises the flag. Its normalised top half
    // is 16383 against 16384 for the divisor, and 16383 * 32768 / 16384 = 32766.
    EXPECT_EQ(s32_div_s32_s32_normalized(INT32_MIN, 1, &e), -32766);  // from 0x7fffffff
    EXPECT_EQ(giOverflow, 1);
    EXPECT_EQ(s32_div_s32_s32_sat(0, 0, 4), 0);
    EXPECT_EQ(s32_div_s32_s32_sat(3, 0, 4), (32768 >> 4) << 16);
    // With no integer bits, 32768 << 16 would be 2^31, so the upper half stops at 0x7fff. With 4
    // integer bits the row above has 2048 << 16, which fits.
    EXPECT_EQ(s32_div_s32_s32_sat(3, 0, 0), 0x7fff0000);
}

TEST_F(TavrikMath, SixteenBitDivision) {
    for (int n = 0; n < 300; n += 7)
        for (int d = n + 1; d < 400; d += 13) EXPECT_EQ(s16_div_s16_s16_sat(int16_t(n), int16_t(d)), (n << 15) / d);
    EXPECT_EQ(s16_div_s16_s16_sat(0, 5), 0);
    EXPECT_EQ(s16_div_s16_s16_sat(5, 5), 32767);
    EXPECT_EQ(s16_div_s16_s16_sat(6, 5), 32767);
    EXPECT_EQ(s16_div_s16_s16_sat(-1, 5), 32767);
    EXPECT_EQ(s16_div_s16_s16_sat(1, 0), 32767);
    EXPECT_EQ(s16_div_s16_s16_sat(16384, 32767), 16384);
}

TEST_F(TavrikMath, NewtonDivisions) {
    std::mt19937_64 rng(13);
    for (int i = 0; i < 20000; ++i) {
        int32_t n = int32_t(uint32_t(rng()) >> (rng() % 32));
        int32_t d = int32_t(uint32_t(rng()) >> (rng() % 32));
        if (d == 0) continue;
        // Scales run from -4 to 35, so the quotient is shifted both right and left.
        int q = int(rng() % 40) - 4;
        double want = std::ldexp(double(n) / double(d), q);
        if (std::fabs(want) > 2.0e9) continue;
        EXPECT_NEAR(divide_dp(n, d, q), want, std::fabs(want) * 1e-8 + 1.0) << n << " " << d << " " << q;
        EXPECT_NEAR(audio_divide_sp(n, d, q), want, std::fabs(want) * 1e-7 + 1.0) << n << " " << d << " " << q;
        // The 64-bit operands come from the 32-bit ones times factors up to 100000, so they keep
        // their sign and stay nonzero when d does.
        int64_t n64 = int64_t(n) * int64_t(rng() % 100000 + 1);
        int64_t d64 = int64_t(d) * int64_t(rng() % 100000 + 1);
        double want64 = std::ldexp(double(n64) / double(d64), q);
        if (std::fabs(want64) < 2.0e9) {
            EXPECT_NEAR(divide_dp(n64, d64, q), want64, std::fabs(want64) * 1e-8 + 1.0);
        }
    }
    // For a zero divisor one form returns 0 and the other saturates towards the sign of the
    // numerator.
    EXPECT_EQ(divide_dp(5, 0, 3), 0);
    EXPECT_EQ(audio_divide_sp(5, 0, 3), INT32_MAX);
    EXPECT_EQ(audio_divide_sp(-5, 0, 3), INT32_MIN);
    EXPECT_EQ(audio_divide_sp(1, 1 << 30, 0), 0);  // shift far below: the sign
    // A quotient of -2^-30 is rounded down by the arithmetic shift, so it ends at -1 and not at 0.
    EXPECT_EQ(audio_divide_sp(-1, 1 << 30, 0), -1);
    giOverflow = 0;
    EXPECT_EQ(divide_dp(int64_t(1) << 40, 1, 0), INT32_MAX);
    EXPECT_EQ(giOverflow, 1);
}

TEST_F(TavrikMath, TableReciprocals) {
    std::mt19937 rng(14);
    for (int i = 0; i < 20000; ++i) {
        int32_t x = int32_t(rng() >> (rng() % 31 + 1)) | 1;
        // The low half of the result is the mantissa and the high half the exponent; the two are
        // recombined in double precision for the check.
        int64_t inv = dsplib_approx_invert(x);
        // 1/x = mantissa * 2^-31 * 2^(exponent + 1)
        double m = double(int32_t(inv)), ex = double(int32_t(inv >> 32));
        EXPECT_NEAR(m * std::ldexp(1.0, int(ex) - 30), 1.0 / x, 1.0 / x * 0.005) << x;
        int64_t nw = dsplib_newtons_invert(x);
        int32_t n = int32_t(nw >> 32);
        // The high half is the normalisation count n, and x * 2^n / 2^31 lies in [0.5, 1). The low
        // half is the reciprocal of that number in units of 1 / 16384, so it runs from 1 to about
        // 2.
        double y = std::ldexp(double(x), n) / 2147483648.0;  // in [0.5, 1)
        EXPECT_NEAR(double(int32_t(nw)) / 16384.0, 1.0 / y, 0.002) << x;
        int32_t num = int32_t(rng() >> (rng() % 31 + 1)) | 1;
        int64_t dv = dsplib_approx_divide(num, x);
        double got = double(int32_t(dv)) * std::ldexp(1.0, int32_t(dv >> 32));
        EXPECT_NEAR(got, double(num) / x, double(num) / x * 0.01) << num << " / " << x;
    }
}

TEST_F(TavrikMath, NewtonReciprocalOfNegativeValuesIsDefined) {
    // The iteration is meant for positive values; negative ones (a fuzzer find)
    // must not overflow. The exponent is still the normalisation count.
    for (int32_t x : {-1, INT32_MIN, -3, -(1 << 30), -12345}) {
        int64_t v = dsplib_newtons_invert(x);
        // s16_norm_s32 counts 1 for -2^30, but the exponent expected there is 0, so values down
        // from -2^30 need their own case. The mantissa of a negative input is not checked.
        EXPECT_EQ(int32_t(v >> 32), x <= -(1 << 30) ? 0 : s16_norm_s32(x)) << x;
    }
}

TEST_F(TavrikMath, BoundedCopies) {
    char buf[16] = "abcdefghijklmno";
    // The smaller of the two sizes, 10, is copied. The ranges overlap by eight bytes, so a plain
    // forward copy would repeat "ab", and the bytes from "m" on must stay as they were.
    EXPECT_EQ(memsmove(buf + 2, 10, buf, 14), 10u);
    EXPECT_EQ(std::memcmp(buf, "ababcdefghijmno", 15), 0);
    char dst[4] = {0};
    // Five bytes are offered and four fit, so the return value, not a terminator, tells how much
    // of dst is valid.
    EXPECT_EQ(memscpy(dst, sizeof dst, "xyz12", 5), 4u);
    EXPECT_EQ(std::memcmp(dst, "xyz1", 4), 0);
    EXPECT_EQ(memscpy(dst, 0, "q", 1), 0u);
    EXPECT_EQ(memscpy(nullptr, 4, "q", 1), 0u);
}

}  // namespace

// The filter bank's branch-free root against the general one and its 16-bit
// saturation: every value of a stride over the whole range and every value
// around each power of two (where the normalising shift and the rounding
// change), results and flags. (An exhaustive run over all 2^32 inputs
// agreed as well; it takes half a minute.)
TEST(FilterBankRoot, MatchesTheGeneralRootAndItsSaturation) {
    // Both the general root and the 16-bit clip can raise the global flag, so one clearing covers
    // the pair. The special root reports through its bool reference instead, which starts out
    // false here.
    auto check = [](int32_t x) {
        giOverflow = 0;
        const int16_t want = s16_saturate_s32(sqrt_compute(x, 41, 36));
        const int32_t want_flag = giOverflow;
        bool ov = false;
        const int16_t got = tsm_fx::math::sqrt_q41_q36_16(x, ov);
        ASSERT_EQ(got, want) << x;
        ASSERT_EQ(ov ? 1 : 0, want_flag) << x;
    };
    // A 32-bit counter would overflow when stepping past INT32_MAX. The stride is no multiple of a
    // power of two, so the low bits vary along the way, and about 65550 values are tried.
    for (int64_t x = INT32_MIN; x <= INT32_MAX; x += 65521) check(static_cast<int32_t>(x));
    for (int b = 0; b < 31; ++b)
        for (int32_t d = -300; d <= 300; ++d) {
            const int64_t x = (int64_t(1) << b) + d;
            if (x >= INT32_MIN && x <= INT32_MAX) check(static_cast<int32_t>(x));
        }
    check(INT32_MAX);
    // Adding 0x8000 to this value gives exactly 2^31, so it is the first input at which such a
    // rounding step leaves 32 bits.
    check(INT32_MAX - 0x7fff);
}

// The block form (eight lanes at a time where the processor has AVX2)
// against the one-by-one root: values and, per group of eight, the flag.
TEST(FilterBankRoot, BlockMatchesOneByOne) {
    std::mt19937 rng(7);
    std::vector<int32_t> x(4096);
    // Each of the first four blocks of 512 values has its own kind, and the remaining half of the
    // array takes the last one. Its roots stay below 548, so those groups do not saturate.
    for (size_t i = 0; i < x.size(); ++i) {
        const int kind = static_cast<int>(i / 512);
        const uint32_t r = rng();
        x[i] = kind == 0 ? static_cast<int32_t>(r)                            // full range
               : kind == 1 ? static_cast<int32_t>(r >> (r & 31))              // every magnitude
               : kind == 2 ? static_cast<int32_t>((int64_t(1) << (r % 31)) + int32_t(r % 7) - 3)
               : kind == 3 ? INT32_MAX - static_cast<int32_t>(r % 0x10000)     // the rounding saturation
                           : static_cast<int32_t>(r % 300000);                 // roots below 2^15
    }
    for (size_t at = 0; at < x.size(); at += 8) {
        int16_t got[8];
        const bool flag = tsm_fx::math::sqrt_q41_q36_16_block(&x[at], got, 8);
        bool want_flag = false;
        // One bool is handed to all eight calls without being reset, so it gathers their overflow
        // the way the block call reports a single flag for the group.
        for (int k = 0; k < 8; ++k) ASSERT_EQ(got[k], tsm_fx::math::sqrt_q41_q36_16(x[at + k], want_flag)) << x[at + k];
        ASSERT_EQ(flag, want_flag) << at;
    }
}
