// Float and integer matrix products against plain sequential references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nn/kernels/gemm.h"
#include "platform/android_log.h"
#include "support/layer_rig.h"

namespace {

// The integer lies in [-2^23, 2^23) and is divided by a power of two, so each value is exact.
// Their products usually are not, so sums taken in another order tend to differ in their last
// bits, which the bitwise comparisons can show.
std::vector<float> seeded_floats(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = (float)((int32_t)(s >> 8) - (1 << 23)) / (float)(1 << 20);  // about -8..8, many bits
    }
    return v;
}

// Row-major M x K product, each element summed over k in order from 0.0,
// each product rounded to float first.
std::vector<float> reference(int M, int N, int K, const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> c((size_t)M * N);
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float s = 0.0f;
            for (int k = 0; k < K; ++k) {
                // Rounding happens twice per step, once for the product and once for the sum. A
                // fused multiply-add rounds once and could give other bits.
                const float p = a[(size_t)i * K + k] * b[(size_t)k * N + j];
                s = s + p;
            }
            c[(size_t)i * N + j] = s;
        }
    return c;
}

// Turns a row-major rows x cols matrix into a row-major cols x rows one.
std::vector<float> transposed(const std::vector<float>& m, int rows, int cols) {
    std::vector<float> t(m.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) t[(size_t)c * rows + r] = m[(size_t)r * cols + c];
    return t;
}

