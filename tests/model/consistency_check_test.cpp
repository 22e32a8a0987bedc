/*
 * Checks how RecordingConsistencyCheck compares several recordings of one phrase, given as frames
 * of features. compute_statistics reduces a recording to a trimmed mean, variance, median and
 * ratio per dimension, and check scores later recordings against the first one or two and returns
 * how many pass the threshold. Each score is also logged, so the tests count log lines to see
 * which recordings were compared. The log is shared by the tests, which is why the fixture clears
 * it first and tests clear it again between steps.
 */
#include "model/recording_consistency_check.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/audio_synth.h"

namespace {

// frames x dims features: a seeded pattern around a per-dimension offset.
TavrikAudioFeatureBuffer features(unsigned frames, unsigned dims, uint64_t seed, float spread = 300.0f) {
    test_support::SynthRandom rng(seed);
    yrk::vector<yrk::vector<short>> rows;
    for (unsigned f = 0; f < frames; ++f) {
        yrk::vector<short> r;
        for (unsigned d = 0; d < dims; ++d) {
            r.push_back(static_cast<short>(lrintf(static_cast<float>(d) * 100.0f - 1500.0f + spread * rng.uniform())));
        }
        rows.push_back(r);
    }
    return TavrikAudioFeatureBuffer(rows);
}

yrk::vector<TavrikAudioFeatureBuffer> setOf(std::initializer_list<TavrikAudioFeatureBuffer> buffers) {
    yrk::vector<TavrikAudioFeatureBuffer> v;
    for (const TavrikAudioFeatureBuffer& b : buffers) v.push_back(b);
    return v;
}

yrk::vector<float> values(std::initializer_list<float> list) {
    yrk::vector<float> v;
    for (float f : list) v.push_back(f);
    return v;
}

class ConsistencyCheck : public ::testing::Test {
protected:
    // Echo is off while a test runs and is turned on again in TearDown, so other tests in the same
    // program keep their output.
    void SetUp() override {
        tsm_log_set_echo(0);
        tsm_log_clear();
    }
    void TearDown() override { tsm_log_set_echo(1); }
    RecordingConsistencyCheck check;
};

}  // namespace

TEST_F(ConsistencyCheck, MaskCountsCepstraAndDeltas) {
    // Dimensions 0 to 11 and 13 to 25 count; 12 and 26 to 38 are masked out.
    for (int d = 0; d < 39; ++d) EXPECT_EQ((d < 12 || (d >= 13 && d <= 25)) ? 1u : 0u, check.mask[d]) << d;
    yrk::vector<float> a(41, 1.0f);
    for (int d : {12, 26, 38}) {
        yrk::vector<float> b(a);
        b[d] = 4.0f;
        EXPECT_EQ(0.0f, check.difference_2norm(a, b)) << d;
    }
    for (int d : {0, 25, 39, 40}) {  // past the mask every dimension counts
        yrk::vector<float> b(a);
        b[d] = 4.0f;
        // The result is the sum of squares without a root: one dimension differs by 3, giving 9.
        EXPECT_EQ(9.0f, check.difference_2norm(a, b)) << d;
    }
    EXPECT_EQ(0.0f, check.difference_2norm(a, values({1.0f, 1.0f})));  // the shorter length
    // Only direction matters to the correlation: vectors that are multiples of each other give 1,
    // or -1 when the factor is negative. Empty vectors give NaN, so a caller has to expect it.
    EXPECT_FLOAT_EQ(1.0f, check.correlation(values({1.0f, 2.0f, 3.0f}), values({2.0f, 4.0f, 6.0f})));
    EXPECT_FLOAT_EQ(-1.0f, check.correlation(values({1.0f, 0.0f}), values({-3.0f, 0.0f})));
    EXPECT_TRUE(isnan(check.correlation(yrk::vector<float>(), yrk::vector<float>())));
}

