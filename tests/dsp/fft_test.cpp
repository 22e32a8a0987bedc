// Fixed-point FFT: twiddle tables, complex and real transforms against a
// double-precision DFT, special inputs, butterflies and refused sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/basic_op.h"
#include "dsp/fft.h"

namespace {

const double kPi = 3.14159265358979323846;

int16_t lo(int32_t w) { return int16_t(uint16_t(uint32_t(w))); }
int16_t hi(int32_t w) { return int16_t(uint16_t(uint32_t(w) >> 16)); }
int32_t re(int64_t c) { return int32_t(uint32_t(uint64_t(c))); }
int32_t im(int64_t c) { return int32_t(uint32_t(uint64_t(c) >> 32)); }
// The real part passes through uint32_t so that a negative one does not sign-extend over the
// imaginary half. The 16-bit packing below needs the same care.
int64_t cplx(int32_t r, int32_t i) { return int64_t((uint64_t(uint32_t(i)) << 32) | uint32_t(r)); }
int32_t twiddle(int lo16, int hi16) { return int32_t((uint32_t(uint16_t(hi16)) << 16) | uint16_t(lo16)); }

struct Cd {
    double r, i;
};

// Direct DFT of n complex points.
std::vector<Cd> dft(const std::vector<Cd>& x) {
    size_t n = x.size();
    std::vector<Cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        double sr = 0, si = 0;
        for (size_t t = 0; t < n; ++t) {
            // Reducing k * t modulo n keeps the angle within one turn, where the double-precision
            // sine and cosine lose least.
            double a = -2.0 * kPi * double((k * t) % n) / double(n);
            sr += x[t].r * std::cos(a) - x[t].i * std::sin(a);
            si += x[t].r * std::sin(a) + x[t].i * std::cos(a);
        }
        out[k] = {sr, si};
    }
    return out;
}

// Split-step table for an N-point real FFT, as the built-in one for N = 512.
std::vector<int32_t> wt2_for(int n) {
    std::vector<int32_t> w(n / 4);
    for (int k = 0; k < n / 4; ++k) {
        // The table begins at bin 1, hence k + 1. For n = 512 the first angle is 2 pi / 512,
        // giving 32767 * sin = 402.1 and 32767 * cos = 32764.5, truncated to 402 and 32764.
        double a = 2.0 * kPi * (k + 1) / n;
        w[k] = twiddle(int(std::trunc(32767.0 * std::sin(a))), int(std::trunc(32767.0 * std::cos(a))));
    }
    return w;
}

// Largest deviation from the DFT, and the allowed one: a few units of the
// Q15 twiddle precision relative to the spectrum's peak per pass.
void expect_close(const std::vector<int64_t>& got, const std::vector<Cd>& want, int log2n, const char* what) {
    double peak = 0, worst = 0;
    for (size_t k = 0; k < want.size(); ++k) peak = std::fmax(peak, std::hypot(want[k].r, want[k].i));
    for (size_t k = 0; k < want.size(); ++k)
        worst = std::fmax(worst, std::hypot(re(got[k]) - want[k].r, im(got[k]) - want[k].i));
    // The limit scales with the largest bin because twiddle errors multiply the data. With a peak
    // of 32768000 and 9 passes it is 9 * (500 + 2) = 4518; the constant 2 covers plain rounding
    // when the spectrum is small.
    double ulp = peak / 32768.0;
    EXPECT_LE(worst, log2n * (0.5 * ulp + 2.0)) << what << " peak " << peak;
}

// Several tests end by asserting that the overflow flag is still zero, which has meaning only if
// it was cleared before their first transform.
class Fft : public ::testing::Test {
protected:
    void SetUp() override { giOverflow = 0; }
};

