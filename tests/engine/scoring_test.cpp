// Gaussian state scoring: inner-product and distance forms, fixed and float.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/basic_op.h"
#include "engine/float/float_compare.h"
#include "engine/float/gaussian_scoring_f.h"
#include "engine/gaussian_scoring.h"

namespace {

constexpr int kDim = 39;
// Natural logarithm of 2 pi, to go with std::log in the densities below.
constexpr double kLog2Pi = 1.8378770664093453;

// Keyword physical states held by the test: rows of r4(79) = 80 values.
struct KeywordStates {
  // Gaussians per state, not running offsets, although the section takes them as gauss_offset. The
  // section keeps raw pointers into counts and params, so after finish() both may be changed in
  // place but not resized.
  std::vector<uint32_t> counts;
  std::vector<int16_t> params;
  _OZM_KeywordPhysicalStateTypeV5 sec{};
  // 64-bit elements keep the scorer's memory aligned to 8 bytes.
  std::vector<uint64_t> block;
  InnerProductPhysicalStateType scorer{};

  // Call once counts is set. Each Gaussian gets a row of 80 zeros, of which 79 are used, and tests
  // fill the rows afterwards through params. The block size is rounded up to whole words: 40 bytes
  // give 40 / 8 + 1 = 6 words. The function returns void because ASSERT_EQ needs that.
  void finish() {
    uint32_t g = 0;
    for (uint32_t c : counts) g += c;
    params.resize(static_cast<size_t>(g) * 80, 0);
    sec.num_keyword_physical_states = static_cast<uint16_t>(counts.size());
    sec.num_keyword_physical_states_total_gaussian = static_cast<uint16_t>(g);
    sec.num_keyword_physical_states_dimension = 79;
    sec.gauss_offset = counts.data();
    sec.inner_product_params = params.data();
    block.assign(InnerProductPhysicalState_get_size(&sec) / 8 + 1, 0);
    ASSERT_EQ(InnerProductPhysicalState_init(&scorer, &sec, block.data()), 0);
  }
};

// The exact 64-bit dot product of the augmented vector with a row, written
// from the definition (x^2, x * 2^11, 2^22 in Q22).
int64_t exact_dot(const int16_t* x, const int16_t* row) {
  // Row layout: 0 to 38 weigh the squares, 39 to 77 the plain features, 78 is the constant and 79
  // is padding. One square term can reach 2^45, so the casts to 64 bits must come before the
  // multiplication by the row; the whole sum stays far below 2^63.
  int64_t acc = 0;
  for (int i = 0; i < kDim; ++i) {
    acc += static_cast<int64_t>(x[i]) * x[i] * row[i];
    acc += static_cast<int64_t>(x[i]) * 2048 * row[kDim + i];
  }
  acc += (static_cast<int64_t>(1) << 22) * row[78];
  return acc;
}

// Division in C++ truncates toward zero, so negative sums are negated and biased first to get a
// true floor: best = -1 gives -((1 + 4194303) / 4194304) = -1, not 0.
int16_t reference_score(int64_t best) {
  // floor(best / 2^22) clipped to 16 bits
  int64_t q = best >= 0 ? best / (1 << 22) : -((-best + (1 << 22) - 1) / (1 << 22));
  if (q > 32767) q = 32767;
  if (q < -32768) q = -32768;
  return static_cast<int16_t>(q);
}

TEST(InnerProductPhysicalState, MatchesExactDotProductAndCaches) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pd(-32768, 32767);
  std::uniform_int_distribution<int> small(-40, 40);
  std::uniform_int_distribution<int> xd(-32768, 32767);
  KeywordStates ks;
  // The empty state sits in the middle, so a scorer that fails to step over it picks wrong rows
  // for the states after it.
  ks.counts = {3, 0, 1, 5, 2};
  ks.finish();
  for (size_t r = 0; r < ks.params.size() / 80; ++r) {
    // Even rows are small and odd rows use the full 16 bits, which gives both modest and far too
    // large sums. Coefficient 40 with x = 512 adds 2.5 to the score; 32767 with x = 32767 adds
    // over 8 million and has to be clipped.
    for (int i = 0; i < 79; ++i) ks.params[r * 80 + i] = static_cast<int16_t>(r % 2 ? pd(rng) : small(rng));
  }
  // Five states at 4 bytes make 20 and at 2 bytes make 10, each rounded up to a multiple of 8.
  EXPECT_EQ(InnerProductPhysicalState_get_size(&ks.sec), 24u + 16u);  // r8(20) + r8(10)
  for (int frame = 0; frame < 50; ++frame) {
    int16_t x[kDim];
    // Every third frame is scaled down to -512..511.
    for (auto& v : x) v = static_cast<int16_t>(frame % 3 ? xd(rng) : xd(rng) / 64);
    uint32_t vec[80];
    InnerProductPhysicalState_compute_sqrfeature(x, vec);
    // Element 79 lines up with the padding of a row, so it has to be zero to add nothing to the
    // dot product.
    EXPECT_EQ(vec[79], 0u);
    // Without this, states scored for the previous frame would be answered from the cache.
    InnerProductPhysicalState_reinit(&ks.scorer);
    // Index of the state's first row: 0, 3, 3, 4, 9 for these counts.
    uint32_t first = 0;
    for (size_t s = 0; s < ks.counts.size(); ++s) {
      // The overflow flag is shared and stays set, so it is cleared for each state; otherwise
      // clipping in an earlier state could satisfy the check for the empty one.
      clearOverflow();
      int16_t score = 1234;
      ASSERT_EQ(InnerProductPhysicalState_process(&ks.scorer, static_cast<int32_t>(s), vec, &score), 0);
      if (ks.counts[s] == 0) {
        EXPECT_EQ(score, -32768);
        EXPECT_EQ(isOverflow(), 1);
        EXPECT_EQ(ks.scorer.cache[s], -32768);  // cached like any score
      } else {
        int64_t best = INT64_MIN;
        for (uint32_t g = 0; g < ks.counts[s]; ++g) {
          best = std::max(best, exact_dot(x, &ks.params[(first + g) * 80]));
        }
        EXPECT_EQ(score, reference_score(best)) << "frame " << frame << " state " << s;
        EXPECT_EQ(ks.scorer.cache[s], score);
      }
      first += ks.counts[s];
    }
  }
  // Indexes 5 (one past the end) and -1 must both be refused without writing the output.
  int16_t untouched = 77;
  uint32_t vec[80] = {};
  EXPECT_EQ(InnerProductPhysicalState_process(&ks.scorer, 5, vec, &untouched), 1);
  EXPECT_EQ(InnerProductPhysicalState_process(&ks.scorer, -1, vec, &untouched), 1);
  EXPECT_EQ(untouched, 77);
}

