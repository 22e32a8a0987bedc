// Speaker model blobs: header, container and blob decoders with their range
// and extent checks, the user-model writer against the decoder, and the
// Gaussian log-likelihood and log-sum arithmetic.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "speaker/voiceprint2_builtin.h"
#include "speaker/voiceprint2_model.h"
#include "speaker/voiceprint2_util.h"

namespace {

// Byte-level blob writer of the tests.
struct Bytes {
    // Multi-byte values are stored low byte first: 0x04030201 becomes 01 02 03 04, whatever the
    // host order.
    std::vector<uint8_t> b;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    // Copies the bit pattern through memcpy, so no rounding or conversion touches the value.
    void f32(float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        u32(u);
    }
    void pad() {
        while (b.size() % 8) b.push_back(0);
    }
    // Overwrites four bytes that must already exist. It patches fields such as the total size,
    // which is known once the rest is written.
    void set32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }
};

// Plain arrays in the order the container stores them; mu and iota are row-major with D values per
// Gaussian.
struct Gmm {
    uint32_t G, D;
    std::vector<float> mu, iota, C, W, E;
};

Gmm small_gmm() {
    Gmm g{2, 3, {0.5f, -1.0f, 0.0f, 1.5f, 0.25f, -0.75f}, {1.0f, 2.0f, 0.5f, 0.8f, 1.25f, 4.0f},
          {0.01f, 0.02f}, {0.3f, 0.7f}, {}};
    for (uint32_t k = 0; k < g.G; ++k) {
        double e = 0;
        for (uint32_t d = 0; d < g.D; ++d) e += g.mu[k * g.D + d] * g.mu[k * g.D + d] * g.iota[k * g.D + d];
        // E gathers the terms of the log-likelihood that do not depend on the input, scaled by -2.
        // For k = 0 the means give 0.25 + 2 + 0 = 2.25, and adding -2 ln 0.3 and -2 ln 0.01 gives
        // about 13.87.
        g.E.push_back(float(e - 2 * log(g.W[k]) - 2 * log(g.C[k])));
    }
    return g;
}

// Writes a 16-byte head and then the five arrays, each padded to 8 bytes. The small model takes 16
// + 24 + 24 + 8 + 8 + 8 = 88 bytes. Padding counts from the start of the blob, so the container
// has to begin at a multiple of 8 for it to match.
void container(Bytes& o, const Gmm& g) {
    o.u32(VOP2_TAG_GMM);
    o.u32(g.G);
    o.u32(g.D);
    o.u32(0);
    for (const std::vector<float>* a : {&g.mu, &g.iota, &g.C, &g.W, &g.E}) {
        for (float f : *a) o.f32(f);
        o.pad();
    }
}

// Builds a 16-byte header, a 16-byte sub-header whose second word (byte 20) is the container
// offset 32, and then the container. The total at byte 8 is patched last; for the small model it
// is 120.
Bytes ubm_blob(const Gmm& g, uint32_t version = 200) {
    Bytes o;
    o.u32(VOP2_MAGIC);
    o.u32(version);
    o.u32(0);
    o.u32(0);
    o.u32(VOP2_TAG_UBM);
    o.u32(32);
    o.u32(0);
    o.u32(0);
    container(o, g);
    o.set32(8, uint32_t(o.b.size()));
    return o;
}

TEST(Voiceprint2Model, BuiltInBlobsDecode) {
    Vop2UbmType u{};
    ASSERT_EQ(Voiceprint2_model_decode_ubm_n(Voiceprint2_builtin_ubm(), VOP2_BUILTIN_UBM_SIZE, &u), VOP2_OK);
    EXPECT_EQ(u.header.version, 200u);
    EXPECT_EQ(u.header.totalSize, 126000u);
    EXPECT_EQ(u.gmm.numGaussians, 256u);
    EXPECT_EQ(u.gmm.dim, 60u);
    Vop2ImposterType im{};
    ASSERT_EQ(Voiceprint2_model_decode_imposter_feature(Voiceprint2_builtin_imposter(), &im), VOP2_OK);
    // The total is 40 bytes of head plus 500 * 60 floats of 4 bytes.
    EXPECT_EQ(im.header.totalSize, 120040u);
    EXPECT_EQ(im.sub.count, 500u);
    EXPECT_EQ(im.sub.dim, 60u);
    // The decoder points into the blob and does not copy, so a decoded struct is valid for as long
    // as its blob.
    EXPECT_EQ(im.vectors, Voiceprint2_builtin_imposter() + 40);
    // Weights of the built-in model sum to 1.
    double w = 0;
    for (uint32_t g = 0; g < 256; ++g) w += vop2::rd_f32(u.gmm.weights, g);
    EXPECT_NEAR(w, 1.0, 1e-4);
}

