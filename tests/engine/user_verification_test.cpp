// Multiple user verification, fixed and floating point.
#include <gtest/gtest.h>

#include <vector>

#include "engine/float/user_verification_f.h"
#include "engine/user_verification.h"
#include "support/v5_writer.h"

namespace {

// Two keywords, two users: pairs (alice, kw0) = 0 and (bob, kw1) = 1. Every
// user state has one Gaussian with zero mean and inverse variance, so its
// distance is its constant and its score -(constant >> 1).
class UserVerification : public ::testing::Test {
 protected:
  void SetUp() override { build(2, 2); }

  // Tests call this again to replace the model set up by SetUp. The file bytes, flags,
  // percentages, buffer and result entries are members, because the module and the summary work on
  // that storage after build() returns.
  void build(int K, int U, bool three_pairs = false) {
    m_ = v5w::make_model(K, U);
    if (three_pairs) {
      // One row per user, one column per keyword. refresh_pairs then brings the pair data in line
      // with the new matrix, and the number of user states is read after that so that any change
      // is picked up.
      m_.association = {1, 1, 0, 1};  // (alice, 0), (alice, 1), (bob, 1)
      v5w::refresh_pairs(m_);
    }
    const size_t Nu = m_.user_counts.size();
    m_.user_counts.assign(Nu, 1);
    m_.weight_gconst.clear();
    // States 0, 1, 2, 3 get constants 0, 40, 160, 360 and so score 0, -20, -80, -180. Distinct
    // values let a test tell which state a pair or its background was scored with.
    for (size_t s = 0; s < Nu; ++s) m_.weight_gconst.push_back(static_cast<int32_t>(40 * s * s));
    m_.means.assign(Nu * 40, 0);
    m_.invvar.assign(Nu * 40, 0);
    for (auto& kw : m_.keywords) {
      // The maximum length of 20 and the wait of 5 add up to the 25-frame history that the size
      // and wrap checks rely on. The window does not enter that sum.
      kw.max_len = 20;
      kw.end.max_wait = 5;
      kw.end.window = 3;
      kw.end.peak = 1;
    }
    file_ = v5w::write(m_).bytes;
    ASSERT_EQ(ozm_model_decoder_len(file_.data(), static_cast<uint32_t>(file_.size()), &model_), 0);
    const _OZM_ModelTypeV5& v = model_.body.v5;
    A_ = v.configuration.number_active_users;
    uint32_t size = 0;
    ASSERT_EQ(MultipleUserVerification_get_size(&v.configuration, &v.keyword_model, &v.user_physical_state, &size), 0);
    // The size is in bytes. The 64-bit elements give the buffer 8-byte alignment, and the extra
    // element covers a remainder and keeps data() non-null when the size is 0.
    buffer_.assign(size / 8 + 1, 0);
    active_.assign(A_, 1);
    // One percentage per pair, used as the index of a level in that pair's row of thresholds.
    thresholds_.assign(A_, 50);
    ASSERT_EQ(MultipleUserVerification_init(&mod_, &v.configuration, &v.keyword_model, &v.user_model,
                                            &v.user_physical_state, active_.data(), thresholds_.data(),
                                            buffer_.data()),
              0);
    // The 7s mark entries that get_result has not written. The one extra entry keeps entries_[0]
    // valid without pairs and shows a write past the last pair. The 5 in the summary likewise
    // shows whether it is reset.
    entries_.assign(A_ + 1, {7, 7});
    summary_ = {5, entries_.data()};
  }
  // State 2 gives 40 * 4 = 160, halved to 80, so -80. The result fits 16 bits up to state 40
  // (-32000); state 41 would need -33620.
  int16_t user_score(size_t state) const { return static_cast<int16_t>(-((40 * state * state) >> 1)); }
  const _OZM_ModelTypeV5& v() const { return model_.body.v5; }
  // Thresholds lie in rows of 100 per pair, so level must stay within 0..99; level 100 would read
  // the first level of the next pair.
  int16_t threshold(uint32_t a, uint32_t level) const { return m_.user_thresholds[a * 100 + level]; }