TEST(InnerProductPhysicalState, ScoreEqualToSentinelIsRecomputed) {
  KeywordStates ks;
  ks.counts = {1, 1};
  ks.finish();
  // With x all zero only the constant term counts, and 2^22 * 32767 / 2^22 gives back 32767.
  ks.params[78] = 32767;       // state 0: constant term 32767 -> score 32767
  ks.params[80 + 78] = 100;    // state 1: score 100
  int16_t x[kDim] = {};
  uint32_t vec[80];
  InnerProductPhysicalState_compute_sqrfeature(x, vec);
  int16_t score = 0;
  ASSERT_EQ(InnerProductPhysicalState_process(&ks.scorer, 0, vec, &score), 0);
  EXPECT_EQ(score, 32767);
  ASSERT_EQ(InnerProductPhysicalState_process(&ks.scorer, 1, vec, &score), 0);
  EXPECT_EQ(score, 100);
  // Change the parameters: state 0's stored 32767 reads as "not scored" and
  // is recomputed, state 1 is answered from the cache.
  ks.params[78] = 5;
  // There is deliberately no reinit between the two rounds: a result of 100 instead of 6 proves
  // that state 1 came from the cache.
  ks.params[80 + 78] = 6;
  ASSERT_EQ(InnerProductPhysicalState_process(&ks.scorer, 0, vec, &score), 0);
  EXPECT_EQ(score, 5);
  ASSERT_EQ(InnerProductPhysicalState_process(&ks.scorer, 1, vec, &score), 0);
  EXPECT_EQ(score, 100);
}

