// Gaussian state models: scores, cache, posteriors, MAP update and the
// inner-product export.
#include <gtest/gtest.h>

#include <cmath>

#include "support/lm_blob_builder.h"
#include "udk_test_util.h"

using tsm_test::LmGaussian;
using tsm_test::lm_gaussian_raw;
using tsm_test::LmGmm;

namespace {

// A GMM block over the given states, in a blob of its own.
struct GmmFixture {
  // Declared before gmm because gmm keeps pointers into these bytes: the vector is built first and
  // destroyed last.
  std::vector<uint8_t> blob;
  Gmms gmm;
  explicit GmmFixture(const LmGmm& states) {
    tsm_test::LmBlobBuilder b;
    b.gmm1 = states;
    tsm_test::LmLayout layout;
    blob = b.build(&layout);
    unsigned char* block = blob.data() + layout.gmm1;
    unsigned char* end = gmm.init(block, blob.size() - layout.gmm1);
    // init returns the address just past the block it read. The builder puts GMM 2 right behind
    // GMM 1, so that address must be GMM 2's start. The check is an EXPECT because a fatal
    // assertion returns, which a constructor does not allow.
    EXPECT_EQ(blob.data() + layout.gmm2, end);
  }
};

yrk::vector<float> frame(std::initializer_list<float> v) {
  yrk::vector<float> out;
  for (float x : v) out.push_back(x);
  return out;
}

// Reference log-likelihood in double.
double ll(const LmGaussian& g, const std::vector<float>& x) {
  // gconst is added to the weighted squared distance before the sum is halved and negated. State 0
  // at (0.5, 2) gives -0.5 * (1 + 0.25 + 4) = -2.625.
  double acc = g.gconst;
  for (size_t d = 0; d < x.size(); ++d) acc += g.invvar[d] * (x[d] - g.mean[d]) * (x[d] - g.mean[d]);
  return -0.5 * acc;
}

LmGmm two_dim_states() {
  LmGmm g;
  g.dim = 2;
  g.states = {
      {lm_gaussian_raw(1.0f, {0.0f, 0.0f}, {1.0f, 1.0f})},
      {lm_gaussian_raw(2.0f, {1.0f, -1.0f}, {2.0f, 0.5f}), lm_gaussian_raw(0.5f, {-2.0f, 3.0f}, {0.25f, 4.0f})},
      {},  // no Gaussians
      {lm_gaussian_raw(0.0f, {1.0f, 1.0f}, {1.0f, 1.0f}), lm_gaussian_raw(0.0f, {1.0f, 1.0f}, {1.0f, 1.0f})},  // a tie
  };
  return g;
}

TEST(Gmms, StateScoresItsBestGaussianAndCachesWithinAFrame) {
  const LmGmm states = two_dim_states();
  GmmFixture f(states);
  Gmms& g = f.gmm;
  EXPECT_EQ(4, g.S);
  EXPECT_EQ(5, g.G);
  EXPECT_EQ(2, g.dim());
  EXPECT_FLOAT_EQ(12.0f, g.relevance);
  float x[2] = {0.5f, 2.0f};
  const std::vector<float> xs = {0.5f, 2.0f};
  // A state scores as its best Gaussian, not as a sum over them. Here the two give -3.5 and
  // -3.03125, so the second wins.
  const double best1 = std::max(ll(states.states[1][0], xs), ll(states.states[1][1], xs));
  EXPECT_NEAR(best1, g.computeScore(1, x), 1e-5);
  EXPECT_NEAR(ll(states.states[0][0], xs), g.getScore(0, x), 1e-6);
  EXPECT_NEAR(ll(states.states[3][0], xs), g.getScore(3, x), 1e-6);

  // Cached until the next frame's clear.
  float y[2] = {-3.0f, 0.0f};
  // State 1 would score -17.25 for y, so equality with x's score shows that a cache hit ignores
  // the frame passed in.
  EXPECT_EQ(g.getScore(1, x), g.getScore(1, y));
  g.clearCache();
  EXPECT_EQ(g.computeScore(1, y), g.getScore(1, y));

  // No Gaussians: the no-score marker, never held by the cache.
  EXPECT_EQ(Gmms::kNoScore, g.getScore(2, x));
  EXPECT_EQ(Gmms::kNoScore, g.scoreCache[2]);
  // Outside the model.
  EXPECT_EQ(Gmms::kNoScore, g.getScore(4, x));
  EXPECT_EQ(Gmms::kNoScore, g.getScore(-1, x));
  EXPECT_EQ(0, g.getWeightSize(7));
}

TEST(Gmms, PosteriorsAreNormalisedOverTheStatesGaussians) {
  GmmFixture f(two_dim_states());
  yrk::vector<float> post;
  post.resize(2);
  f.gmm.computeGaussianPosteriors(1, frame({0.0f, 1.0f}), post);
  EXPECT_NEAR(1.0f, post[0] + post[1], 1e-6);
  const std::vector<float> xs = {0.0f, 1.0f};
  const LmGmm s = two_dim_states();
  // Normalising cancels in the quotient of two posteriors, leaving exp of the log-likelihood
  // difference: -3 against -8.75 gives exp(5.75), about 314. The tolerance is scaled by that size.
  const double ratio = std::exp(ll(s.states[1][0], xs) - ll(s.states[1][1], xs));
  EXPECT_NEAR(ratio, post[0] / post[1], 1e-4 * ratio);
  // A tie splits evenly; a state without Gaussians leaves the vector alone.
  f.gmm.computeGaussianPosteriors(3, frame({0.0f, 0.0f}), post);
  EXPECT_FLOAT_EQ(0.5f, post[0]);
  // 7 cannot be a posterior, so it shows whether the next call wrote to the slot.
  post[0] = 7.0f;
  f.gmm.computeGaussianPosteriors(2, frame({0.0f, 0.0f}), post);
  EXPECT_EQ(7.0f, post[0]);
}

TEST(Gmms, MapUpdateMovesMeansTowardsAccumulatedFrames) {
  LmGmm states;
  states.dim = 2;
  states.states = {
      {lm_gaussian_raw(0.0f, {1.0f, 2.0f}, {1.0f, 1.0f})},
      {lm_gaussian_raw(0.0f, {-1.0f, 0.0f}, {1.0f, 1.0f})},  // receives nothing
      {lm_gaussian_raw(0.0f, {0.0f, 0.0f}, {1.0f, 1.0f}), lm_gaussian_raw(0.0f, {5.0f, 5.0f}, {1.0f, 1.0f})},
  };
  GmmFixture f(states);
  Gmms& g = f.gmm;
  g.initAdaptation();
  const int N = 5;
  const yrk::vector<float> x = frame({3.0f, -2.0f});
  for (int i = 0; i < N; ++i) g.accumulateFeature(0, x);
  g.accumulateFeature(-1, x);  // a frame without a state
  // The index here counts Gaussians across the whole model, not states: 2 is the first Gaussian of
  // state 2. The weight 2 is added to its occupancy.
  g.accumulateToGaussian(2, x, 2.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(N), g.occupancy[0]);
  EXPECT_FLOAT_EQ(N * 9.0f, g.squareAccumulator[0]);
  EXPECT_EQ(0.0f, g.occupancy[1]);
  EXPECT_EQ(2.0f, g.occupancy[2]);
  EXPECT_EQ(0.0f, g.occupancy[3]);
  g.updateModel();
  const float r = 12.0f;
  // The new mean blends the old one, counted as r frames, with the accumulated ones: (12 * 1 + 5 *
  // 3) / 17 = 27 / 17, about 1.59.
  EXPECT_FLOAT_EQ((r * 1.0f + N * 3.0f) / (N + r), g.means[0]);
  EXPECT_FLOAT_EQ((r * 2.0f + N * -2.0f) / (N + r), g.means[1]);
  EXPECT_EQ(-1.0f, g.means[2]);  // state 1 kept its mean
  EXPECT_EQ(0.0f, g.means[3]);
  // means is flat with two values per Gaussian, so index 4 is the first value of Gaussian 2.
  EXPECT_FLOAT_EQ((r * 0.0f + 2.0f * 3.0f) / (2.0f + r), g.means[4]);
  EXPECT_FLOAT_EQ(5.0f, g.means[6]);  // zero occupancy in a state that had some
  EXPECT_FLOAT_EQ(5.0f, g.means[7]);
  // The update writes the block; clearing the accumulators leaves the means.
  float stored;
  memcpy(&stored, reinterpret_cast<const uint8_t*>(g.means), 4);
  EXPECT_EQ(g.means[0], stored);
  g.clearAccus();
  EXPECT_EQ(0.0f, g.occupancy[0]);
}

TEST(Gmms, InnerProductExportReproducesTheLikelihood) {
  const LmGmm states = two_dim_states();
  GmmFixture f(states);
  ASSERT_EQ(10, f.gmm.getWeightSize(1));
  // A row holds two quadratic terms, two linear terms and a constant, so two Gaussians need 2 * 5
  // values.
  std::vector<float> w(10, 99.0f);
  f.gmm.getWeight(1, w.data());
  const std::vector<float> xs = {0.7f, -1.3f};
  for (int i = 0; i < 2; ++i) {
    const float* row = w.data() + 5 * i;
    double v = row[4];
    // Expanding the square turns the score into a dot product with (x*x, x, 1). The constant takes
    // in the mean terms: for Gaussian 0 it is -0.5 * (2 + 2 + 0.5) = -2.25.
    for (int d = 0; d < 2; ++d) v += row[d] * xs[d] * xs[d] + row[2 + d] * xs[d];
    EXPECT_NEAR(ll(states.states[1][i], xs), v, 1e-5);
  }
  EXPECT_FLOAT_EQ(-1.0f, w[0]);  // -0.5 * invvar
  EXPECT_FLOAT_EQ(2.0f, w[2]);  // mean * invvar
  EXPECT_FLOAT_EQ(-0.5f, w[3]);
  // A NaN constant is written as 0.
  LmGmm bad;
  bad.dim = 1;
  bad.states = {{lm_gaussian_raw(NAN, {1.0f}, {1.0f})}};
  GmmFixture nanFixture(bad);
  float out[3];
  nanFixture.gmm.getWeight(0, out);
  EXPECT_EQ(0.0f, out[2]);
}

TEST(Gmms, BoundedInitRefusesShortOrMisalignedBlocks) {
  tsm_test::LmBlobBuilder b;
  b.gmm1 = two_dim_states();
  tsm_test::LmLayout l;
  std::vector<uint8_t> blob = b.build(&l);
  const unsigned long extent = l.gmm2 - l.gmm1;
  Gmms g;
  EXPECT_EQ(nullptr, g.init(blob.data() + l.gmm1, extent - 1));
  // A refused block leaves a fresh object with no states.
  EXPECT_EQ(0, g.S);
  EXPECT_EQ(blob.data() + l.gmm2, g.init(blob.data() + l.gmm1, extent));
  EXPECT_EQ(blob.data() + l.gmm2, g.init(blob.data() + l.gmm1));  // the trusting form
  std::vector<uint8_t> shifted(extent + 1);
  // The bytes and the length are those accepted above, so only the odd address can cause the
  // refusal.
  memcpy(shifted.data() + 1, blob.data() + l.gmm1, extent);
  EXPECT_EQ(nullptr, g.init(shifted.data() + 1, extent));
  EXPECT_EQ(nullptr, g.init(nullptr, 100));
}

}  // namespace