// Compares bytes, so unlike == on floats it tells -0.0 from 0.0 and accepts equal NaN patterns.
bool same_bits(const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

struct Shape {
    int M, N, K;
};

class SgemmFlags : public ::testing::TestWithParam<Shape> {};

// Every flag combination on transposed copies of the same operands gives the
// reference bits; the shapes cross the tile edges and the k chunks.
TEST_P(SgemmFlags, EveryCombinationMatchesSequentialSum) {
    const Shape sh = GetParam();
    const auto a = seeded_floats((size_t)sh.M * sh.K, 11);
    const auto b = seeded_floats((size_t)sh.K * sh.N, 23);
    const auto want = reference(sh.M, sh.N, sh.K, a, b);
    const auto at = transposed(a, sh.M, sh.K);
    const auto bt = transposed(b, sh.K, sh.N);
    for (int flags = 0; flags < 8; ++flags) {
        // Bit 2 selects transA, bit 1 transB and bit 0 transC: flags = 5 transposes A and C but
        // not B.
        const int ta = (flags >> 2) & 1, tb = (flags >> 1) & 1, tc = flags & 1;
        // The fill value would show in the result if the product were added to C or if an element
        // were left unwritten.
        std::vector<float> c((size_t)sh.M * sh.N, 12345.0f);
        dw_sgemm(ta, tb, tc, sh.M, sh.N, sh.K, ta ? at.data() : a.data(), tb ? bt.data() : b.data(), c.data(),
                 1.0f, 0.0f);
        // With transC set, C is stored as N x M, hence the swapped sizes when it is turned back.
        const auto got = tc ? transposed(c, sh.N, sh.M) : c;
        EXPECT_TRUE(same_bits(got, want)) << "transA " << ta << " transB " << tb << " transC " << tc;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SgemmFlags,
                         ::testing::Values(Shape{1, 1, 1}, Shape{3, 5, 4}, Shape{4, 8, 16}, Shape{7, 13, 300},
                                           Shape{9, 17, 513}, Shape{33, 2, 1}, Shape{1, 40, 257}));

TEST(Sgemm, OnlyBitZeroOfTheFlagsCounts) {
    const auto a = seeded_floats(6, 1), b = seeded_floats(6, 2);
    std::vector<float> c1(4), c2(4);
    dw_sgemm(0, 0, 0, 2, 2, 3, a.data(), b.data(), c1.data(), 1.0f, 0.0f);
    // 2, 4 and 6 are non-zero but have bit 0 clear, so none of them may transpose anything.
    dw_sgemm(2, 4, 6, 2, 2, 3, a.data(), b.data(), c2.data(), 1.0f, 0.0f);
    EXPECT_TRUE(same_bits(c1, c2));
}

TEST(Sgemm, AlphaAndBetaAreLoggedAndIgnored) {
    tsm_log_set_echo(0);
    tsm_log_clear();
    const auto a = seeded_floats(12, 3), b = seeded_floats(20, 4);
    // c2 starts at 7, so equal bits at the end show both that beta = 1 did not add the old
    // contents and that alpha = 2 did not double the product.
    std::vector<float> c1(15), c2(15, 7.0f);
    dw_sgemm(0, 0, 0, 3, 5, 4, a.data(), b.data(), c1.data(), 1.0f, 0.0f);
    EXPECT_EQ(tsm_log_count(), 0u);
    dw_sgemm(0, 0, 0, 3, 5, 4, a.data(), b.data(), c2.data(), 2.0f, 1.0f);
    EXPECT_EQ(std::string(tsm_log_captured()), "6 Kelvo: assert(alpha==1.f && beta==0.f) FAILED\n");
    EXPECT_TRUE(same_bits(c1, c2));
    tsm_log_set_echo(1);
}

TEST(Sgemm, EmptySizes) {
    const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    std::vector<float> c(6, 9.0f);
    dw_sgemm(0, 0, 0, 2, 3, 0, a, b, c.data(), 1.0f, 0.0f);  // K = 0: zeros
    EXPECT_EQ(c, std::vector<float>(6, 0.0f));
    std::vector<float> d(6, 9.0f);
    dw_sgemm(1, 1, 1, 0, 3, 2, a, b, d.data(), 1.0f, 0.0f);  // M = 0: untouched
    dw_sgemm(0, 0, 0, 2, 0, 2, a, b, d.data(), 1.0f, 0.0f);  // N = 0: untouched
    EXPECT_EQ(d, std::vector<float>(6, 9.0f));
}

// Each product is -0.0, and -0.0 + -0.0 stays -0.0. The sign is positive just when the sum starts
// from +0.0, so a kernel that starts from its first product would fail here.
TEST(Sgemm, NegativeZeroProductsSumFromPositiveZero) {
    const float a[2] = {-0.0f, -0.0f}, b[2] = {1.0f, 1.0f};
    float c = 5.0f;
    dw_sgemm(0, 0, 0, 1, 1, 2, a, b, &c, 1.0f, 0.0f);
    EXPECT_FALSE(std::signbit(c));
}

TEST(DoGemm, MultipliesTensorDataBehindByteOffsets) {
    LayerRig rig;
    const auto a = seeded_floats(2 + 6, 5), b = seeded_floats(12, 6);
    const int ta = rig.add(rig_floats({8}, a)), tb = rig.add(rig_floats({3, 4}, b));
    const int tc = rig.add(rig_floats({1 + 8}, std::vector<float>(9, 3.0f)));
    // A is the 2 x 3 matrix from element 2 on; C is written from element 1 on.
    do_gemm_with_offset(0, 0, 0, 2, 4, 3, rig.tensor(ta), rig.tensor(tb), rig.tensor(tc), 8, 0, 4);
    const auto want = reference(2, 4, 3, std::vector<float>(a.begin() + 2, a.end()), b);
    const auto got = rig.floats(tc);
    EXPECT_EQ(got[0], 3.0f);
    EXPECT_TRUE(same_bits(std::vector<float>(got.begin() + 1, got.end()), want));
    EXPECT_EQ(rig.log().count(), 0u);
    // Without offsets, on transposed operands (only bit 0 of a flag counts).
    const int tc2 = rig.add(rig_floats({8}, {}));
    // Flags 2 and 3 reduce to 0 and 1, so the same twelve floats of B are now read as a 4 x 3
    // matrix. dw_sgemm serves as the reference, with its own flags tested above.
    do_gemm(2, 3, 0, 2, 4, 3, rig.tensor(ta), rig.tensor(tb), rig.tensor(tc2));
    std::vector<float> want2(8);
    dw_sgemm(0, 1, 0, 2, 4, 3, a.data(), b.data(), want2.data(), 1.0f, 0.0f);
    EXPECT_TRUE(same_bits(rig.floats(tc2), want2));
}

TEST(DoGemm, LogsANonFloatOutputAndSkipsProductsPastTheBuffers) {
    LayerRig rig;
    const int ta = rig.add(rig_floats({6}, seeded_floats(6, 1))), tb = rig.add(rig_floats({6}, seeded_floats(6, 2)));
    const int tc = rig.add(rig_floats({4}, {7, 7, 7, 7}));
    // The offset of 4 bytes leaves five floats in A where M * K = 6 are needed, so the product is
    // skipped and C keeps its 7s.
    do_gemm_with_offset(0, 0, 0, 2, 2, 3, rig.tensor(ta), rig.tensor(tb), rig.tensor(tc), 4, 0, 0);
    EXPECT_EQ(rig.floats(tc), (std::vector<float>{7, 7, 7, 7}));
    EXPECT_TRUE(rig.log().hasAssert("tensor_size(A, B, C) >= M*K, K*N, M*N floats"));
    // Eight int16 values take 16 bytes, just the room for the 2 x 2 floats of the product. The
    // size check therefore passes, and the element type is logged without stopping the write.
    const int ti = rig.add(rig_raw({8}, DATATYPE_INT16, std::vector<uint8_t>(16, 0)));
    rig.clear_log();
    do_gemm(0, 0, 0, 2, 2, 3, rig.tensor(ta), rig.tensor(tb), rig.tensor(ti));
    EXPECT_TRUE(rig.log().hasAssert("C->elem_size == 4"));
    EXPECT_NE(rig.bytes(ti), std::vector<uint8_t>(16, 0));
}

// The operands are chosen so that a wrong sign extension changes the result: 255 read as signed
// would be -1 and give 1 instead of -255, and 65535 would give 2 instead of -131070.
TEST(Igemm, WidensEachOperandByItsType) {
    const int8_t s8 = -128;
    int32_t c = 0;
    dw_igemm_s32_s8_s8(1, 1, 1, &s8, 1, 1, &s8, 1, 1, &c, 1, 1);
    EXPECT_EQ(c, 16384);
    const uint8_t u8 = 255;
    const int8_t m1 = -1;
    dw_igemm_s32_u8_s8(1, 1, 1, &u8, 1, 1, &m1, 1, 1, &c, 1, 1);
    EXPECT_EQ(c, -255);
    const uint16_t u16 = 65535;
    const int16_t s16 = -2;
    dw_igemm_s32_u16_s16(1, 1, 1, &u16, 2, 2, &s16, 2, 2, &c, 1, 1);
    EXPECT_EQ(c, -131070);
    const int8_t sa = -1;
    const uint8_t ub = 200;
    dw_igemm_s32_s8_u8(1, 1, 1, &sa, 1, 1, &ub, 1, 1, &c, 1, 1);
    EXPECT_EQ(c, -200);
}

TEST(Igemm, StridesAndWrapAround) {
    // A 2 x 3 of s16 with rows 8 bytes apart (one unused element per row),
    // B 3 x 2 of s32 stored column-major, C written transposed.
    const int16_t a[8] = {1, 2, 3, 99, -4, 5, -6, 99};
    const int32_t b[6] = {7, 8, 9, 10, 11, 12};  // column 0: 7 8 9, column 1: 10 11 12
    int32_t c[4] = {0, 0, 0, 0};
    // The steps of A and B are in bytes: 8 to the next row of A and 2 along it, 4 down a column of
    // B and 12 to its next column. Those of C are in elements, so entry (i, j) lands in c[i + 2 *
    // j]: c[1] is row 1, column 0, which gives -28 + 40 - 54 = -42.
    dw_igemm_s32_s16_s32(2, 2, 3, a, 8, 2, b, 4, 12, c, 1, 2);
    EXPECT_EQ(c[0], 1 * 7 + 2 * 8 + 3 * 9);
    EXPECT_EQ(c[2], 1 * 10 + 2 * 11 + 3 * 12);
    EXPECT_EQ(c[1], -4 * 7 + 5 * 8 - 6 * 9);
    EXPECT_EQ(c[3], -4 * 10 + 5 * 11 - 6 * 12);
    // 32767 * 2147483647 twice wraps modulo 2^32.
    const int16_t big[2] = {32767, 32767};
    const int32_t huge[2] = {2147483647, 2147483647};
    dw_igemm_s32_s16_s32(1, 1, 2, big, 4, 2, huge, 4, 4, c, 1, 1);
    // The expected value is formed in unsigned 64-bit arithmetic, where the product fits, and then
    // cut to 32 bits. That leaves -65534 modulo 2^32.
    const uint32_t want = (uint32_t)(2 * (uint64_t)32767 * 2147483647ull);
    EXPECT_EQ((uint32_t)c[0], want);
    c[0] = 77;
    dw_igemm_s32_s8_s8(1, 1, 0, big, 1, 1, big, 1, 1, c, 1, 1);  // K = 0 writes 0
    EXPECT_EQ(c[0], 0);
    c[0] = 77;
    dw_igemm_s32_s8_s8(0, 1, 1, big, 1, 1, big, 1, 1, c, 1, 1);  // M = 0 writes nothing
    EXPECT_EQ(c[0], 77);
}

TEST(Axpy, UnitFactorAddsExactlyAndIntegersWrap) {
    const float x[3] = {0.1f, 1e-30f, -3.0f};
    float y[3] = {0.2f, 1.0f, 3.0f};
    float want[3];
    for (int i = 0; i < 3; ++i) want[i] = y[i] + x[i];
    dw_saxpy(3, 1.0f, x, y);
    // With a factor of 1 the result must have the same bits as a plain addition. It leaves y[2] =
    // 3 - 3 = 0, so the next call with factor 2 gives -6.
    EXPECT_EQ(std::memcmp(y, want, sizeof y), 0);
    dw_saxpy(3, 2.0f, x, y);
    EXPECT_FLOAT_EQ(y[2], -6.0f);
    dw_saxpy(0, 2.0f, x, y);
    const int32_t xi[2] = {2147483647, 3};
    int32_t yi[2] = {1, 1};
    // 1 + 2147483647 wraps to the smallest int32, while the second element becomes 4 and is the
    // start value for the next call.
    dw_axpy(2, 1, xi, yi);
    EXPECT_EQ(yi[0], INT32_MIN);
    dw_axpy(2, -2, xi, yi);
    EXPECT_EQ(yi[1], 4 - 6);
}

}  // namespace