TEST(InnerProductPhysicalState, RefusesInconsistentSections) {
  KeywordStates ks;
  ks.counts = {2, 1};
  ks.finish();
  _OZM_KeywordPhysicalStateTypeV5 bad = ks.sec;
  bad.num_keyword_physical_states_total_gaussian = 4;  // counts sum to 3
  EXPECT_EQ(InnerProductPhysicalState_init(&ks.scorer, &bad, ks.block.data()), 1);
  // Start again from the good section so that the dimension is the only field that is wrong.
  bad = ks.sec;
  bad.num_keyword_physical_states_dimension = 81;  // rows longer than the vector
  EXPECT_EQ(InnerProductPhysicalState_init(&ks.scorer, &bad, ks.block.data()), 1);
}

// A diagonal Gaussian with weight w, means mu and variances var.
struct DiagGaussian {
  double w;
  double mu[kDim];
  double var[kDim];
  // Natural log of weight times density, the value both scoring forms approximate in Q4.
  double log_density(const double* x) const {
    double lp = std::log(w);
    for (int i = 0; i < kDim; ++i) lp -= 0.5 * (kLog2Pi + std::log(var[i]) + (x[i] - mu[i]) * (x[i] - mu[i]) / var[i]);
    return lp;
  }
};

DiagGaussian make_gaussian(std::mt19937& rng) {
  // Variances 1/4, 1, 4 and means in quarters keep the quadratic-form
  // coefficients exact in Q4.
  const double vars[] = {0.25, 1.0, 4.0};
  // The smallest nonzero linear coefficient is 0.25 / 4 * 16 = 1, and the square coefficients are
  // -32, -8 or -2, so only the constant term is ever rounded.
  std::uniform_int_distribution<int> vi(0, 2), mi(-8, 8);
  DiagGaussian g;
  g.w = 0.3;
  for (int i = 0; i < kDim; ++i) {
    g.var[i] = vars[vi(rng)];
    g.mu[i] = mi(rng) * 0.25;
  }
  return g;
}

