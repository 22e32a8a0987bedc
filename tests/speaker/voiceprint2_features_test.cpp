// Speaker front end: framing, onset check, speech flags with their fallback,
// RASTA and delta edges, normalisation and the spectrum path.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>

#include <vector>

#include "speaker/voiceprint2_features.h"
#include "support/signal_synth.h"

namespace {

// Owns one front-end state and its work buffer. The constructor runs init before reinit, so a test
// can feed at once and then call finalize on st.
class Extractor {
public:
    // The buffer is made of 64-bit words so it starts on an 8-byte boundary, and the extra word
    // covers a byte size that is not a multiple of 8. Init must report exactly the constant the
    // buffer was sized from.
    explicit Extractor(int mode = 0) : buffer_(VOP2_FEX_BUFFER_SIZE / 8 + 1) {
        uint32_t size = 0;
        Voiceprint2_feature_extraction_init(&st, buffer_.data(), &size);
        EXPECT_EQ(size, VOP2_FEX_BUFFER_SIZE);
        Voiceprint2_feature_extraction_reinit(&st, mode);
    }
    void feed(const std::vector<int16_t>& x) {
        Voiceprint2_feature_extraction_process(&st, x.data(), int32_t(x.size()));
    }
    Vop2FeatureExtractionDataType st{};

private:
    std::vector<uint64_t> buffer_;
};

// Lead, length and tail are counted in samples. The fixed default seed makes the signal repeatable
// between runs.
std::vector<int16_t> word(size_t lead, size_t len, size_t tail, uint64_t seed = 7) {
    return tsm_test::synth_word_in_noise(lead, len, tail, 8000.0, 30.0, seed).samples;
}

TEST(Voiceprint2Features, FramesFollowTheBufferedSamples) {
    struct Case {
        size_t samples;
        // A frame spans 512 samples and the next starts 256 later, so n samples give (n - 512) /
        // 256 + 1 frames: 767 still gives 1 and 768 gives 2. The 200000 case stops at
        // VOP2_MAX_SAMPLES, hence the same 399 frames as 102400.
        int32_t frames;
    } cases[] = {{255, 0}, {511, 0}, {512, 1}, {767, 1}, {768, 2}, {102400, 399}, {200000, 399}};
    for (const Case& c : cases) {
        Extractor e;
        e.feed(tsm_test::synth_noise(1000.0, c.samples, 3));
        EXPECT_EQ(e.st.numSamples, int32_t(std::min<size_t>(c.samples, VOP2_MAX_SAMPLES))) << c.samples;
        EXPECT_EQ(e.st.framesAvailable, c.frames) << c.samples;
        EXPECT_EQ(e.st.framesProcessed, c.frames) << c.samples;
    }
}

TEST(Voiceprint2Features, NoFrameGivesSix) {
    Extractor e;
    // 511 samples are one short of the first frame. Finalize has to report that and leave
    // framesFinalized at 0.
    e.feed(tsm_test::synth_noise(1000.0, 511, 3));
    EXPECT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_ERR_NO_FRAME);
    EXPECT_EQ(e.st.framesFinalized, 0);
}

TEST(Voiceprint2Features, OnsetCheckDropsLeadingSilenceOnly) {
    Extractor e;
    // All-zero samples before the onset are discarded, so neither numSamples nor started moves.
    // The first noisy feed is then kept from its very first sample, which the samples[0] check
    // pins.
    std::vector<int16_t> silence(4000, 0);
    e.feed(silence);
    EXPECT_EQ(e.st.numSamples, 0);
    EXPECT_EQ(e.st.started, 0);
    std::vector<int16_t> x = tsm_test::synth_noise(100.0, 1000, 5);
    e.feed(x);
    EXPECT_EQ(e.st.numSamples, 1000);
    EXPECT_EQ(e.st.samples[0], x[0]);
    e.feed(silence);  // once started, silence is buffered
    EXPECT_EQ(e.st.numSamples, 5000);
    // A null source copies nothing, and an RMS over zero samples is 0 rather than a division by
    // zero.
    EXPECT_EQ(Voiceprint2_copyBuffer(&e.st, nullptr, 10), 0);
    EXPECT_EQ(Voiceprint2_check_rms(x.data(), 0), 0);
}

TEST(Voiceprint2Features, StartedSurvivesReinit) {
    Extractor e;
    e.feed(tsm_test::synth_noise(100.0, 1000, 5));
    // Reinit empties the sample buffer but keeps the started flag. The 600 zeros would be dropped
    // before an onset, as the previous test shows, so a count of 600 proves the flag survived. The
    // last two checks pin the settings that mode 1 selects.
    Voiceprint2_feature_extraction_reinit(&e.st, 1);
    e.feed(std::vector<int16_t>(600, 0));
    EXPECT_EQ(e.st.numSamples, 600);
    EXPECT_EQ(e.st.minNonSpeechFrames, 5);
    EXPECT_FLOAT_EQ(e.st.fallbackFraction, 0.4f);
}

