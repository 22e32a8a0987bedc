// Keyword thresholds of a user-defined keyword: the table fill, the fit from
// scores, and the tuning for one more recording.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "api/keyword_detection_runner.h"
#include "model/tavrik_sound_model.h"
#include "support/audio_synth.h"
#include "udk/udk_fixtures.h"
#include "udk/udk_thresholds.h"

namespace {

using namespace udk_test;

// Checks how three anchor values become a stored threshold table, with the anchors at levels 0, 69
// and 99 when a model is written successfully. The anchors are given directly, fitted from a list
// of scores, or moved by tuning against a recording. Expected levels are recomputed here in float,
// passed through q15 and compared with the raw value that stored reads from the model. SetUp
// leaves level 0 at -32768, which is how the tests see that a refused write changed nothing there.
const udk::ThresholdConstants kDefaults = {0.02f, 2.0f, 9.0f, 0.0625f};

// Q15 as the model stores a threshold.
int16_t q15(float v) {
    // Adding half a step with the sign of v makes the truncating cast round to nearest. The clamps
    // must come before the cast, because converting an out-of-range double is undefined: 1.0 gives
    // 32768.5 and is stored as 32767.
    double x = static_cast<double>(v) * 32768.0 + (v < 0.0f ? -0.5 : 0.5);
    if (x < -32768.0) x = -32768.0;
    if (x > 32767.0) x = 32767.0;
    return static_cast<int16_t>(x);
}

yrk::vector<float> scoresOf(const std::vector<float>& v) {
    yrk::vector<float> out;
    for (float x : v) out.push_back(x);
    return out;
}

class ThresholdsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const yrk::vector<int> labels = labelsOf({3, 4, 5, 6, 7, 8});
        ASSERT_EQ(udk::writeKeywordModel(labels, "hello", 0, kDim, physicalFor(labels), model), 0);
    }
    int16_t stored(int level) const { return ozm_get_i16(model.model->body.v5.keyword_model.keyword_thresholds, level); }

    TavrikSoundModel model;
};

