// Keyword end detection, fixed and floating point, over models written by
// the byte-level writer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/float/keyword_end_detection_f.h"
#include "engine/keyword_end_detection.h"
#include "support/v5_writer.h"

namespace {

struct EndCase {
  int16_t window;
  uint8_t level;
  uint8_t peak;
  int16_t adjust;
  uint16_t max_wait;
};

// One keyword (plus a second one for the longest wait), thresholds rising
// with the level: threshold(l) = 10 * l.
class KeywordEnd : public ::testing::Test {
 protected:
  void build(const EndCase& c, uint16_t other_wait = 4) {
    v5w::Model m = v5w::make_model(2, 0);
    for (auto& kw : m.keywords)
      for (int l = 0; l < 100; ++l) kw.thresholds[l] = static_cast<int16_t>(10 * l);
    m.keywords[0].end = {c.window, c.level, c.peak, c.adjust, c.max_wait};
    m.keywords[1].end = {3, 1, 1, 0, other_wait};
    file_ = v5w::write(m).bytes;
    ASSERT_EQ(ozm_model_decoder_len(file_.data(), static_cast<uint32_t>(file_.size()), &model_), 0);
    uint32_t size = 0;
    ASSERT_EQ(KeywordEndDetection_get_size(cfg(), km(), &size), 0);
    buffer_.assign(size / 8 + 1, 0);
    const uint32_t mask = 0x3;
    ASSERT_EQ(KeywordEndDetection_init(&mod_, &mask, cfg(), km(), buffer_.data()), 0);
    // Float views of the same model: thresholds as floats.
    fthr_.clear();
    for (int k = 0; k < 2; ++k)
      for (int l = 0; l < 100; ++l) fthr_.push_back(static_cast<float>(10 * l));
    fcfg_ = {2, 100};
    fkm_ = {fthr_.data(), model_.body.v5.keyword_model.keyword_ends_per_keywords};
    ASSERT_EQ(KeywordEndDetection_get_size_f(&fcfg_, &fkm_, &size), 0);
    fbuffer_.assign(size / 8 + 1, 0);
    ASSERT_EQ(KeywordEndDetection_init_f(&fmod_, &mask, &fcfg_, &fkm_, fbuffer_.data()), 0);
  }
  const _OZM_ConfigurationTypeV5* cfg() const { return &model_.body.v5.configuration; }
  const _OZM_KeywordModelTypeV5* km() const { return &model_.body.v5.keyword_model; }

  std::vector<uint8_t> file_;
  _OZM_ModelType model_{};
  std::vector<uint64_t> buffer_, fbuffer_;
  std::vector<float> fthr_;
  _KeywordEndDetectionType mod_{};
  _KeywordEndDetectionType_f fmod_{};
  KeywordEndDetectionConfiguration_f fcfg_{};
  KeywordEndDetectionModel_f fkm_{};
};

TEST_F(KeywordEnd, SizesFollowTheLongestWait) {
  build({3, 1, 1, 0, 20}, 6);
  uint32_t size = 0;
  KeywordEndDetection_get_size(cfg(), km(), &size);
  EXPECT_EQ(size, 80u);  // (4 * 20 + 14) rounded down to 16
  EXPECT_EQ(mod_.max_wait, 20u);
  KeywordEndDetection_get_size_f(&fcfg_, &fkm_, &size);
  EXPECT_EQ(size, 120u);  // r8(80) + r8(40)
  // The length history starts after r8(2 X*) bytes.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(mod_.length_history) - reinterpret_cast<uint8_t*>(mod_.score_history), 40);
}

TEST_F(KeywordEnd, PeakAtThePositionAboveTheLevelThreshold) {
  // W = 3, P = 1, level 20 (threshold 200), A = 2: the peak must be the
  // middle of the last three frames.
  build({3, 20, 1, 2, 8});
  const int16_t scores[] = {100, 250, 300, 260, 120};
  const int32_t expect[] = {2, 2, 2, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, scores[i], static_cast<int16_t>(10 + i)), expect[i]) << i;
    EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, static_cast<int16_t>(10 + i), scores[i]), expect[i]) << i;
  }
  _KeywordEndDetectionResultType r;
  KeywordEndDetection_get_result(&mod_, &r);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.score, 300);
  EXPECT_EQ(r.length, 12);
  EXPECT_EQ(r.end_offset, 3);  // W - 1 - P + A
  _KeywordEndDetectionResultType_f fr;
  KeywordEndDetection_get_result_f(&fmod_, &fr);
  EXPECT_EQ(fr.found, 1u);
  EXPECT_FLOAT_EQ(fr.score, 300.0f);
  EXPECT_EQ(fr.length, 12);
  EXPECT_EQ(fr.end_offset, 3);
}

TEST_F(KeywordEnd, PeakNotAboveThresholdOrTiedKeepsWaiting) {
  // Peak equal to the level's threshold (200) is not enough.
  build({3, 20, 1, 0, 8});
  const int16_t equal[] = {100, 200, 150};
  for (int16_t s : equal) {
    EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, s, 5), 2);
    EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 5, s), 2);
  }
  // Equal scores: the earliest counts as the peak, which is not at P = 1.
  build({3, 0, 1, 0, 8});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, 500, 5), 2);
    EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 5, 500.0f), 2);
  }
  // A level of 100 or more takes the threshold of level 99 (990).
  build({3, 150, 1, 0, 8});
  const int16_t mid[] = {100, 900, 100};
  for (int16_t s : mid) EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, s, 5), 2);
  // ... and a peak just above it ends the wait, in both forms.
  build({3, 150, 1, 0, 8});
  const int16_t above[] = {100, 995, 100};
  for (int i = 0; i < 3; ++i) {
    const int expected = i == 2 ? 0 : 2;
    EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, above[i], 5), expected) << i;
    EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 5, above[i]), expected) << i;
  }
  EXPECT_EQ(mod_.result.score, 995);
  EXPECT_FLOAT_EQ(fmod_.result.score, 995.0f);
}