TEST(GaussianScoring, DiagonalGaussianConvertedToBothFormsMatchesLogDensity) {
  std::mt19937 rng(5);
  DiagGaussian g = make_gaussian(rng);
  // Inner-product row: -1/(2 var) for x^2, mu/var for x, the rest as constant.
  KeywordStates ks;
  ks.counts = {1};
  ks.finish();
  // Expanding -(x - mu)^2 / (2 var) leaves -mu^2 / (2 var) as the part without x, which joins the
  // weight and the normalisers here.
  double constant = std::log(g.w);
  for (int i = 0; i < kDim; ++i) {
    ks.params[i] = static_cast<int16_t>(std::lround(16.0 * -0.5 / g.var[i]));
    ks.params[kDim + i] = static_cast<int16_t>(std::lround(16.0 * g.mu[i] / g.var[i]));
    constant -= 0.5 * (kLog2Pi + std::log(g.var[i]) + g.mu[i] * g.mu[i] / g.var[i]);
  }
  // The augmented vector is in Q22 and the row in Q4, so dividing the dot product by 2^22 leaves a
  // Q4 score, 16 times the log density.
  ks.params[78] = static_cast<int16_t>(std::lround(16.0 * constant));
  // Distance form: ivar Q7, means Q11, constant Q4 (twice the negative log
  // weight plus the normalisers).
  std::vector<uint32_t> ucounts = {1};
  std::vector<int32_t> gconst(4, 0);
  std::vector<int16_t> means(40, 0), ivar(40, 0);
  // The distance is minus twice the log density, so the score is its negated half.
  double dconst = -2.0 * std::log(g.w);
  for (int i = 0; i < kDim; ++i) {
    means[i] = static_cast<int16_t>(std::lround(g.mu[i] * 2048.0));
    // Exact for the chosen variances: 512, 128 and 32.
    ivar[i] = static_cast<int16_t>(std::lround(128.0 / g.var[i]));
    dconst += kLog2Pi + std::log(g.var[i]);
  }
  gconst[0] = static_cast<int32_t>(std::lround(16.0 * dconst));
  _OZM_UserPhysicalStateTypeV5 us{};
  us.num_user_physical_states = 1;
  us.num_user_physical_states_total_gaussian = 1;
  us.num_user_physical_states_dimension = 39;
  us.gauss_offset = ucounts.data();
  us.weight_gconst = gconst.data();
  us.means = means.data();
  us.invvar = ivar.data();
  uint64_t ublock[4] = {};
  EXPECT_EQ(PhysicalState_get_size(&us), 16u);
  PhysicalStateType ps{};
  ASSERT_EQ(PhysicalState_init(&ps, &us, ublock), 0);

  // The float forms of the same Gaussian (the converted model's scaling).
  std::vector<float> fparams(80, 0.0f), fmeans(40, 0.0f), fivar(40, 0.0f);
  // Built from the rounded fixed-point values, not from g, so the float forms inherit the rounding
  // of the constant.
  for (int i = 0; i < 80; ++i) fparams[i] = static_cast<float>(ks.params[i] / 16.0);
  for (int i = 0; i < 40; ++i) {
    fmeans[i] = static_cast<float>(means[i] / 2048.0);
    fivar[i] = static_cast<float>(ivar[i] / 128.0);
  }
  float fgconst[4] = {static_cast<float>(gconst[0] / 16.0), 0, 0, 0};
  KeywordPhysicalStateSection_f fks{1, 1, 79, ucounts.data(), fparams.data()};
  UserPhysicalStateSection_f fus{1, 1, 39, ucounts.data(), fgconst, fmeans.data(), fivar.data()};
  uint64_t fblock1[4] = {}, fblock2[4] = {};
  InnerProductPhysicalStateType_f fip{};
  PhysicalStateType_f fps{};
  ASSERT_EQ(InnerProductPhysicalState_init_f(&fip, &fks, fblock1), 0);
  ASSERT_EQ(PhysicalState_init_f(&fps, &fus, fblock2), 0);

  std::normal_distribution<double> nd(0.0, 1.0);
  for (int frame = 0; frame < 40; ++frame) {
    int16_t xq[kDim];
    double x[kDim];
    float xf[kDim];
    for (int i = 0; i < kDim; ++i) {
      // Samples are drawn around the mean in Q11. The reference density uses x derived back from
      // xq, so quantising the input adds no error to the comparison.
      xq[i] = static_cast<int16_t>(std::lround((g.mu[i] + std::sqrt(g.var[i]) * nd(rng)) * 2048.0));
      x[i] = xq[i] / 2048.0;
      xf[i] = static_cast<float>(x[i]);
    }
    const double lp = g.log_density(x);
    // Stay clear of the 16-bit floor, where a clipped score could no longer follow the density.
    if (16.0 * lp < -32000.0) continue;
    uint32_t vec[80];
    InnerProductPhysicalState_compute_sqrfeature(xq, vec);
    InnerProductPhysicalState_reinit(&ks.scorer);
    PhysicalState_reinit(&ps);
    int16_t s_ip = 0, s_ps = 0;
    ASSERT_EQ(InnerProductPhysicalState_process(&ks.scorer, 0, vec, &s_ip), 0);
    ASSERT_EQ(PhysicalState_process(&ps, 0, xq, &s_ps), 0);
    // Rounding the constant costs at most 0.5 and the floor less than 1, so 2 is enough.
    EXPECT_NEAR(s_ip, 16.0 * lp, 2.0) << frame;
    EXPECT_NEAR(s_ps, 16.0 * lp, 24.0) << frame;  // truncation of each of the 39 terms

    // The float vector has 79 elements, without the padding slot of the fixed one.
    float fvec[79];
    InnerProductPhysicalState_compute_sqrfeature_f(xf, fvec);
    InnerProductPhysicalState_reinit_f(&fip);
    PhysicalState_reinit_f(&fps);
    float f_ip = 0, f_ps = 0;
    ASSERT_EQ(InnerProductPhysicalState_process_f(&fip, 0, fvec, &f_ip), 0);
    ASSERT_EQ(PhysicalState_process_f(&fps, 0, xf, &f_ps), 0);
    // Rounding the constant to Q4 costs at most 1/32, about 0.031; the relative part allows for
    // single-precision sums.
    EXPECT_NEAR(f_ip, lp, 0.05 + 1e-4 * std::fabs(lp));  // constant rounded to Q4
    EXPECT_NEAR(f_ps, lp, 0.05 + 1e-4 * std::fabs(lp));
  }
}