TEST_F(Fft, TwiddleTablesFollowTheirFormulas) {
    EXPECT_EQ(TavrikLib_Wt1[0], twiddle(32767, 0));
    EXPECT_EQ(TavrikLib_Wt1[1], twiddle(0, -32767));
    EXPECT_EQ(TavrikLib_Wt1[2], twiddle(0, -32767));
    EXPECT_EQ(TavrikLib_Wt1[3], twiddle(0, -32767));
    // Group 1 has the reversed index 512, so a = pi / 2. T0 is then -i, and the next two entries
    // sit on the diagonals at 0.7071 * 32767 = 23170.
    EXPECT_EQ(TavrikLib_Wt1[4], twiddle(-23170, -23170));
    EXPECT_EQ(TavrikLib_Wt1[5], twiddle(-23170, 23170));
    for (int j = 0; j < TAVRIKLIB_WT1_GROUPS; ++j) {
        int rev = 0;
        // Groups are stored in bit-reversed order of their angle, over 10 bits, so the angle comes
        // from the mirrored index.
        for (int b = 0; b < 10; ++b) rev |= ((j >> b) & 1) << (9 - b);
        double a = kPi * rev / 1024.0;
        // T0 = e^(-i a), T1 = -i e^(-i a/2), T2 = -i e^(-i 3a/2)
        const double want[3][2] = {{std::cos(a), -std::sin(a)},
                                   {-std::sin(a / 2), -std::cos(a / 2)},
                                   {-std::sin(1.5 * a), -std::cos(1.5 * a)}};
        for (int t = 0; t < 3; ++t) {
            int32_t w = TavrikLib_Wt1[3 * j + t];
            // One unit of tolerance covers both rounding and the 32767 that stands for 1.0.
            EXPECT_NEAR(lo(w), 32768.0 * want[t][0], 1.0) << j << " " << t;
            EXPECT_NEAR(hi(w), 32768.0 * want[t][1], 1.0) << j << " " << t;
            // With no half at -32768, a product with a sample of -2^31 cannot reach the
            // unrepresentable 2^31 through these tables.
            EXPECT_GE(lo(w), -32767);
            EXPECT_GE(hi(w), -32767);
        }
    }
    std::vector<int32_t> w2 = wt2_for(512);
    for (int k = 0; k < TAVRIKLIB_WT2_SIZE; ++k) EXPECT_EQ(TavrikLib_Wt2[k], w2[k]) << k;
    EXPECT_EQ(TavrikLib_Wt2[0], twiddle(402, 32764));
    EXPECT_EQ(TavrikLib_Wt2[127], twiddle(32767, 0));
}

TEST_F(Fft, ComplexFftMatchesDft) {
    std::mt19937 rng(21);
    // At the largest size a component is at most 4096 * 2^18 * sqrt(2), about 1.52e9. That is
    // below 2^31, so neither the outputs nor the flag are disturbed by wrapping.
    std::uniform_int_distribution<int32_t> amp(-(1 << 18), 1 << 18);
    for (int log2n = 2; log2n <= 12; ++log2n) {
        const uint16_t n = uint16_t(1u << log2n);
        std::vector<int64_t> in(n), out(n);
        std::vector<Cd> ref(n);
        for (int t = 0; t < n; ++t) {
            int32_t r = amp(rng), i = amp(rng);
            in[t] = cplx(r, i);
            ref[t] = {double(r), double(i)};
        }
        ASSERT_EQ(cmplxfft32x16(in.data(), n, TavrikLib_Wt1, out.data()), out.data());
        expect_close(out, dft(ref), log2n, "complex");
    }
    EXPECT_EQ(giOverflow, 0);
}

TEST_F(Fft, RealFftMatchesDft) {
    std::mt19937 rng(22);
    for (int log2n = 3; log2n <= 9; ++log2n) {
        const int n = 1 << log2n;
        // Split-step angles depend on the length, so each size gets its own table, whereas the
        // complex passes share one table for all sizes.
        std::vector<int32_t> w2 = wt2_for(n);
        for (int rep = 0; rep < (n == 512 ? 4 : 1); ++rep) {
            // The four repeats at 512 raise the amplitude from 2^14 to 2^20. The last can sum to
            // 512 * 2^20 = 2^29, still well inside 32 bits.
            std::uniform_int_distribution<int32_t> amp(-(1 << (14 + rep * 2)), 1 << (14 + rep * 2));
            std::vector<int32_t> x(n);
            std::vector<Cd> ref(n);
            for (int t = 0; t < n; ++t) {
                x[t] = amp(rng);
                ref[t] = {double(x[t]), 0.0};
            }
            std::vector<int64_t> out(n / 2 + 1);
            const int32_t* tw2 = n == 512 ? TavrikLib_Wt2 : w2.data();
            ASSERT_EQ(tavrikLib_rfft_32x16(x.data(), int16_t(n), TavrikLib_Wt1, tw2, out.data()), out.data());
            std::vector<Cd> full = dft(ref);
            // The remaining bins of a real signal are conjugates of these, and the transform does
            // not store them.
            full.resize(n / 2 + 1);
            expect_close(out, full, log2n, "real");
            if (n == 512) {
                std::vector<int64_t> out2(257);
                tavrikLib_realft(x.data(), out2.data());
                // The fixed-length entry point must agree bit for bit with the general one given
                // the built-in tables, so no tolerance is used.
                EXPECT_EQ(out, out2);
            }
        }
    }
    EXPECT_EQ(giOverflow, 0);
}

