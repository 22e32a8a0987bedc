// The float inner-product scorer run over many states at once against the
// state-by-state scorer: identical cached scores, bit for bit, for states of
// many sizes and runs of equal ones, with near-tied Gaussians and sums too
// small for an exact single-precision tolerance.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/float/gaussian_scoring_f.h"

namespace {

// Scores states with the given Gaussian counts over 20 frames, batch and
// state by state, and expects identical cached scores. Some rows copy their
// predecessor with the last bit changed (near ties); the last frames give
// sums near the bottom of the single-precision range, where the tolerance
// itself is no longer exact in it. In every frame one state is scored on
// its own before the batch, which must leave it alone.
void expect_batch_matches(const std::vector<uint32_t>& counts, uint64_t seed) {
  auto rnd = [&seed]() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<int32_t>(seed >> 33) % 20001 - 10000) / 997.0f;
  };
  const uint32_t N = static_cast<uint32_t>(counts.size()), D = 79, RL = 80;
  uint32_t G = 0;
  for (uint32_t c : counts) G += c;
  std::vector<float> params(static_cast<size_t>(G) * RL);
  for (float& p : params) p = rnd();
  for (uint32_t g = 1; g < G; g += 5) {
    memcpy(&params[static_cast<size_t>(g) * RL], &params[static_cast<size_t>(g - 1) * RL], RL * sizeof(float));
    uint32_t bits;
    memcpy(&bits, &params[static_cast<size_t>(g) * RL + 3], 4);
    bits ^= 1u;
    memcpy(&params[static_cast<size_t>(g) * RL + 3], &bits, 4);
  }
  KeywordPhysicalStateSection_f section{static_cast<uint16_t>(N), static_cast<uint16_t>(G), static_cast<uint16_t>(D),
                                        counts.data(), params.data()};
  std::vector<uint64_t> block_a(InnerProductPhysicalState_get_size_f(&section) / 8 + 1);
  std::vector<uint64_t> block_b(block_a.size());
  InnerProductPhysicalStateType_f a, b;
  ASSERT_EQ(InnerProductPhysicalState_init_f(&a, &section, block_a.data()), 0);
  ASSERT_EQ(InnerProductPhysicalState_init_f(&b, &section, block_b.data()), 0);
  for (int frame = 0; frame < 20; ++frame) {
    float feature[39];
    for (float& f : feature) f = rnd();
    float vector[IP_AUGMENTED_DIMENSION_F];
    InnerProductPhysicalState_compute_sqrfeature_f(feature, vector);
    if (frame >= 16)
      for (float& v : vector) v *= frame % 2 ? 0x1p-110f : 0x1p-120f;
    InnerProductPhysicalState_reinit_f(&a);
    InnerProductPhysicalState_reinit_f(&b);
    float first = 0.0f;
    ASSERT_EQ(InnerProductPhysicalState_process_f(&b, frame % 3 == 0 ? 3 : 9, vector, &first), 0);
    gss::ip_score_states_f(&b, vector, frame % 2 ? N : N - 4);
    for (uint32_t s = 0; s < N; ++s) {
      float sa = 0.0f, sb = 0.0f;
      ASSERT_EQ(InnerProductPhysicalState_process_f(&a, static_cast<int32_t>(s), vector, &sa), 0);
      ASSERT_EQ(InnerProductPhysicalState_process_f(&b, static_cast<int32_t>(s), vector, &sb), 0);
      uint32_t ba, bb;
      memcpy(&ba, &sa, 4);
      memcpy(&bb, &sb, 4);
      ASSERT_EQ(ba, bb) << "frame " << frame << " state " << s;
    }
  }
}

// States of 0 to 21 Gaussians and of 32, 40 and 65 (more than a batch and
// more than two).
TEST(IpBatchF, MatchesStateByStateScoring) {
  std::vector<uint32_t> counts(23);
  for (uint32_t s = 0; s < 23; ++s) counts[s] = (s * 7u) % 22u;
  counts[5] = 40;
  counts[11] = 65;
  counts[17] = 32;
  expect_batch_matches(counts, 99);
}

// Runs of eight states with equal counts are scored eight at a time, one
// state per lane: counts below, at and above a group of four Gaussians and
// of a batch, runs cut short by a state scored beforehand (3 or 9) or by
// the end of the count (N - 4), and a run followed by other counts.
TEST(IpBatchF, RunsOfEqualStatesMatchStateByStateScoring) {
  for (uint32_t c : {1u, 3u, 4u, 5u, 8u, 13u, 33u}) {
    SCOPED_TRACE(c);
    std::vector<uint32_t> counts(21, c);
    counts[18] = c + 1;
    expect_batch_matches(counts, 7 + c);
  }
}

// Two Gaussians one 2^-142 apart just below 2^-119: the tolerance there,
// FLT_EPSILON times the larger, is not a single-precision number, and the
// exact one puts the difference above it, so the second Gaussian wins.
TEST(IpBatchF, ToleranceBelowSinglePrecisionRange) {
  std::vector<uint32_t> counts = {2};
  std::vector<float> params(8, 0.0f);
  params[0] = 0x1p-119f - 0x1p-141f;
  params[4] = 0x1p-119f - 0x1p-142f;
  KeywordPhysicalStateSection_f section{1, 2, 1, counts.data(), params.data()};
  std::vector<uint64_t> block_a(InnerProductPhysicalState_get_size_f(&section) / 8 + 1);
  std::vector<uint64_t> block_b(block_a.size());
  InnerProductPhysicalStateType_f a, b;
  ASSERT_EQ(InnerProductPhysicalState_init_f(&a, &section, block_a.data()), 0);
  ASSERT_EQ(InnerProductPhysicalState_init_f(&b, &section, block_b.data()), 0);
  float vector[IP_AUGMENTED_DIMENSION_F] = {1.0f};
  float sa = 0.0f, sb = 0.0f;
  ASSERT_EQ(InnerProductPhysicalState_process_f(&a, 0, vector, &sa), 0);
  gss::ip_score_states_f(&b, vector, 1);
  ASSERT_EQ(InnerProductPhysicalState_process_f(&b, 0, vector, &sb), 0);
  EXPECT_EQ(sa, params[4]);
  EXPECT_EQ(sb, params[4]);
}

}  // namespace