TEST(PhysicalState, DistanceFormEdgeCases) {
  std::vector<uint32_t> counts = {0, 2};
  // Constants are indexed by Gaussian across all states. State 0 has none, so entries 0 and 1 both
  // belong to state 1, with distances 40 and 0 while means and ivar are zero.
  std::vector<int32_t> gconst = {40, 0, 0, 0};
  std::vector<int16_t> means(80, 0), ivar(80, 0);
  _OZM_UserPhysicalStateTypeV5 us{};
  us.num_user_physical_states = 2;
  us.num_user_physical_states_total_gaussian = 2;
  us.num_user_physical_states_dimension = 39;
  us.gauss_offset = counts.data();
  us.weight_gconst = gconst.data();
  us.means = means.data();
  us.invvar = ivar.data();
  uint64_t block[4] = {};
  PhysicalStateType ps{};
  ASSERT_EQ(PhysicalState_init(&ps, &us, block), 0);
  int16_t x[kDim] = {};
  int16_t score = 1;
  clearOverflow();
  ASSERT_EQ(PhysicalState_process(&ps, 0, x, &score), 0);
  EXPECT_EQ(score, -32768);  // no Gaussians
  EXPECT_EQ(isOverflow(), 1);
  EXPECT_EQ(ps.cache[0], -32768);
  // Gaussian 1 (second of state 1) has distance 0: the smaller one wins and
  // scores exactly 0.
  ASSERT_EQ(PhysicalState_process(&ps, 1, x, &score), 0);
  EXPECT_EQ(score, 0);
  int16_t untouched = 9;
  EXPECT_EQ(PhysicalState_process(&ps, 2, x, &untouched), 1);
  EXPECT_EQ(untouched, 9);
  // Gaussian 0 with one dimension of mean 1.0 and ivar 1.0 at x = 0:
  // distance 40 + 16, score -28; Gaussian 1 is made worse.
  PhysicalState_reinit(&ps);
  // State 1 already has a cached score of 0, hence the reinit first. The difference of 1.0,
  // squared and times ivar 1.0, is 16 in Q4; (40 + 16) / 2 = 28. Gaussian 1 at 1000 would score
  // -500 and loses.
  means[0] = 2048;
  ivar[0] = 128;
  gconst[1] = 1000;
  ASSERT_EQ(PhysicalState_process(&ps, 1, x, &score), 0);
  EXPECT_EQ(score, -28);
}