TEST(Voiceprint2Model, HeaderVersionAndMagic) {
    struct Case {
        // Versions 200 to 220 are accepted, both ends included. The full decoder must return the
        // same code as the header decoder, so a header error is passed on unchanged.
        uint32_t magic, version;
        int32_t result;
    } cases[] = {{VOP2_MAGIC, 199, VOP2_ERR_VERSION}, {VOP2_MAGIC, 200, VOP2_OK}, {VOP2_MAGIC, 220, VOP2_OK},
                 {VOP2_MAGIC, 221, VOP2_ERR_VERSION}, {VOP2_MAGIC, 0, VOP2_ERR_VERSION},
                 {VOP2_MAGIC + 1, 200, VOP2_ERR_MAGIC}};
    for (const Case& c : cases) {
        Bytes b = ubm_blob(small_gmm());
        b.set32(0, c.magic);
        b.set32(4, c.version);
        Vop2BlobHeaderType h{};
        EXPECT_EQ(Voiceprint2_model_decode_header(b.b.data(), &h), c.result) << c.version;
        Vop2UbmType u{};
        EXPECT_EQ(Voiceprint2_model_decode_ubm_n(b.b.data(), b.b.size(), &u), c.result) << c.version;
    }
}

TEST(Voiceprint2Model, ContainerDimensionRanges) {
    struct Case {
        uint32_t G, D;
        int32_t result;
    } cases[] = {{1, 1, VOP2_OK},         {10000, 1, VOP2_OK},        {10001, 1, VOP2_ERR_CONTAINER},
                 {0, 1, VOP2_ERR_CONTAINER}, {1, 0, VOP2_ERR_CONTAINER}, {1, 1000, VOP2_OK},
                 {1, 1001, VOP2_ERR_CONTAINER}};
    for (const Case& c : cases) {
        // The subtraction is unsigned, so a zero dimension wraps to a huge value and fails the
        // same test as one that is too large. Those cases get just the 16-byte head, since no
        // valid array size exists for them.
        const uint64_t bytes = c.G - 1 < 10000 && c.D - 1 < 1000 ? Voiceprint2_gmm_container_size(c.G, c.D) : 16;
        std::vector<uint8_t> b(bytes, 0);
        vop2::wr_u32(b.data(), VOP2_TAG_GMM);
        vop2::wr_u32(b.data() + 4, c.G);
        vop2::wr_u32(b.data() + 8, c.D);
        Vop2GmmContainerType out{};
        EXPECT_EQ(Voiceprint2_model_decode_gmm_container_n(b.data(), b.size(), &out), c.result) << c.G << "x" << c.D;
        if (c.result == VOP2_OK) {
            // One byte short of the arrays is refused.
            EXPECT_EQ(Voiceprint2_model_decode_gmm_container_n(b.data(), b.size() - 1, &out), VOP2_ERR_CONTAINER);
        }
    }
}