TEST_F(ThresholdsTest, TableFillInterpolatesBetweenTheAnchors) {
    yrk::vector<float> t;
    ASSERT_TRUE(udk::fillThresholdTable(100, 1.0f, 0.5f, 0.25f, 0, 69, 99, t));
    ASSERT_EQ(t.size(), 100u);
    EXPECT_EQ(t[0], 1.0f);
    EXPECT_EQ(t[69], 0.5f);
    EXPECT_EQ(t[99], 0.25f);
    // Level 34 lies on the first segment, 34/69 of the way from 1.0 to 0.5, about 0.754. Level 98
    // below is 29/30 along the second, about 0.258.
    EXPECT_EQ(t[34], 1.0f + 34.0f * (0.5f - 1.0f) / 69.0f);
    EXPECT_EQ(t[98], 0.5f + 29.0f * (0.25f - 0.5f) / 30.0f);

    // Levels outside the anchors stay 0; equal anchors are allowed.
    ASSERT_TRUE(udk::fillThresholdTable(10, 3.0f, 2.0f, 1.0f, 2, 2, 5, t));
    // With the first two anchors both at level 2 the first segment has no length, and the middle
    // value 2.0 wins over 3.0. The second segment then falls by 1/3 per level down to 1.0 at level
    // 5.
    const float expected[10] = {0, 0, 2.0f, 2.0f - 1.0f / 3.0f, 2.0f - 2.0f / 3.0f, 1.0f, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(t[i], expected[i]) << i;

    struct Case {
        unsigned i0, i1, i2;
    };
    // The refused cases are a middle anchor before the first, a last anchor before the middle, and
    // a last anchor at 100, one past the end of a 100-level table. The output vector must keep its
    // three entries.
    for (const Case& c : {Case{5, 4, 9}, Case{0, 9, 8}, Case{0, 50, 100}}) {
        yrk::vector<float> u(3, 7.0f);
        EXPECT_FALSE(udk::fillThresholdTable(100, 1, 2, 3, c.i0, c.i1, c.i2, u)) << c.i0 << c.i1 << c.i2;
        EXPECT_EQ(u.size(), 3u);
    }
    EXPECT_EQ(udk::writeThresholds(model, 0, 1, 2, 3, 0, 100, 99), 2);
    EXPECT_EQ(stored(0), -32768);
}

TEST_F(ThresholdsTest, FitFromScoresKnownAnswer) {
    // Pass 1 keeps 2 and 4 (cutoff 4); pass 2 keeps only 2.
    float low, mid, high;
    ASSERT_EQ(udk::fitThresholdAnchors(scoresOf({0.0f, -1.0f, 2.0f, 4.0f}), kDefaults, &low, &mid, &high), 0);
    EXPECT_NEAR(low, 1.415f, 1e-6);
    EXPECT_NEAR(mid, 0.257778f, 1e-6);
    EXPECT_EQ(high, 2.0f);

    ASSERT_EQ(udk::writeThresholds(model, scoresOf({0.0f, -1.0f, 2.0f, 4.0f}), kDefaults), 0);
    EXPECT_EQ(stored(0), 32767);
    EXPECT_EQ(stored(69), 8447);
    EXPECT_EQ(stored(99), 32767);
    // Interpolation uses the unclamped anchors and saturates afterwards. With high at 2.0 level 80
    // is about 0.897; had high first been cut to 1.0, it would be about 0.530.
    EXPECT_EQ(stored(80), q15(mid + 11.0f * (high - mid) / 30.0f));
    EXPECT_EQ(stored(30), q15(low + 30.0f * (mid - low) / 69.0f));
}

TEST_F(ThresholdsTest, FitRefusesScoresWithoutAUsableOne) {
    // The four inputs are an empty list, no positive score, equal positive scores and failed runs
    // only. Equal scores are refused although each is above zero.
    const std::vector<std::vector<float>> cases = {
        {}, {0.0f, -2.0f}, {1.5f, 1.5f, 1.5f}, {udk::kFailedScore, udk::kFailedScore}};
    for (const auto& c : cases) {
        float low = 7, mid = 7, high = 7;
        EXPECT_EQ(udk::fitThresholdAnchors(scoresOf(c), kDefaults, &low, &mid, &high), 18) << c.size();
        EXPECT_EQ(udk::writeThresholds(model, scoresOf(c), kDefaults), 18);
        // 7 + 7 + 7: a refused fit leaves the three outputs as the caller set them.
        EXPECT_EQ(low + mid + high, 21);
    }
    EXPECT_EQ(stored(0), -32768);
    // A failed run's score is left out like any negative one.
    float low, mid, high;
    EXPECT_EQ(udk::fitThresholdAnchors(scoresOf({udk::kFailedScore, 0.0f, -1.0f, 2.0f, 4.0f}), kDefaults, &low, &mid,
                                       &high),
              0);
    EXPECT_EQ(high, 2.0f);
}

TEST_F(ThresholdsTest, FitClampsAVarianceThatRoundsBelowZero) {
    // Six equal scores give sum of squares / 6 - m^2 < 0 in float.
    float low, mid, high;
    // The 5.0 falls out in the first pass, so the six equal scores are what the second pass works
    // on. Without the clamp their negative variance would turn the square root into NaN.
    ASSERT_EQ(udk::fitThresholdAnchors(scoresOf({1.3f, 1.3f, 1.3f, 1.3f, 1.3f, 1.3f, 5.0f}), kDefaults, &low, &mid,
                                       &high),
              0);
    EXPECT_TRUE(isfinite(low) && isfinite(mid) && isfinite(high));
    const float m = high;
    // With zero spread the last term of mid vanishes, while low still loses the constant 3.5 *
    // 0.03 = 0.105, giving about 0.988 - 0.105 = 0.883. The mean is taken from high because its
    // float rounding may differ from 1.3.
    EXPECT_EQ(mid, (1.3f + m) * kDefaults.k() * 0.5f - 0.0f);
    EXPECT_EQ(low, (1.3f + m) * 0.76f * 0.5f + -3.5f * 0.03f);
}

TEST_F(ThresholdsTest, TuningLowersTheTableOnlyForALowScore) {
    const std::vector<short> noise = test_support::noiseFloor(16000, 300.0f, 7);
    TavrikUserRecording recording(noise.data(), static_cast<unsigned>(noise.size()));
    char kw[] = "hello";
    EXPECT_EQ(udk::tuneThresholds(model, nullptr, recording, kDefaults), 3);
    EXPECT_EQ(udk::tuneThresholds(model, "goodbye", recording, kDefaults), 3);
    EXPECT_EQ(udk::tuneThresholds(model, kw, recording, kDefaults), 2);  // not user-defined yet
    ASSERT_EQ(model.setUserDefinedKeywords(0), 0);


    // All levels at -1: E is far below any score, so nothing changes.
    ASSERT_EQ(udk::writeThresholds(model, 0, -1.0f, -1.0f, -1.0f, 0, 69, 99), 0);
    // The whole serialized model is compared, so a change outside the threshold table would show
    // too. E scales with the levels, so at -1 it is about -15.6.
    const std::vector<uint8_t> before = serialize(model);
    testing::internal::CaptureStdout();
    EXPECT_EQ(udk::tuneThresholds(model, kw, recording, kDefaults), 0);
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(serialize(model), before);

    // Levels at 0.9: E is about 14, above the score; the table is lowered.
    ASSERT_EQ(udk::writeThresholds(model, 0, 0.9f, 0.9f, 0.9f, 0, 69, 99), 0);
    short confidence = 0;
    float s = 0.0f;
    int endFrame = 0;
    // Scores the recording before tuning, while the model still holds the thresholds that tuning
    // will start from.
    ASSERT_EQ(sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, model, recording, kw, nullptr,
                                            &confidence, &s, &endFrame),
              0);
    yrk::vector<float> t;
    model.getKeywordThresholds(0, t);
    const float k = kDefaults.k(), ab = kDefaults.ab(), f = kDefaults.f;
    // E is the mean score implied by the stored levels. It solves t[69] = k * (E + t[99]) / 2 - ab
    // * (E - t[0]) / 7, where (E - t[0]) / 7 is the implied deviation, because low sits 7
    // deviations below the mean.
    const float E = (14.0f * t[69] - 2.0f * ab * t[0] - 7.0f * k * t[99]) / (7.0f * k - 2.0f * ab);
    // Guards the premise of this half: only a score below E takes the lowering path checked below.
    ASSERT_LT(s, E);
    const float d = (E - t[0]) / 7.0f;
    const float high = f * s + (1.0f - f) * t[99];
    const float m = (E + s) / 2.0f;
    // Blends the old variance with the new score's squared distance from the updated high, using
    // weight f for the new recording.
    const float sd = sqrtf((1.0f - f) * d * d + f * (s - high) * (s - high));
    const float low = m - 7.0f * sd;
    const float mid = k * (m + high) / 2.0f - ab * sd;
    testing::internal::CaptureStdout();
    EXPECT_EQ(udk::tuneThresholds(model, kw, recording, kDefaults), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    char line[128];
    snprintf(line, sizeof(line), "%f %f %f\n", static_cast<double>(low), static_cast<double>(mid),
             static_cast<double>(high));
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_EQ(stored(0), q15(low));
    EXPECT_EQ(stored(69), q15(mid));
    EXPECT_EQ(stored(99), q15(high));
}

}  // namespace