TEST_F(KeywordEnd, RisingScoreEndsAtTheMaximumWait) {
  build({3, 0, 1, 5, 5});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, static_cast<int16_t>(100 * (i + 1)), static_cast<int16_t>(i + 7)),
              2);
  }
  // Fixed: on the call after X frames were collected, the first entry.
  EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, 9000, 99), 0);
  EXPECT_EQ(mod_.result.score, 100);
  EXPECT_EQ(mod_.result.length, 7);
  EXPECT_EQ(mod_.result.end_offset, 0);
  // Float: the X-th frame ends it, offset -1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 7, 100.0f * (i + 1)), 2);
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 7, 500.0f), 0);
  EXPECT_EQ(fmod_.result.end_offset, -1);
  EXPECT_FLOAT_EQ(fmod_.result.score, 100.0f);
  // After reinit the collection starts over.
  KeywordEndDetection_reinit(&mod_);
  EXPECT_EQ(mod_.result.found, 0);
  EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, 1, 1), 2);
}

TEST_F(KeywordEnd, OffsetIsClampedToTheMaximumWait) {
  // W - 1 - P + A = 9 - 1 - 1 + 40 is limited to X = 12; a negative sum to 0.
  build({9, 0, 1, 40, 12});
  const int16_t s[] = {10, 500, 400, 300, 200, 100, 90, 80, 70};
  int32_t r = 2;
  for (int16_t v : s) r = KeywordEndDetection_process(&mod_, 0, v, 3);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mod_.result.end_offset, 12);
  build({3, 0, 1, -10, 12});
  const int16_t t[] = {10, 500, 100};
  for (int16_t v : t) r = KeywordEndDetection_process(&mod_, 0, v, 3);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mod_.result.end_offset, 0);
}

TEST_F(KeywordEnd, OnlyMaskedKeywordsAreEnabled) {
  build({3, 0, 1, 0, 8});
  EXPECT_NE(KeywordEndDetection_isEnabled(&mod_, 0), 0);
  EXPECT_EQ(KeywordEndDetection_isEnabled(&mod_, -1), 0);
  EXPECT_EQ(KeywordEndDetection_isEnabled(&mod_, 33), 0);  // bit 1 is set, but 33 cannot be selected
  EXPECT_EQ(KeywordEndDetection_isEnabled_f(&fmod_, 32), 0);
  mod_.mask = 0x2;
  EXPECT_EQ(KeywordEndDetection_isEnabled(&mod_, 0), 0);
  EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, 100, 1), 1);
  EXPECT_EQ(KeywordEndDetection_process(&mod_, -3, 100, 1), 1);
  EXPECT_EQ(mod_.frames_waited, 0);  // nothing recorded
  // A masked keyword beyond K is refused as well.
  mod_.mask = 0x4;
  EXPECT_EQ(KeywordEndDetection_process(&mod_, 2, 100, 1), 1);
}

TEST_F(KeywordEnd, ZeroLengthHistoryReportsTheCurrentFrame) {
  build({3, 0, 1, 0, 0}, 0);
  uint32_t size = 1;
  KeywordEndDetection_get_size(cfg(), km(), &size);
  EXPECT_EQ(size, 0u);
  const uint32_t mask = 1;
  ASSERT_EQ(KeywordEndDetection_init(&mod_, &mask, cfg(), km(), nullptr), 0);
  EXPECT_EQ(KeywordEndDetection_process(&mod_, 0, 1234, 17), 0);
  EXPECT_EQ(mod_.result.score, 1234);
  EXPECT_EQ(mod_.result.length, 17);
  ASSERT_EQ(KeywordEndDetection_init_f(&fmod_, &mask, &fcfg_, &fkm_, nullptr), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 17, 1.5f), 2);
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 18, 2.5f), 0);
  EXPECT_FLOAT_EQ(fmod_.result.score, 2.5f);
  EXPECT_EQ(fmod_.result.length, 18);
}

TEST_F(KeywordEnd, FrameCounterLimit) {
  // X = 65535 and scores that never peak: the 65535th frame returns 7.
  build({2, 0, 0, 0, 65535});
  int32_t r = 2;
  for (int i = 0; i < 65535 && r == 2; ++i) r = KeywordEndDetection_process(&mod_, 0, -32768, 1);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(mod_.frames_waited, 65535);
}

TEST_F(KeywordEnd, FloatToleranceDecidesPeakAndThreshold) {
  build({3, 20, 1, 0, 8});
  // A later score greater only within the tolerance does not replace the
  // peak, so the earlier (middle) frame stays the peak.
  const float peak = 1000.0f;
  const float next = peak + peak * 5e-8f;
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 4, 100.0f), 2);
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 4, peak), 2);
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 4, next), 0);
  // A peak within the tolerance of the threshold is not above it.
  build({3, 20, 1, 0, 8});
  const float at = 200.0f + 200.0f * 5e-8f;
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 4, 100.0f), 2);
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 4, at), 2);
  EXPECT_EQ(KeywordEndDetection_process_f(&fmod_, 0, 4, 50.0f), 2);
}

}  // namespace