TEST(Voiceprint2Model, TruncatedAndOverstatedBlobsAreRefused) {
    const Bytes full = ubm_blob(small_gmm());
    // Tries each proper prefix, from the empty blob to one byte short. The declared total stays at
    // full length, so it is the passed size that must stop the decoder.
    for (size_t n = 0; n < full.b.size(); ++n) {
        std::vector<uint8_t> cut(full.b.begin(), full.b.begin() + long(n));
        Vop2UbmType u{};
        EXPECT_NE(Voiceprint2_model_decode_ubm_n(cut.data(), cut.size(), &u), VOP2_OK) << n;
    }
    // A declared total below the container's extent bounds the plain form too.
    Bytes b = full;
    // The declared total becomes 112, while the container runs from 32 to 120. The plain decoder
    // gets no buffer size, so this field is its bound.
    b.set32(8, uint32_t(b.b.size() - 8));
    Vop2UbmType u{};
    EXPECT_EQ(Voiceprint2_model_decode_ubm(b.b.data(), &u), VOP2_ERR_CONTAINER);
    // A container offset past the total.
    b = full;
    // Adding the 16-byte container head to this offset in 32 bits would wrap to 0 and look valid.
    b.set32(20, 0xFFFFFFF0u);
    EXPECT_EQ(Voiceprint2_model_decode_ubm(b.b.data(), &u), VOP2_ERR_CONTAINER);
}

TEST(Voiceprint2Model, ImposterExtentIsCheckedIn64Bits) {
    // A writable copy, because each case overwrites the offset, count and dimension fields.
    std::vector<uint8_t> b(Voiceprint2_builtin_imposter(), Voiceprint2_builtin_imposter() + VOP2_BUILTIN_IMPOSTER_SIZE);
    Vop2ImposterType im{};
    struct Case {
        uint32_t offset, count, dim;
        // The vectors end exactly at the blob's end in the first case, so moving the offset by 4
        // or adding one vector goes past it. 0x40000000 * 4 floats need 2^34 bytes, which is 0 in
        // 32-bit arithmetic. A count of 0 is a valid empty set.
        int32_t result;
    } cases[] = {{40, 500, 60, VOP2_OK},
                 {44, 500, 60, VOP2_ERR_CONTAINER},
                 {40, 501, 60, VOP2_ERR_CONTAINER},
                 {40, 0xFFFFFFFFu, 0xFFFFFFFFu, VOP2_ERR_CONTAINER},
                 {40, 0x40000000u, 4, VOP2_ERR_CONTAINER},
                 {40, 0x80000000u, 0x80000000u, VOP2_ERR_CONTAINER},  // 4 x 2^62 wraps to 0
                 {40, 0, 60, VOP2_OK}};
    for (const Case& c : cases) {
        vop2::wr_u32(b.data() + 20, c.offset);
        vop2::wr_u32(b.data() + 24, c.count);
        vop2::wr_u32(b.data() + 28, c.dim);
        EXPECT_EQ(Voiceprint2_model_decode_imposter_feature_n(b.data(), b.size(), &im), c.result) << c.count;
    }
}

