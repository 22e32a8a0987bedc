// Float vector helpers and the complex FFT of the network front end.
#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <vector>

#include "nn/frontend/nn_vector.h"

namespace {

// x holds pairs of real and imaginary parts, so n is half its length. The sum is taken directly in
// double precision. Reducing k * m modulo n doesn't change the phase and keeps the angle below one
// turn.
std::vector<std::complex<double>> direct_dft(const std::vector<float>& x) {
    const size_t n = x.size() / 2;
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0.0;
        for (size_t m = 0; m < n; ++m) {
            double a = -2.0 * M_PI * static_cast<double>((k * m) % n) / static_cast<double>(n);
            acc += std::complex<double>(x[2 * m], x[2 * m + 1]) * std::complex<double>(cos(a), sin(a));
        }
        out[k] = acc;
    }
    return out;
}

// The generator wraps modulo 2^32, so a seed gives the same data on each run. Its upper 24 bits
// fit a float exactly, and dividing by 2^23 and subtracting 1 puts the values in [-1, 1).
std::vector<float> seeded(size_t count, uint32_t seed) {
    std::vector<float> v(count);
    for (auto& f : v) {
        seed = seed * 1664525u + 1013904223u;
        f = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

// Largest error over bins [lo, hi), relative to the largest magnitude.
double fft_error(const std::vector<float>& got, const std::vector<std::complex<double>>& want, size_t lo, size_t hi) {
    double peak = 0.0, err = 0.0;
    for (const auto& w : want) peak = std::max(peak, std::abs(w));
    for (size_t k = lo; k < hi; ++k)
        err = std::max(err, std::abs(std::complex<double>(got[2 * k], got[2 * k + 1]) - want[k]));
    return err / peak;
}

TEST(NnFft, MatchesDirectDftAt512Points) {
    const int n = 512;
    std::vector<float> work(2 * n);
    // Real input: the whole spectrum is exact.
    std::vector<float> real = seeded(2 * n, 7);
    for (int i = 0; i < n; ++i) real[2 * i + 1] = 0.0f;
    // The reference must be computed first, since fft replaces its input with the spectrum.
    auto want = direct_dft(real);
    fft(real.data(), n, work.data());
    EXPECT_LT(fft_error(real, want, 0, n), 1e-5);

    // Complex input: bins 0..n/2 are exact, the rest mirror them.
    std::vector<float> cplx = seeded(2 * n, 11);
    want = direct_dft(cplx);
    fft(cplx.data(), n, work.data());
    EXPECT_LT(fft_error(cplx, want, 0, n / 2 + 1), 1e-5);
    // Bins 0 and n / 2 have no partner and are left out of the loop. Equality is exact: the upper
    // half has to be the conjugate of the lower half, not a separately rounded result.
    for (int k = 1; k < n / 2; ++k) {
        EXPECT_EQ(cplx[2 * (n - k)], cplx[2 * k]);
        EXPECT_EQ(cplx[2 * (n - k) + 1], -cplx[2 * k + 1]);
    }
}

TEST(NnFft, SmallSizes) {
    float two[4] = {3.0f, 0.0f, 5.0f, 0.0f}, w2[4];
    fft(two, 2, w2);
    // Two points give the sum and the difference: 3 + 5 = 8 and 3 - 5 = -2.
    EXPECT_FLOAT_EQ(two[0], 8.0f);
    EXPECT_FLOAT_EQ(two[2], -2.0f);
    EXPECT_FLOAT_EQ(two[1], 0.0f);

    for (int n : {4, 8, 16, 64}) {
        std::vector<float> x = seeded(2 * n, 3 + n), w(2 * n);
        for (int i = 0; i < n; ++i) x[2 * i + 1] = 0.0f;
        auto want = direct_dft(x);
        fft(x.data(), n, w.data());
        EXPECT_LT(fft_error(x, want, 0, n), 1e-6) << n;
    }
    // n below 2 leaves the data alone.
    float one[2] = {1.5f, -2.0f}, w1[2];
    fft(one, 1, w1);
    EXPECT_EQ(one[0], 1.5f);
    EXPECT_EQ(one[1], -2.0f);
}

TEST(NnVector, OwnRules) {
    float pre[3] = {1.0f, 1.0f, 1.0f};
    preemphasis_f(pre, 3);
    // Each output is 1 - 0.97 = 0.03, the first sample counting as its own predecessor. If
    // filtered values were fed back, the second would be 1 - 0.97 * 0.03 = 0.9709.
    for (float v : pre) EXPECT_NEAR(v, 0.03f, 1e-7f);

    float in[2] = {-1.7f, 300.2f}, out[2];
    vector_quantize_f(out, in, 0.0f, 1.0f, -128, 127, 2);
    // The fraction is cut off towards zero, so -1.7 becomes -1 and not -2, and 300.2 is limited to
    // 127.
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 127.0f);
    float in2[3] = {1.0f, 2.0f, NAN}, out2[3];
    vector_quantize_f(out2, in2, 1.0f, 3.0f, -128, 127, 3);
    // Here the offset is 1 and the scale 3: 1 * 3 - 1 = 2 and 2 * 3 - 1 = 5.
    EXPECT_EQ(in2[0], 2.0f);  // the input is scaled and shifted in place
    EXPECT_EQ(in2[1], 5.0f);
    EXPECT_EQ(out2[2], 0.0f);  // NaN truncates to 0

    // The scalar form limits but doesn't truncate: 1.25 * 2 - 1 = 1.5 is returned as it is, while
    // 10 * 2 - 1 = 19 is cut to 4 and -21 to -4.
    EXPECT_EQ(scalar_quantize_f(1.0f, 2.0f, -4.0f, 4.0f, 1.25f), 1.5f);
    EXPECT_EQ(scalar_quantize_f(1.0f, 2.0f, -4.0f, 4.0f, 10.0f), 4.0f);
    EXPECT_EQ(scalar_quantize_f(1.0f, 2.0f, -4.0f, 4.0f, -10.0f), -4.0f);

    const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // The sum is scaled by sqrt(2 / n): 8 * sqrt(2 / 8) = 4. A count of zero or below gives 0 from
    // the functions tested next.
    EXPECT_FLOAT_EQ(get_c0_f(ones, 8), 4.0f);
    EXPECT_EQ(get_c0_f(ones, 0), 0.0f);
    EXPECT_EQ(vector_sum_f(ones, -3), 0.0f);
    EXPECT_EQ(vector_dot_f(ones, ones, 8), 8.0f);

    float sh[2] = {3.0f, -1.0f};
    // A shift by 3 multiplies a float by 2^3, so 3 becomes 24, and the shift down by the same
    // amount restores it.
    vector_shl_inplace_f(sh, 3, 2);
    EXPECT_EQ(sh[0], 24.0f);
    vector_shr_inplace_f(sh, 35, 2);  // k mod 32 = 3
    EXPECT_EQ(sh[0], 3.0f);
    EXPECT_EQ(sh[1], -1.0f);

    float bnd[2] = {9.0f, 9.0f}, mn[2] = {1.0f, 1.0f};
    const float x[2] = {0.5f, 2.0f};
    // Element 0 is below its minimum, so minimum and boundary both take 0.5. Element 1 is not: its
    // minimum moves from 1 to 0.5 by the last argument, and its boundary stays at 9.
    update_min_and_boundary_f(bnd, mn, x, 2, 0.5f);
    EXPECT_EQ(mn[0], 0.5f);
    EXPECT_EQ(bnd[0], 0.5f);
    EXPECT_EQ(mn[1], 0.5f);
    EXPECT_EQ(bnd[1], 9.0f);
    float mx[2] = {1.0f, 1.0f};
    // The mirrored rule: 2 exceeds the maximum 1 and replaces both maximum and boundary, while the
    // maximum of element 0 drops to 0.5 because its input is smaller.
    update_max_and_boundary_f(bnd, mx, x, 2, 0.5f);
    EXPECT_EQ(mx[1], 2.0f);
    EXPECT_EQ(bnd[1], 2.0f);
    EXPECT_EQ(mx[0], 0.5f);
}

TEST(NnVector, ElementWiseFamily) {
    const float a[3] = {1.0f, 4.0f, -2.0f}, b[3] = {2.0f, 0.5f, 3.0f};
    float o[3], x[3];
    // Compares just as many elements as the list has, from o[0] on. Entries behind them may still
    // hold results of an earlier call, since o is reused.
    auto same = [&](std::initializer_list<float> want) {
        int i = 0;
        for (float w : want) EXPECT_FLOAT_EQ(o[i++], w);
    };
    vector_add_scalar_f(o, a, 3, 1.0f); same({2, 5, -1});
    vector_sub_scalar_f(o, a, 3, 1.0f); same({0, 3, -3});
    vector_mul_scalar_f(o, a, 3, 2.0f); same({2, 8, -4});
    vector_div_scalar_f(o, a, 3, 2.0f); same({0.5f, 2, -1});
    vector_add_vector_f(o, a, b, 3); same({3, 4.5f, 1});
    vector_sub_vector_f(o, a, b, 3); same({-1, 3.5f, -5});
    vector_mul_vector_f(o, a, b, 3); same({2, 2, -6});
    vector_pow_vector_f(o, a, b, 3); same({1, 2, -8});
    vector_square_f(o, a, 3); same({1, 16, 4});
    // The count is in complex pairs, so one pair uses two floats: 1 * 1 + 4 * 4 = 17. The
    // magnitude below works the same way on 2 and 0.5.
    complex_vector_power_f(o, a, 1); same({17});
    complex_vector_mag_f(o, b, 1); same({sqrtf(4.25f)});
    vector_sigmoid_f(o, a, 1); same({1.0f / (expf(-1.0f) + 1.0f)});

    for (int i = 0; i < 3; ++i) x[i] = a[i];
    // These calls build on each other, so their order matters. The minimum with b gives {1, 0.5,
    // -2}, the maximum {2, 0.5, 3}, the floor of 1 {2, 1, 3}, and the division by b {1, 2, 1}.
    vector_min_vector_inplace_f(x, b, 3);
    EXPECT_EQ(x[0], 1.0f); EXPECT_EQ(x[1], 0.5f); EXPECT_EQ(x[2], -2.0f);
    vector_max_vector_inplace_f(x, b, 3);
    EXPECT_EQ(x[0], 2.0f); EXPECT_EQ(x[1], 0.5f); EXPECT_EQ(x[2], 3.0f);
    vector_flooring_inplace_f(x, 3, 1.0f);
    EXPECT_EQ(x[1], 1.0f);
    vector_div_vector_inplace_f(x, b, 3);
    EXPECT_EQ(x[0], 1.0f); EXPECT_EQ(x[1], 2.0f);

    // n < 1 writes nothing.
    o[0] = 42.0f;
    vector_exp_f(o, a, 0);
    vector_copy_f(o, a, -1);
    EXPECT_EQ(o[0], 42.0f);
}

}  // namespace