  v5w::Model m_;
  std::vector<uint8_t> file_;
  _OZM_ModelType model_{};
  std::vector<uint64_t> buffer_;
  std::vector<uint8_t> active_, thresholds_;
  std::vector<_MultipleUserVerificationResultEntryType> entries_;
  _MultipleUserVerificationResultType summary_{};
  _MultipleUserVerificationType mod_{};
  uint32_t A_ = 0;
};

TEST_F(UserVerification, SizeAndLayout) {
  // H = max decision length + maximum wait = 20 + 5.
  EXPECT_EQ(mod_.H, 25);
  const uint32_t Nu = v().user_physical_state.num_user_physical_states;
  uint32_t size = 0;
  MultipleUserVerification_get_size(&v().configuration, &v().keyword_model, &v().user_physical_state, &size);
  // Adding 14 is enough to round up to 16 because 4 * Nu is a multiple of 4: Nu = 5 gives 34, cut
  // to 32. The last term is the 16-bit history of two pairs, 100 bytes rounded up to 104.
  EXPECT_EQ(size, ((4 * Nu + 14) & ~15u) + 8 + 8 + ((2 * 25 * 2 + 7) & ~7u));
  EXPECT_EQ(mod_.target_levels[0], 50);
}

TEST_F(UserVerification, ProcessStoresUserMinusBackground) {
  std::vector<int16_t> feature(39, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MultipleUserVerification_process(&mod_, feature.data()), 0);
  EXPECT_EQ(mod_.write_position, 3);
  EXPECT_EQ(mod_.frames_filled, 3);
  for (uint32_t a = 0; a < A_; ++a) {
    const int16_t expect = static_cast<int16_t>(user_score(m_.pair_states[a]) - user_score(m_.impostor_states[a]));
    // The history holds one row of H slots per pair, so slot 2 of row a is the third processed
    // frame. The zero inverse variance makes the value independent of the feature vector.
    EXPECT_EQ(mod_.history[a * mod_.H + 2], expect) << a;
  }
  // Wrap at H, frames filled stays at H.
  for (int i = 0; i < 30; ++i) MultipleUserVerification_process(&mod_, feature.data());
  EXPECT_EQ(mod_.write_position, 33 % 25);
  EXPECT_EQ(mod_.frames_filled, 25);
}

TEST_F(UserVerification, PairScoreIsTheAverageOverTheSpan) {
  // History of pair 0 (keyword 0): values 1..10 in frames 0..9.
  for (int i = 0; i < 10; ++i) mod_.history[i] = static_cast<int16_t>(i + 1);
  // The tests write the ring directly, so the position and the fill count have to be set to match;
  // get_result takes the usable frames from them.
  mod_.write_position = 10;
  mod_.frames_filled = 10;
  // Span of 4 frames ending 2 frames back: frames 4..7, values 5..8: 4 * 26 / 4.
  ASSERT_EQ(MultipleUserVerification_get_result(&mod_, 0, 4, 2, &summary_), 0);
  EXPECT_EQ(entries_[0].score, 26);
  // Pairs of other keywords keep their values.
  EXPECT_EQ(entries_[1].score, 7);
  EXPECT_EQ(entries_[1].verified, 7);
  // (4 * sum) / n truncates once: values 1, 2, 2 give 20 / 3 = 6.
  mod_.history[7] = 1;
  // Multiplying before dividing matters here: 5 / 3 = 1 first would give 4 instead of 6.
  mod_.history[8] = 2;
  mod_.history[9] = 2;
  MultipleUserVerification_get_result(&mod_, 0, 3, 0, &summary_);
  EXPECT_EQ(entries_[0].score, 6);
  // A span reaching past what the ring holds is cut; nothing left gives none.
  MultipleUserVerification_get_result(&mod_, 0, 50, 8, &summary_);
  // Ten frames are held and eight are skipped, which leaves frames 0 and 1. The divisor is the 2
  // frames left, not the 50 asked for: 4 * 3 / 2 = 6.
  EXPECT_EQ(entries_[0].score, 4 * (1 + 2) / 2);
  // Going back 12 frames passes all 10 held frames, so there is nothing to average and no division
  // by a count of zero may happen.
  MultipleUserVerification_get_result(&mod_, 0, 5, 12, &summary_);
  EXPECT_EQ(entries_[0].score, MUV_NO_SCORE);
  EXPECT_EQ(entries_[0].verified, 0);
  EXPECT_EQ(summary_.anyVerified, 0);
}

TEST_F(UserVerification, VerifiedOnlyStrictlyAboveTheTargetThreshold) {
  const int16_t t = threshold(0, 50);
  int16_t extracted = 0;
  ASSERT_EQ(MultipleUserVerification_extract_target_threshold(&mod_, 0, &extracted), 0);
  EXPECT_EQ(extracted, t);
  // A constant history of t / 4 scores exactly t: not verified.
  ASSERT_EQ(t % 4, 2);  // thresholds a * 100 + l: 50 at level 50
  // A constant history scores a multiple of 4, so it cannot hit 50: 12 gives 48 and 13 gives 52.
  // Equality is tested further down by moving the threshold instead.
  for (int i = 0; i < 4; ++i) mod_.history[i] = 13;  // 4 * 13 = 52 > 50
  mod_.write_position = 4;
  mod_.frames_filled = 4;
  MultipleUserVerification_get_result(&mod_, 0, 4, 0, &summary_);
  EXPECT_EQ(entries_[0].score, 52);
  EXPECT_EQ(entries_[0].verified, 1);
  EXPECT_EQ(summary_.anyVerified, 1);
  EXPECT_EQ(MultipleUserVerification_is_verified(&mod_, entries_.data(), 0), 1);
  // get_result for keyword 0 left the marker 7 in this entry, so it is cleared by hand before
  // is_verified reads it.
  entries_[1].verified = 0;
  EXPECT_EQ(MultipleUserVerification_is_verified(&mod_, entries_.data(), 1), 0);
  // In this table the threshold of pair 0 equals its level, so level 52 meets the unchanged score
  // of 52 exactly.
  mod_.target_levels[0] = 52;  // threshold 52 = the score
  MultipleUserVerification_get_result(&mod_, 0, 4, 0, &summary_);
  EXPECT_EQ(entries_[0].verified, 0);
  // An inactive pair scores none.
  mod_.active[0] = 0;
  MultipleUserVerification_get_result(&mod_, 0, 4, 0, &summary_);
  EXPECT_EQ(entries_[0].score, MUV_NO_SCORE);
  EXPECT_EQ(MultipleUserVerification_is_enabled(&mod_, 0), 0);
  EXPECT_EQ(MultipleUserVerification_is_enabled(&mod_, 1), 1);
  // A negative pair index is answered with 0, not used to index the flags.
  EXPECT_EQ(MultipleUserVerification_is_enabled(&mod_, -1), 0);
}

TEST_F(UserVerification, ThresholdPercentagesAreClamped) {
  build(2, 2);
  thresholds_ = {150, 99};
  ASSERT_EQ(MultipleUserVerification_init(&mod_, &v().configuration, &v().keyword_model, &v().user_model,
                                          &v().user_physical_state, active_.data(), thresholds_.data(),
                                          buffer_.data()),
            0);
  // The clamp is written back to the caller's array as well as to the module. 99 is the last level
  // of a row, so the second percentage passes unchanged.
  EXPECT_EQ(thresholds_[0], 99);
  EXPECT_EQ(mod_.target_levels[0], 99);
  EXPECT_EQ(mod_.target_levels[1], 99);
}

TEST_F(UserVerification, TwoUsersOfOneKeywordAreBothScored) {
  build(2, 2, true);
  ASSERT_EQ(A_, 3u);
  for (uint32_t a = 0; a < A_; ++a)
    for (int i = 0; i < 4; ++i) mod_.history[a * mod_.H + i] = static_cast<int16_t>(1000 + a);
  // Pair 0 belongs to keyword 0, pairs 1 and 2 to keyword 1. Their constant histories 1001 and
  // 1002 give 4004 and 4008, so a mixed-up row would show in the score.
  mod_.write_position = 4;
  mod_.frames_filled = 4;
  MultipleUserVerification_get_result(&mod_, 1, 4, 0, &summary_);
  EXPECT_EQ(entries_[0].score, 7);  // pair of keyword 0 untouched
  EXPECT_EQ(entries_[1].score, 4004);
  EXPECT_EQ(entries_[2].score, 4008);
  EXPECT_EQ(entries_[1].verified + entries_[2].verified, 2);
}

TEST_F(UserVerification, NoUsers) {
  build(1, 0);
  EXPECT_EQ(A_, 0u);
  std::vector<int16_t> feature(39, 0);
  EXPECT_EQ(MultipleUserVerification_process(&mod_, feature.data()), 0);
  // The ring position advances even when there is no pair to store a value for.
  EXPECT_EQ(mod_.write_position, 1);
  EXPECT_EQ(MultipleUserVerification_get_result(&mod_, 0, 10, 0, &summary_), 0);
  EXPECT_EQ(summary_.anyVerified, 0);
  EXPECT_EQ(entries_[0].score, 7);
}

TEST_F(UserVerification, FloatTwinAveragesWithoutTheFactorFour) {
  const _OZM_ModelTypeV5& m = v();
  // Float views of the same model with real-valued user states.
  std::vector<float> gconst, means(m_.means.size(), 0.0f), invvar(m_.invvar.size(), 0.0f), thr;
  // The float model uses real values: constants are divided by 16 and thresholds by 64, so level
  // 50 of pair 0 becomes 50 / 64 = 0.78125.
  for (int32_t g : m_.weight_gconst) gconst.push_back(static_cast<float>(g) / 16.0f);
  for (int16_t t : m_.user_thresholds) thr.push_back(static_cast<float>(t) / 64.0f);
  UserPhysicalStateSection_f ups{m.user_physical_state.num_user_physical_states,
                                 m.user_physical_state.num_user_physical_states_total_gaussian,
                                 m.user_physical_state.num_user_physical_states_dimension,
                                 m_.user_counts.data(), gconst.data(), means.data(), invvar.data()};
  UserVerificationConfiguration_f cfg{m.configuration.number_keywords, m.configuration.number_users,
                                      m.configuration.number_user_sensitivity_levels,
                                      m.configuration.number_active_users};
  UserVerificationKeywordModel_f km{m.keyword_model.maximum_decision_lengths,
                                    m.keyword_model.keyword_ends_per_keywords};
  UserVerificationUserModel_f um{thr.data(), m.user_model.num_user_state_per_keyword,
                                 m.user_model.user_physical_state_index_per_user,
                                 m.user_model.num_impostor_state_per_keyword,
                                 m.user_model.user_physical_state_index_per_impostor};
  uint32_t size = 0;
  ASSERT_EQ(MultipleUserVerification_get_size_f(&cfg, &km, &ups, &size), 0);
  const uint32_t Nu = ups.num_user_physical_states;
  // The float history needs 4 * 25 * 2 = 200 bytes, already a multiple of 8, so this term has no
  // rounding.
  EXPECT_EQ(size, ((2 * Nu + 7) & ~7u) + ((4 * Nu + 7) & ~7u) + 8 + 8 + 4 * 25 * 2);
  std::vector<uint64_t> buf(size / 8 + 1);
  _MultipleUserVerificationType_f f{};
  ASSERT_EQ(MultipleUserVerification_init_f(&f, &cfg, &km, &um, &ups, active_.data(), thresholds_.data(), buf.data()),
            0);
  std::vector<float> feature(39, 0.0f);
  for (int i = 0; i < 4; ++i) MultipleUserVerification_process_f(&f, feature.data());
  // User score minus background score, each minus half its constant. No shift truncates here,
  // unlike in the fixed-point version.
  const float expect = -0.5f * gconst[m_.pair_states[0]] + 0.5f * gconst[m_.impostor_states[0]];
  EXPECT_FLOAT_EQ(f.history[3], expect);
  std::vector<_MultipleUserVerificationResultEntryType_f> e(A_, {1.0f, 9});
  _MultipleUserVerificationResultType_f s{0, e.data()};
  // The four frames hold the same value, so their plain average is that value; a leftover factor
  // of 4 would show at once.
  MultipleUserVerification_get_result_f(&f, 0, 4, 0, &s);
  EXPECT_FLOAT_EQ(e[0].score, expect);
  EXPECT_EQ(e[0].verified, expect > thr[50] ? 1 : 0);
  EXPECT_FLOAT_EQ(e[1].score, 1.0f);  // other keyword untouched
  MultipleUserVerification_get_result_f(&f, 0, 4, 10, &s);
  EXPECT_FLOAT_EQ(e[0].score, MUV_NO_SCORE_F);
  // Equal to the threshold within the tolerance: not verified.
  for (int i = 0; i < 4; ++i) f.history[i] = thr[50] * (1.0f + 5e-8f);
  MultipleUserVerification_get_result_f(&f, 0, 4, 0, &s);
  EXPECT_EQ(e[0].verified, 0);
  EXPECT_EQ(MultipleUserVerification_is_enabled_f(&f, 1), 1);
}

}  // namespace