TEST(Voiceprint2Model, UserModelWriterAndDecoderAgree) {
    Vop2UbmType u{};
    ASSERT_EQ(Voiceprint2_model_decode_ubm(Voiceprint2_builtin_ubm(), &u), VOP2_OK);
    const uint64_t S = Voiceprint2_user_model_size(256, 60);
    EXPECT_EQ(S, 909108u);
    std::vector<float> w(256), m(256 * 60);
    // The integers 1 to 256 add up to 32896, so these weights sum to 1 and no two are equal.
    for (size_t i = 0; i < w.size(); ++i) w[i] = float(i + 1) / 32896.0f;
    // The pattern repeats after 97 values, which shares no factor with the 60 dimensions, so means
    // shifted by a row or a column would not compare equal.
    for (size_t i = 0; i < m.size(); ++i) m[i] = float(i % 97) * 0.01f - 0.5f;
    // One byte more than the model needs. The 0xAB fill shows both a write past S and a reserved
    // byte that was never cleared.
    std::vector<uint8_t> out(S + 1, 0xAB);
    EXPECT_EQ(vop2::write_user_model(u.gmm, w.data(), m.data(), 3, out.data(), S - 1), VOP2_ERR_NOT_READY);
    EXPECT_EQ(out[0], 0xAB);  // nothing written into a short buffer
    ASSERT_EQ(vop2::write_user_model(u.gmm, w.data(), m.data(), 3, out.data(), S), VOP2_OK);
    EXPECT_EQ(out[S], 0xAB);

    Vop2UserModelType um{};
    ASSERT_EQ(Voiceprint2_model_decode_user_model_n(out.data(), S, &um), VOP2_OK);
    EXPECT_EQ(um.header.version, 220u);
    EXPECT_EQ(um.header.totalSize, S);
    EXPECT_EQ(um.tag, VOP2_TAG_USER);
    EXPECT_EQ(um.containerOffset, 52u);
    // The container starts at 52 and takes 16 + 2 * 61440 + 3 * 1024 = 125968 bytes, so the
    // adapted means begin at 126020. They take another 61440 bytes.
    EXPECT_EQ(um.meansOffset, 126020u);
    EXPECT_EQ(um.reservedOffset, 126020u + 61440u);
    EXPECT_EQ(um.reservedOffset2, um.reservedOffset);
    EXPECT_EQ(um.areaOffset, um.reservedOffset + 48);
    EXPECT_EQ(um.numRecordings, 3u);
    EXPECT_EQ(um.gmm.numGaussians, 256u);
    // The container keeps the means, variances and constants of the UBM byte for byte. The
    // caller's weights replace the UBM weights, and the adapted means are stored separately behind
    // the container.
    EXPECT_EQ(memcmp(um.gmm.means, u.gmm.means, 61440), 0);
    EXPECT_EQ(memcmp(um.gmm.invVars, u.gmm.invVars, 61440), 0);
    EXPECT_EQ(memcmp(um.gmm.consts, u.gmm.consts, 1024), 0);
    EXPECT_EQ(memcmp(um.gmm.scoreConsts, u.gmm.scoreConsts, 1024), 0);
    for (uint32_t g = 0; g < 256; ++g) EXPECT_EQ(vop2::rd_f32(um.gmm.weights, g), w[g]);
    for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(vop2::rd_f32(um.adaptedMeans, i), m[i]);
    ASSERT_NE(um.reservedArea, nullptr);
    for (uint32_t i = 0; i < VOP2_USER_RESERVED_AREA; ++i) ASSERT_EQ(um.reservedArea[i], 0);
    // A user model cut before its adapted means is refused.
    EXPECT_EQ(Voiceprint2_model_decode_user_model_n(out.data(), 126020, &um), VOP2_ERR_CONTAINER);
}

// Shows the two-step setup: init with a null buffer reports the size in bytes, and a second init
// with the buffer makes the state usable. Reinit with user means must follow before scoring
// against them.
struct Scorer {
    explicit Scorer(const Vop2GmmContainerType* c) {
        uint32_t size = 0;
        EXPECT_EQ(Voiceprint2_gmm_compute_init(&st, c, nullptr, &size), VOP2_OK);
        // One float per Gaussian plus two floats per Gaussian and dimension. For 2 x 3 that is 8 +
        // 48 = 56 bytes, or 14 floats.
        EXPECT_EQ(size, 4 * c->numGaussians + 8 * c->numGaussians * c->dim);
        buf.resize(size / 4);
        EXPECT_EQ(Voiceprint2_gmm_compute_init(&st, c, buf.data(), nullptr), VOP2_OK);
    }
    Vop2GmmComputeDataType st{};
    std::vector<float> buf;
};