TEST_F(Fft, SpecialInputs) {
    std::vector<int32_t> x(512, 0);
    // Filling with -1 makes a bin that was not written distinguishable from a computed zero.
    std::vector<int64_t> out(257, -1);
    tavrikLib_realft(x.data(), out.data());
    for (int64_t v : out) EXPECT_EQ(v, 0);

    for (int32_t c : {1000, -77, 1 << 20}) {
        std::fill(x.begin(), x.end(), c);
        tavrikLib_realft(x.data(), out.data());
        EXPECT_EQ(out[0], cplx(512 * c, 0)) << c;
        // Equal samples cancel exactly in each difference, before any twiddle is applied, so these
        // bins are zero without rounding. The largest sum, 512 * 2^20, still fits.
        for (int k = 1; k <= 256; ++k) EXPECT_EQ(out[k], 0) << c << " bin " << k;
    }

    // An impulse gives a flat spectrum: within rounding for a small value, and
    // within the twiddles' Q15 precision (32767 stands for 1) for a large one.
    for (int32_t v : {4096, -3000, 1 << 20}) {
        std::fill(x.begin(), x.end(), 0);
        x[0] = v;
        tavrikLib_realft(x.data(), out.data());
        // The tolerance grows with the impulse: 4096 allows 2.5 units, while 2^20 allows 130.
        const double tol = 2.0 + 4.0 * std::fabs(v) / 32768.0;
        for (int k = 0; k <= 256; ++k) {
            EXPECT_NEAR(re(out[k]), v, tol) << v << " bin " << k;
            EXPECT_NEAR(im(out[k]), 0, tol) << v << " bin " << k;
        }
    }

    // A tone at bin 10 concentrates there.
    for (int t = 0; t < 512; ++t) x[t] = int32_t(std::lround(100000.0 * std::cos(2 * kPi * 10 * t / 512)));
    tavrikLib_realft(x.data(), out.data());
    // A real cosine splits its energy between a bin and its mirror image, so bin 10 holds half of
    // 512 * 100000.
    EXPECT_NEAR(re(out[10]), 256 * 100000.0, 256 * 100000.0 * 1e-3);
    for (int k = 0; k <= 256; ++k) {
        if (k != 10) {
            EXPECT_LT(std::hypot(re(out[k]), im(out[k])), 3000.0) << k;
        }
    }
    EXPECT_EQ(giOverflow, 0);
}

TEST_F(Fft, PassesWrapWithoutTheFlag) {
    // 512 * 2^23 = 2^32: the complex passes wrap silently, and so does the DC sum.
    std::vector<int32_t> x(512, 1 << 23);
    std::vector<int64_t> out(257);
    // Each packed part sums to 256 * 2^23 = 2^31, which wraps to -2^31. Adding the two parts gives
    // -2^32, which wraps to 0, and subtracting them gives 0 for the last bin.
    tavrikLib_realft(x.data(), out.data());
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[256], 0);
    EXPECT_EQ(giOverflow, 0);
}