TEST(Voiceprint2Features, CheckRms) {
    // The squares sum to 36, and sqrt(36 / 4) is exactly 3. Signs must not cancel.
    const int16_t x[4] = {3, -3, 3, -3};
    const int16_t y[2] = {0, 1};  // sqrt(0.5) truncates to 0
    EXPECT_EQ(Voiceprint2_check_rms(x, 4), 3);
    EXPECT_EQ(Voiceprint2_check_rms(y, 2), 0);
}

TEST(Voiceprint2Features, SpeechFlagsMarkTheWord) {
    Extractor e;
    // At 256 samples per frame the word covers samples 16000 to 31999, about frames 62 to 125. The
    // ranges checked below stay clear of both edges, where a frame holds part word and part noise.
    e.feed(word(16000, 16000, 16000));
    ASSERT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_OK);
    EXPECT_EQ(e.st.framesFinalized, e.st.framesAvailable);
    // Frames well inside the word are speech, frames well outside are not.
    for (int j = 70; j < 120; ++j) EXPECT_EQ(e.st.speech[j], 1) << j;
    for (int j = 0; j < 50; ++j) EXPECT_EQ(e.st.speech[j], 0) << j;
    for (int j = 140; j < e.st.framesAvailable; ++j) EXPECT_EQ(e.st.speech[j], 0) << j;
}

TEST(Voiceprint2Features, FallbackMakesTheQuietestFramesNonSpeech) {
    // Steady noise: every energy is within 25 dB of the maximum, so the
    // first pass finds no non-speech frame.
    for (int mode : {0, 1}) {
        Extractor e(mode);
        // 60 * 256 + 256 samples give exactly 60 frames, because the first frame needs one extra
        // hop.
        e.feed(tsm_test::synth_noise(1000.0, 60 * 256 + 256, 11));
        const int32_t n = e.st.framesAvailable;
        ASSERT_EQ(n, 60);
        ASSERT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_OK);
        // The product is truncated. In mode 1 it is 0.4 * 60 = 24, so the 24 quietest frames
        // become non-speech and 36 stay speech.
        const int32_t k = int32_t(e.st.fallbackFraction * float(n));
        std::vector<float> sorted(e.st.energy, e.st.energy + n);
        std::sort(sorted.begin(), sorted.end());
        int speech = 0;
        for (int j = 0; j < n; ++j) {
            // sorted[k - 1] is the k-th smallest energy. A frame equal to it counts as non-speech,
            // so the comparison is strict.
            EXPECT_EQ(e.st.speech[j] != 0, e.st.energy[j] > sorted[k - 1]) << j;
            speech += e.st.speech[j];
        }
        EXPECT_EQ(speech, n - k) << mode;
    }
}

TEST(Voiceprint2Features, FallbackKeepsAtMost200SpeechFrames) {
    Extractor e(1);
    // A full buffer has 399 frames. The 0.4 fraction alone would clear 159 and leave 240 as
    // speech, so the limit of 200 is what decides here.
    e.feed(tsm_test::synth_noise(1000.0, VOP2_MAX_SAMPLES, 12));
    ASSERT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_OK);
    int speech = 0;
    for (int j = 0; j < e.st.framesAvailable; ++j) speech += e.st.speech[j];
    EXPECT_EQ(speech, 200);
}

TEST(Voiceprint2Features, FewerFramesThanTheNonSpeechMinimumHaveNoSpeech) {
    Extractor e(0);  // needs 10 non-speech frames; 5 frames cannot give them
    e.feed(tsm_test::synth_noise(1000.0, 6 * 256 + 100, 13));
    ASSERT_EQ(e.st.framesAvailable, 5);
    EXPECT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_ERR_NO_SPEECH);
}

TEST(Voiceprint2Features, RastaIsTheDirectFormWithFourZeroOutputs) {
    Extractor e;
    e.feed(word(4000, 8000, 4000));
    ASSERT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_OK);
    const int n = e.st.framesAvailable;
    for (int d = 0; d < VOP2_STATIC_DIM; ++d) {
        double y = 0.0;
        for (int j = 0; j < n; ++j) {
            // The filter reaches back four frames, so outputs 0 to 3 are zero and the feedback
            // term starts from zero at frame 4.
            if (j >= 4) {
                auto x = [&](int t) { return double(e.st.statics[t][d]); };
                y = 0.2 * x(j) + 0.1 * x(j - 1) - 0.1 * x(j - 3) - 0.2 * x(j - 4) + 0.94 * y;
            }
            // The tolerance grows with the output because the reference runs in double and the
            // recursion carries rounding forward.
            EXPECT_NEAR(e.st.deltas[j][d], y, 1e-3 * (1.0 + fabs(y))) << j << " " << d;
        }
    }
    // A second finalize (more audio, no reinit) gives the same filter output
    // for the earlier frames.
    std::vector<float> before(e.st.deltas[30], e.st.deltas[30] + VOP2_STATIC_DIM);
    // 2560 samples add ten frames. Frame 30 existed before, so exact equality shows that the
    // filter restarts from the first frame instead of continuing from its old state.
    e.feed(tsm_test::synth_noise(30.0, 2560, 4));
    ASSERT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_OK);
    for (int d = 0; d < VOP2_STATIC_DIM; ++d) EXPECT_EQ(e.st.deltas[30][d], before[d]);
}