TEST(Voiceprint2Model, LogLikelihoodIsTheDiagonalGaussian) {
    const Gmm g = small_gmm();
    const Bytes b = ubm_blob(g);
    Vop2UbmType u{};
    ASSERT_EQ(Voiceprint2_model_decode_ubm(b.b.data(), &u), VOP2_OK);
    Scorer s(&u.gmm);
    const float user[6] = {0.0f, 0.0f, 1.0f, -1.0f, 2.0f, 0.5f};
    ASSERT_EQ(Voiceprint2_gmm_compute_reinit(&s.st, user), VOP2_OK);
    const float x[3] = {0.3f, -0.2f, 1.1f};
    // 0 scores against the means of the model, 1 against the means given to reinit. Variances,
    // weights and constants are the same for both.
    for (int which : {0, 1}) {
        float L[2];
        Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(&s.st, x, which, L);
        for (uint32_t k = 0; k < 2; ++k) {
            double q = 0;
            for (uint32_t d = 0; d < 3; ++d) {
                const double m = which ? user[k * 3 + d] : g.mu[k * 3 + d];
                // For which = 0 and k = 0 the differences are -0.2, 0.8 and 1.1, so q = 0.04 +
                // 1.28 + 0.605 = 1.925. The expected value is then -0.9625 - 1.204 - 4.605, about
                // -6.77.
                q += (x[d] - m) * (x[d] - m) * g.iota[k * 3 + d];
            }
            // -0.5 * (x - m)' iota (x - m) + ln W + ln C
            EXPECT_NEAR(L[k], -0.5 * q + log(g.W[k]) + log(g.C[k]), 1e-4) << which << k;
        }
    }
    EXPECT_EQ(Voiceprint2_gmm_compute_init(nullptr, &u.gmm, nullptr, nullptr), VOP2_ERR_NULL);
    EXPECT_EQ(Voiceprint2_gmm_compute_init(&s.st, nullptr, nullptr, nullptr), VOP2_ERR_NULL);
}

TEST(Voiceprint2Model, LogSumAndPosteriors) {
    const Gmm g = small_gmm();
    const Bytes b = ubm_blob(g);
    Vop2UbmType u{};
    ASSERT_EQ(Voiceprint2_model_decode_ubm(b.b.data(), &u), VOP2_OK);
    // The expected sums take the larger score, floored at -10000, outside the logarithm. In the
    // first case both exponentials vanish and the small added term alone keeps the logarithm
    // finite. In the second both are 1, and in the third the far smaller score adds nothing.
    struct Case {
        float l0, l1, lse;
    } cases[] = {{-20000.0f, -20000.0f, -10000.0f + logf(1.1920929e-7f)},
                 {-1.0f, -1.0f, -1.0f + logf(2.0f + 1.1920929e-7f)},
                 {-3.0f, -20000.0f, -3.0f + logf(1.0f + 1.1920929e-7f)}};
    for (const Case& c : cases) {
        // The same pair is stored twice, so the two sums must come out identical.
        const float L[4] = {c.l0, c.l1, c.l0, c.l1};
        float post[4], lse[2];
        Voiceprint2_gmm_sum_log_prob(&u.gmm, L, 0, 0, 2, post, lse);
        EXPECT_NEAR(lse[0], c.lse, 1e-3f * fabsf(c.lse)) << c.l0;
        EXPECT_EQ(lse[0], lse[1]);
        // Below the floor both exponentials underflow to 0, so the posteriors cannot add up to 1
        // and are not checked.
        if (c.l0 > -10000.0f) {
            EXPECT_NEAR(post[0] + post[1], 1.0f, 1e-5f);
        }
    }
    EXPECT_NEAR(-10000.0f + logf(1.1920929e-7f), -10015.942f, 0.01f);
}

TEST(Voiceprint2Model, UserScoringWithTheUbmMeansMatchesTheUbm) {
    Vop2UbmType u{};
    ASSERT_EQ(Voiceprint2_model_decode_ubm(Voiceprint2_builtin_ubm(), &u), VOP2_OK);
    Scorer s(&u.gmm);
    // Hands the model's own means back as user means, so both scoring paths describe the same
    // Gaussians.
    ASSERT_EQ(Voiceprint2_gmm_compute_reinit(&s.st, u.gmm.means), VOP2_OK);
    std::vector<float> x(60);
    for (int d = 0; d < 60; ++d) x[d] = 0.05f * float(d % 13) - 0.3f;
    std::vector<float> a(256), b(256);
    Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(&s.st, x.data(), 0, a.data());
    Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(&s.st, x.data(), 1, b.data());
    // The tolerance is relative, because the two paths may round differently and the scores can be
    // large.
    for (int g = 0; g < 256; ++g) EXPECT_NEAR(a[g], b[g], 1e-2f * (1 + fabsf(a[g]))) << g;
}

}  // namespace