TEST_F(ConsistencyCheck, StatisticsOfTenFrames) {
    // Dimension 0 holds 1..10 shuffled, dimension 1 its negation.
    const short order[10] = {9, 1, 8, 2, 7, 3, 10, 4, 5, 6};
    yrk::vector<yrk::vector<short>> rows;
    for (short v : order) {
        yrk::vector<short> r;
        r.push_back(v);
        r.push_back(static_cast<short>(-v));
        rows.push_back(r);
    }
    TavrikAudioFeatureBuffer buffer(rows);
    // The outputs start at 7, a value that none of the expected results has, so an output left
    // unwritten fails the test.
    yrk::vector<float> mean(2, 7.0f), variance(2, 7.0f), median(2, 7.0f), ratio(2, 7.0f);
    ASSERT_EQ(0, check.compute_statistics(buffer, mean, variance, median, ratio, 0, 90));
    // The 9 smallest values average; the median is the 6th smallest.
    EXPECT_FLOAT_EQ(5.0f, mean[0]);
    // The squares of 1 to 9 add up to 285, so the variance is 285 / 9 - 5 * 5, about 6.67. It
    // divides by the count and not by the count less one.
    EXPECT_FLOAT_EQ(285.0f / 9.0f - 25.0f, variance[0]);
    EXPECT_EQ(6.0f, median[0]);
    // The ratio is the mean over the standard deviation, here 5 / 2.58, about 1.94.
    EXPECT_NEAR(5.0f / sqrtf(285.0f / 9.0f - 25.0f), ratio[0], 1e-5f);
    // Trimming drops the largest value by sign, not by magnitude: -1 goes and -10 stays. The
    // median is still taken over the ten values, hence -5.
    EXPECT_FLOAT_EQ(-6.0f, mean[1]);  // -10..-2
    EXPECT_EQ(-5.0f, median[1]);

    // Percentiles past the frames are clamped: every frame counts.
    ASSERT_EQ(0, check.compute_statistics(buffer, mean, variance, median, ratio, -20, 400));
    EXPECT_FLOAT_EQ(5.5f, mean[0]);
    // With ten values the variance is 385 / 10 - 5.5 * 5.5 = 8.25.
    EXPECT_FLOAT_EQ(8.25f, variance[0]);

    // No frames: nothing changes.
    yrk::vector<float> untouched(2, 7.0f);
    EXPECT_EQ(0, check.compute_statistics(TavrikAudioFeatureBuffer(), untouched, untouched, untouched, untouched,
                                          0, 90));
    EXPECT_EQ(7.0f, untouched[1]);
}

TEST_F(ConsistencyCheck, IdenticalRecordingsScoreZero) {
    TavrikAudioFeatureBuffer a = features(60, 39, 1);
    // Mode 2 uses the first two recordings as reference, so with two there is nothing to score:
    // the count is 0 and the log stays empty.
    EXPECT_EQ(0, check.check(setOf({a, a}), 0, 90, 0.73f, 2));
    EXPECT_EQ(0u, tsm_log_count());

    EXPECT_EQ(1, check.check(setOf({a, a}), 0, 90, 0.5f, 1));
    EXPECT_EQ(std::string("6 JNILOG: var_score for index 1: 0.000000\n"), tsm_log_captured());

    tsm_log_clear();
    EXPECT_EQ(1, check.check(setOf({a, a, a}), 0, 90, 0.73f, 2));
    EXPECT_EQ(std::string("6 JNILOG: var_score for index 2: 0.000000\n"), tsm_log_captured());
}

TEST_F(ConsistencyCheck, ScoresAgainstTheThreshold) {
    TavrikAudioFeatureBuffer a = features(80, 39, 2);
    TavrikAudioFeatureBuffer b = features(70, 39, 3);
    TavrikAudioFeatureBuffer far = features(90, 39, 4, 6000.0f);
    // The same pair passes with a huge threshold and fails with 0, so a recording counts when its
    // score is low enough.
    EXPECT_EQ(1, check.check(setOf({a, b}), 0, 90, 1e6f, 1));
    EXPECT_EQ(0, check.check(setOf({a, b}), 0, 90, 0.0f, 1));
    tsm_log_clear();
    // Mode 1 scores every later recording against the first.
    EXPECT_EQ(2, check.check(setOf({a, b, b, far}), 0, 90, 100.0f, 1));
    EXPECT_EQ(3u, tsm_log_count());
    EXPECT_NE(nullptr, strstr(tsm_log_captured(), "6 JNILOG: var_score for index 3: "));
    // Mode 2 scores from index 2 against the first two.
    tsm_log_clear();
    EXPECT_EQ(1, check.check(setOf({a, b, a, far}), 0, 90, 100.0f, 2));
    EXPECT_EQ(2u, tsm_log_count());
}