TEST_F(Fft, Butterflies) {
    int64_t a = cplx(5, 0), b = cplx(2, 0);
    butterfly_radix2_scaled_32x16(&a, &b);
    EXPECT_EQ(a, cplx(4, 0));  // 3.5 rounds to 4
    EXPECT_EQ(b, cplx(2, 0));  // 1.5 rounds to 2
    a = cplx(5, 0), b = cplx(0, 0);
    butterfly_radix2_scaled_32x16(&a, &b);
    EXPECT_EQ(a, cplx(2, 0));  // 2.5 rounds to 2
    EXPECT_EQ(b, cplx(2, 0));
    a = cplx(INT32_MAX, 0), b = cplx(INT32_MIN, 0);
    butterfly_radix2_scaled_32x16(&a, &b);
    EXPECT_EQ(re(b), INT32_MAX);  // (2^32 - 1) / 2 rounds to 2^31 and clips
    EXPECT_EQ(giOverflow, 1);
    // The flag is sticky, so it is lowered here for the zero check further down to refer to the
    // later butterflies.
    giOverflow = 0;

    a = cplx(7, -3), b = cplx(-2, 11);
    butterfly_radix2_32x16(&a, &b);
    EXPECT_EQ(a, cplx(5, 8));
    EXPECT_EQ(b, cplx(9, -14));

    // Radix 4: y0 = a+b+c+d, y1 = (c-d) + i(a-b), y2 = (a+b)-(c+d), y3 = i(a-b) - (c-d).
    const int64_t A = cplx(400, 80), B = cplx(-120, 36), C = cplx(64, -200), D = cplx(8, 12);
    int64_t p[4] = {A, B, C, D};
    butterfly_radix4_32x16(&p[0], &p[1], &p[2], &p[3]);
    EXPECT_EQ(p[0], cplx(352, -72));
    // a - b = 520 + 44i, so i(a - b) = -44 + 520i, and c - d = 56 - 212i. The two halves of each
    // expected value list these terms in that order.
    EXPECT_EQ(p[1], cplx(56 - 44, -212 + 520));
    EXPECT_EQ(p[2], cplx(280 - 72, 116 + 188));
    EXPECT_EQ(p[3], cplx(-44 - 56, 520 + 212));
    int64_t s[4] = {A, B, C, D};
    butterfly_radix4_scaled_32x16(&s[0], &s[1], &s[2], &s[3]);
    // The four inputs were picked so that both halvings are exact, which lets the scaled form be
    // compared by plain division, without rounding.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s[k], cplx(re(p[k]) / 4, im(p[k]) / 4)) << k;
    // Halving twice rounds half to even at each level: (1 + 0 + 0 + 0) -> 0, (3) -> 2 -> 1.
    int64_t r[4] = {cplx(3, 1), 0, 0, 0};
    butterfly_radix4_scaled_32x16(&r[0], &r[1], &r[2], &r[3]);
    EXPECT_EQ(r[0], cplx(1, 0));
    EXPECT_EQ(giOverflow, 0);

    // i * (a - b) with an imaginary part of -2^31 saturates.
    int64_t q[4] = {cplx(0, INT32_MIN), 0, 0, 0};
    // Only the real part of the second output is checked, where -(-2^31) is added to zero and
    // clips.
    butterfly_radix4_32x16(&q[0], &q[1], &q[2], &q[3]);
    EXPECT_EQ(re(q[1]), INT32_MAX);
    EXPECT_EQ(giOverflow, 1);
}

TEST_F(Fft, RefusesSizesTheTablesDoNotCover) {
    std::vector<int32_t> x(2048, 1);
    std::vector<int64_t> out(2048, 7);
    // These cover zero, a negative size, sizes under 8, a size that is no power of two, and powers
    // of two beyond the 512 points of the split-step table.
    for (int n : {0, -512, 4, 6, 500, 1024, 2048}) {
        EXPECT_EQ(tavrikLib_rfft_32x16(x.data(), int16_t(n), TavrikLib_Wt1, TavrikLib_Wt2, out.data()), nullptr) << n;
    }
    EXPECT_EQ(tavrikLib_rfft_32x16(nullptr, 512, TavrikLib_Wt1, TavrikLib_Wt2, out.data()), nullptr);
    EXPECT_EQ(tavrikLib_rfft_32x16(x.data(), 512, nullptr, TavrikLib_Wt2, out.data()), nullptr);
    EXPECT_EQ(tavrikLib_rfft_32x16(x.data(), 512, TavrikLib_Wt1, nullptr, out.data()), nullptr);
    EXPECT_EQ(tavrikLib_realft(x.data(), nullptr), nullptr);
    // Overlapping input and output.
    EXPECT_EQ(tavrikLib_rfft_32x16(reinterpret_cast<int32_t*>(out.data()) + 2, 512, TavrikLib_Wt1, TavrikLib_Wt2,
                                   out.data()),
              nullptr);

    std::vector<int64_t> cin(8192, 1);
    // The complex transform accepts powers of two from 4 to 4096; 2 and 8192 lie just outside that
    // range.
    for (int n : {0, 2, 3, 12, 8192}) {
        EXPECT_EQ(cmplxfft32x16(cin.data(), uint16_t(n), TavrikLib_Wt1, out.data()), nullptr) << n;
    }
    EXPECT_EQ(cmplxfft32x16(cin.data(), 16, TavrikLib_Wt1, cin.data()), nullptr);  // in place
    EXPECT_EQ(cmplxfft32x16(cin.data(), 16, nullptr, out.data()), nullptr);
    // A refusal has to come before the first store, so the fill pattern must survive all the calls
    // above.
    for (int64_t v : out) EXPECT_EQ(v, 7);  // nothing was written
}

}  // namespace