TEST(Voiceprint2Features, DeltasRepeatTheEdgeFrames) {
    const int frames = 4;
    std::vector<std::vector<float>> rows(frames, std::vector<float>(VOP2_FEATURE_DIM, 0.0f));
    std::vector<float*> p;
    for (auto& r : rows) p.push_back(r.data());
    for (int j = 0; j < frames; ++j) rows[j][0] = float(j + 1);  // 1 2 3 4
    // Input and output are the same rows. Order 0 reads columns from 0 and writes from 20; order 1
    // reads from 20 and writes from 40, so the in-place call does not overwrite its own input.
    Voiceprint2_calculateDeltaCore(p.data(), p.data(), frames, 0);
    // Frame 0: 0.25*4 + 0.5*3 + 0.25*2 - 0.25*1 - 0.5*1 - 0.25*1 = 2
    // Frame 3: 0.25*4 + 0.5*4 + 0.25*4 - 0.25*3 - 0.5*2 - 0.25*1 = 2
    // Frame 1: 0.25*4 + 0.5*4 + 0.25*3 - 0.25*1 - 0.5*1 - 0.25*1 = 2.75
    EXPECT_FLOAT_EQ(rows[0][20], 2.0f);
    EXPECT_FLOAT_EQ(rows[1][20], 2.75f);
    EXPECT_FLOAT_EQ(rows[3][20], 2.0f);
    EXPECT_FLOAT_EQ(rows[0][21], 0.0f);
    // The first-order values are 2, 2.75, 2.75 and 2, so frame 0 gives 0.5 + 1.375 + 0.6875 - 2 =
    // 0.5625.
    Voiceprint2_calculateDeltaCore(p.data(), p.data(), frames, 1);
    // Frame 2 is 2.75 too; frame 0 repeats itself three times below.
    EXPECT_FLOAT_EQ(rows[0][40], 0.25f * 2 + 0.5f * 2.75f + 0.25f * 2.75f - 1.0f * 2);
}

TEST(Voiceprint2Features, SpeechFramesAreNormalised) {
    Extractor e;
    e.feed(word(8000, 16000, 8000));
    ASSERT_EQ(Voiceprint2_feature_extraction_finalize(&e.st), VOP2_OK);
    for (int d = 0; d < VOP2_FEATURE_DIM; ++d) {
        double s = 0, q = 0;
        int n = 0;
        for (int j = 0; j < e.st.framesAvailable; ++j) {
            if (!e.st.speech[j]) continue;
            s += e.st.features[j][d];
            // With a mean near 0, the average square tested below is the variance. Non-speech
            // frames are left out of both sums.
            q += double(e.st.features[j][d]) * e.st.features[j][d];
            ++n;
        }
        ASSERT_GT(n, 0);
        EXPECT_NEAR(s / n, 0.0, 1e-3) << d;
        // Dimensions with a constant value keep a deviation of 0 (sigma 1).
        if (q > 1e-6) {
            EXPECT_NEAR(q / n, 1.0, 1e-2) << d;
        }
    }
}

TEST(Voiceprint2Features, ToneEnergyLandsInItsMelBand) {
    Extractor e;
    e.feed(tsm_test::synth_tone(1000.0, 8000.0, 4096));  // bin 32
    ASSERT_GE(e.st.framesAvailable, 3);
    // Refills logBands from frame 2, the same frame whose statics are compared at the end.
    Voiceprint2_log_filterbank(&e.st, 2);
    int best = 0;
    for (int b = 1; b < VOP2_MEL_BANDS; ++b)
        if (e.st.logBands[b] > e.st.logBands[best]) best = b;
    // The mel range is half open: the first bin belongs to the band and the end bin does not.
    EXPECT_LE(Voiceprint2_mel_range[best][0], 32);
    EXPECT_GT(Voiceprint2_mel_range[best][1], 32);
    // A louder tone raises c0 by 20 log10(2) / (10 / ln 10) = 2 ln 2.
    Extractor l;
    l.feed(tsm_test::synth_tone(1000.0, 16000.0, 4096));
    EXPECT_NEAR(l.st.statics[2][0] - e.st.statics[2][0], 2.0 * log(2.0), 0.01);
}

TEST(Voiceprint2Features, MelWeightsHaveUnitArea) {
    for (int b = 0; b < VOP2_MEL_BANDS; ++b) {
        double s = 0;
        // Bins are 31.25 Hz apart, so the weight sum times 31.25 is the area of the filter.
        for (int k = 0; k < VOP2_MEL_WEIGHTS; ++k) s += Voiceprint2_mel_weight[b * VOP2_MEL_WEIGHTS + k];
        EXPECT_NEAR(s * 31.25, 1.0, 1e-5) << b;
    }
    EXPECT_EQ(Voiceprint2_window[0], 0.0f);
}

}  // namespace