TEST_F(ConsistencyCheck, ModesAndEmptyInputs) {
    TavrikAudioFeatureBuffer a = features(30, 39, 5);
    // Only modes 1 and 2 exist. Others return -1 before a score is logged, which keeps the error
    // distinct from a count of 0.
    EXPECT_EQ(-1, check.check(setOf({a, a, a}), 0, 90, 0.73f, 3));
    EXPECT_EQ(-1, check.check(setOf({a, a}), 0, 90, 0.73f, 0));
    EXPECT_EQ(0u, tsm_log_count());
    // An empty list or a single recording leaves nothing to compare and is not an error.
    EXPECT_EQ(0, check.check(yrk::vector<TavrikAudioFeatureBuffer>(), 0, 90, 0.73f, 1));
    EXPECT_EQ(0, check.check(setOf({a}), 0, 90, 0.73f, 1));
    EXPECT_EQ(0, check.check(setOf({a}), 0, 90, 0.73f, 2));
    EXPECT_EQ(0u, tsm_log_count());

    // A recording without frames never counts, nor does one compared with it.
    EXPECT_EQ(0, check.check(setOf({a, TavrikAudioFeatureBuffer()}), 0, 90, 1e30f, 1));
    EXPECT_EQ(0, check.check(setOf({TavrikAudioFeatureBuffer(), a}), 0, 90, 1e30f, 1));
    EXPECT_EQ(2u, tsm_log_count());
    // Buffers of another dimension than the first are read up to it.
    yrk::vector<yrk::vector<short>> wideRows(a.frames), narrowRows(a.frames);
    for (unsigned long f = 0; f < wideRows.count; ++f) {
        for (int extra = 0; extra < 6; ++extra) wideRows[f].push_back(static_cast<short>(f * 50 + extra));
        narrowRows[f].resize(13);
    }
    TavrikAudioFeatureBuffer wide(wideRows);
    TavrikAudioFeatureBuffer narrow(narrowRows);
    EXPECT_EQ(1, check.check(setOf({a, wide}), 0, 90, 1e-6f, 1));
    EXPECT_EQ(0, check.check(setOf({a, narrow}), 0, 90, 1e-6f, 1));
}

// Identical recordings are consistent even where a statistic degenerates: a
// dimension that never changes (zero variance) or a single frame (an empty
// trimmed range, zero variance everywhere).
TEST_F(ConsistencyCheck, IdenticalRecordingsWithZeroVarianceOrOneFrameAreConsistent) {
    yrk::vector<yrk::vector<short>> rows(40ul, yrk::vector<short>());
    for (unsigned long f = 0; f < rows.count; ++f) {
        // Dimension 3 is 250 in each frame, while the others vary by up to 22 around their offset.
        // This separates one degenerate dimension from the one-frame case, where each of them is
        // degenerate.
        for (int d = 0; d < 39; ++d) rows[f].push_back(static_cast<short>(d == 3 ? 250 : d * 40 + (f * 7 + d) % 23));
    }
    TavrikAudioFeatureBuffer constantDim(rows);
    TavrikAudioFeatureBuffer oneFrame = features(1, 39, 6);
    for (const TavrikAudioFeatureBuffer* b : {&constantDim, &oneFrame}) {
        yrk::vector<float> mean(39ul, 0.0f), variance(39ul, 0.0f), median(39ul, 0.0f), ratio(39ul, 0.0f);
        ASSERT_EQ(0, check.compute_statistics(*b, mean, variance, median, ratio, 0, 90));
        for (int d = 0; d < 39; ++d) {
            // Dividing by a zero deviation or by an empty count would give infinity or NaN here,
            // and a NaN score would fail the threshold even for equal recordings.
            EXPECT_TRUE(isfinite(mean[d]) && isfinite(variance[d]) && isfinite(ratio[d])) << d;
        }
        EXPECT_EQ(1, check.check(setOf({*b, *b}), 0, 90, 0.5f, 1));
        EXPECT_EQ(1, check.check(setOf({*b, *b, *b}), 0, 90, 0.73f, 2));
    }
    // The single frame is its own mean and median.
    yrk::vector<float> mean(39ul, 0.0f), variance(39ul, 0.0f), median(39ul, 0.0f), ratio(39ul, 0.0f);
    check.compute_statistics(oneFrame, mean, variance, median, ratio, 0, 90);
    EXPECT_EQ(median[5], mean[5]);
    EXPECT_EQ(0.0f, variance[5]);
}