// The tolerant comparison shared by the float engine: a is greater than b
// only when a - b (in single precision) exceeds FLT_EPSILON times the larger
// magnitude (in double precision).
TEST(FloatCompare, GreaterOnlyBeyondTheTolerance) {
  const float eps = FLT_EPSILON;
  const float nan = std::nanf("");
  struct Case {
    float a, b;
    bool greater;
  } cases[] = {
      {1.0f, 1.0f, false},
      {1.0f + eps, 1.0f, false},  // one unit: eps is not above eps * (1 + eps)
      {1.0f + 2 * eps, 1.0f, true},
      {-1.0f, -1.0f - 2 * eps, true},
      {-1.0f - 2 * eps, -1.0f, false},
      {0.0f, 0.0f, false},
      {1e-30f, 0.0f, true},
      {0.0f, -1e-30f, true},
      {2048.0f, 2047.9375f, true},
      {FLT_MAX, -FLT_MAX, true},  // the difference overflows to infinity
      {-FLT_MAX, FLT_MAX, false},
      {nan, 0.0f, false},
      {0.0f, nan, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolerant_greater(c.a, c.b), c.greater) << c.a << " " << c.b;
    // Swapping the arguments must give the same answer, also for NaN, where both functions return
    // false.
    EXPECT_EQ(tolerant_less(c.b, c.a), c.greater) << c.a << " " << c.b;
  }
}

TEST(GaussianScoringFloat, EmptyStatesAndTolerantTies) {
  std::vector<uint32_t> counts = {0, 2};
  std::vector<float> params(160, 0.0f);
  params[78] = 1000.0f;
  // Floats near 1000 are about 0.000061 apart, so this is the next float up, while the tolerance
  // is about 0.000119. A plain comparison would pick this Gaussian.
  params[80 + 78] = 1000.0f + 0.00006f;  // within FLT_EPSILON * 1000 of the first
  KeywordPhysicalStateSection_f ks{2, 2, 79, counts.data(), params.data()};
  EXPECT_EQ(InnerProductPhysicalState_get_size_f(&ks), 16u);
  uint64_t block[4] = {};
  InnerProductPhysicalStateType_f ip{};
  ASSERT_EQ(InnerProductPhysicalState_init_f(&ip, &ks, block), 0);
  float x[kDim] = {};
  float vec[79];
  InnerProductPhysicalState_compute_sqrfeature_f(x, vec);
  float score = 0;
  ASSERT_EQ(InnerProductPhysicalState_process_f(&ip, 0, vec, &score), 0);
  EXPECT_EQ(score, -FLT_MAX);
  EXPECT_EQ(ip.cache[0], -FLT_MAX);
  ASSERT_EQ(InnerProductPhysicalState_process_f(&ip, 1, vec, &score), 0);
  EXPECT_EQ(score, 1000.0f);  // the earlier Gaussian is kept on a near-tie
  EXPECT_EQ(InnerProductPhysicalState_process_f(&ip, 2, vec, &score), 1);
  InnerProductPhysicalState_reinit_f(&ip);
  uint32_t bits;
  // Copies the bits so that the marker left by reinit is checked exactly.
  std::memcpy(&bits, &ip.cache[0], 4);
  EXPECT_EQ(bits, 0x44FFFE00u);

  std::vector<float> gconst(4, 0.0f), means(80, 0.0f), ivar(80, 0.0f);
  UserPhysicalStateSection_f us{2, 2, 39, counts.data(), gconst.data(), means.data(), ivar.data()};
  EXPECT_EQ(PhysicalState_get_size_f(&us), 16u);
  uint64_t ublock[4] = {};
  PhysicalStateType_f ps{};
  ASSERT_EQ(PhysicalState_init_f(&ps, &us, ublock), 0);
  ASSERT_EQ(PhysicalState_process_f(&ps, 0, x, &score), 0);
  // An empty state scores -2^26 here, unlike the -FLT_MAX of the inner-product form.
  EXPECT_EQ(score, -67108864.0f);
  ASSERT_EQ(PhysicalState_process_f(&ps, 1, x, &score), 0);
  // Both distances are zero. -0.0f equals 0.0f in this comparison, so the sign is not tested.
  EXPECT_EQ(score, -0.0f);
}

}  // namespace
