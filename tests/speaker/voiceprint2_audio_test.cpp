// Speaker recording sharing and the speaker noise mixer's operations.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "speaker/voiceprint2_audio.h"
#include "support/signal_synth.h"

namespace {

using Rec = Voiceprint2UserRecording;
using Mixer = Voiceprint2NoiseMixer;

Rec rec(const std::vector<int16_t>& x) { return Rec(x.data(), unsigned(x.size())); }
std::vector<int16_t> samples(const Rec& r) { return std::vector<int16_t>(r.samples, r.samples + r.numSamples); }

// Copies share one counted buffer until select() gives its object a private one. Both bounds of
// select are inclusive, so (2, 5) keeps four samples, 3 to 6. It needs start < end and end below
// the sample count: with 8 samples, (3, 3) and (5, 2) fail the first condition, (0, 8) and (7, 8)
// the second.
TEST(Voiceprint2Recording, CopiesShareAndSelectMakesAPrivateBuffer) {
    std::vector<int16_t> x = {1, 2, 3, 4, 5, 6, 7, 8};
    Rec a = rec(x);
    Rec b(a);
    EXPECT_EQ(a.getRefCount(), 2u);
    EXPECT_EQ(a.samples, b.samples);
    struct Case {
        unsigned start, end;
    } refused[] = {{3, 3}, {5, 2}, {0, 8}, {7, 8}};
    for (const Case& c : refused) EXPECT_EQ(b.select(c.start, c.end), -1) << c.start << " " << c.end;
    // A refused select must leave the object attached to the shared buffer.
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(b.select(2, 5), 0);
    EXPECT_EQ(samples(b), (std::vector<int16_t>{3, 4, 5, 6}));
    // Leaving the shared buffer also gives up b's reference, so the count for a drops from 2 to 1.
    EXPECT_EQ(a.getRefCount(), 1u);
    EXPECT_EQ(b.getRefCount(), 1u);
    Rec c = a.clone();
    EXPECT_NE(c.samples, a.samples);
    Rec& alias = c;
    // The clone is the sole owner of its buffer, so an assignment that released the old buffer
    // before taking the new one would free the very samples it is about to keep.
    c = alias;  // self-assignment keeps the buffer
    EXPECT_EQ(samples(c), x);
    a = b;
    EXPECT_EQ(b.getRefCount(), 2u);

    // A count of zero makes an empty recording even when the pointer is valid.
    voiceprint2_user_recording pub = {x.data(), 0};
    EXPECT_EQ(Rec(&pub).numSamples, 0u);
    pub.numSamples = 3;
    EXPECT_EQ(samples(Rec(&pub)), (std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(Rec(static_cast<voiceprint2_user_recording*>(nullptr)).samples, nullptr);
}

// The noise must be at least as long as the speech: 3999 samples against 4000 give an empty
// result, as does empty speech.
TEST(Voiceprint2Mixer, MixNoise) {
    const std::vector<int16_t> speech = tsm_test::synth_noise(1000.0, 4000, 1);
    const std::vector<int16_t> noise = tsm_test::synth_noise(1000.0, 4000, 2);
    EXPECT_EQ(Mixer::MixNoise(rec(speech), Rec(noise.data(), 3999), 6.0f).numSamples, 0u);
    EXPECT_EQ(Mixer::MixNoise(Rec(), rec(noise), 6.0f).numSamples, 0u);
    Rec mixed = Mixer::MixNoise(rec(speech), rec(noise), 6.0f);
    ASSERT_EQ(mixed.numSamples, 4000u);
    // Measured ratio of speech to added noise is 6 dB.
    double ps = 0, pn = 0;
    for (size_t i = 0; i < speech.size(); ++i) {
        ps += double(speech[i]) * speech[i];
        // Subtracting the speech leaves the scaled noise, provided no sum saturates. Rounding to
        // 16 bits is what the 0.05 dB tolerance has to absorb.
        const double d = double(mixed.samples[i]) - speech[i];
        pn += d * d;
    }
    EXPECT_NEAR(10 * log10(ps / pn), 6.0, 0.05);

    // Equal powers at 0 dB add the noise unscaled; the sum saturates.
    const std::vector<int16_t> s = {30000, -30000, 5000, -100, 100};
    const std::vector<int16_t> n = {5000, -100, 100, 30000, -30000};  // the same power
    // 30000 + 5000 = 35000 is clamped to 32767, while -30000 - 100 = -30100 still fits.
    EXPECT_EQ(samples(Mixer::MixNoise(rec(s), rec(n), 0.0f)),
              (std::vector<int16_t>{32767, -30100, 5100, 29900, -29900}));
    // Noise from its first sample only; the whole noise sets its power.
    const std::vector<int16_t> longNoise = {1000, 1000, 0, 0, 0, 0, 0, 0};
    const std::vector<int16_t> sp = {1000, 1000};
    // Pn = 10 log10(2e6 / 8) is 6.02 dB below Ps: g = 10^(6.02/20) = 2 at 0 dB.
    EXPECT_EQ(samples(Mixer::MixNoise(rec(sp), rec(longNoise), 0.0f)), (std::vector<int16_t>{3000, 3000}));
    // Silent noise: an unmixed copy instead of a non-finite gain.
    EXPECT_EQ(samples(Mixer::MixNoise(rec(sp), rec(std::vector<int16_t>(4, 0)), 6.0f)), sp);
}

// The pattern 5, 5 occurs exactly at 10 and again at 40. The tie goes to the earlier index, so a
// later position must be strictly better to replace it. With length 0, or with a pattern of zeros,
// position 0 already fits perfectly.
TEST(Voiceprint2Mixer, BestIndexTakesTheFirstSmallest) {
    std::vector<int16_t> a(200, 0);
    std::vector<int16_t> b = {5, 5};
    a[10] = a[11] = 5;
    a[40] = a[41] = 5;
    EXPECT_EQ(Mixer::GetBestIdx(a.data(), b.data(), 2), 10);
    EXPECT_EQ(Mixer::GetBestIdx(a.data(), b.data(), 0), 0);
    std::vector<int16_t> zero = {0, 0};
    EXPECT_EQ(Mixer::GetBestIdx(a.data(), zero.data(), 2), 0);
}

TEST(Voiceprint2Mixer, ConvolutionUsesEvery16thTap) {
    const std::vector<int16_t> x = tsm_test::synth_noise(1000.0, 4000, 3);
    std::vector<float> h(8000, 0.0f);
    h[0] = 1.0f;
    // A single unit tap at 0 makes the filter an identity.
    EXPECT_EQ(samples(Mixer::voiceprint2_conv(rec(x), h.data(), 8000, 0)), x);
    h[1] = 5.0f;  // not a multiple of 16: never used
    h[16] = 0.5f;
    // This tap is a multiple of 16 and is used, but it reaches back 7984 samples. With 4000 input
    // samples that is always before the start, so the expected value below leaves it out.
    h[7984] = 0.25f;
    Rec y = Mixer::voiceprint2_conv(rec(x), h.data(), 8000, 0);
    ASSERT_EQ(y.numSamples, 4000u);  // shorter than the response
    for (unsigned i = 0; i < 4000; ++i) {
        const float expect = float(x[i]) + (i >= 16 ? 0.5f * float(x[i - 16]) : 0.0f);
        // The sum is clamped first and then cut toward zero by the cast. Half of an odd sample
        // ends in .5, so an implementation that rounds would differ: 10.5 has to become 10.
        ASSERT_EQ(y.samples[i], int16_t(std::max(-32768.0f, std::min(32767.0f, expect)))) << i;
    }
    // 16 taps stop before tap 16.
    EXPECT_EQ(samples(Mixer::voiceprint2_conv(rec(x), h.data(), 16, 0)), x);
    EXPECT_EQ(Mixer::voiceprint2_conv(Rec(), h.data(), 16, 0).numSamples, 0u);
}

// The last argument switches the level step on. A single tap of 1 keeps the filter out of the way,
// so the change in peak is the step alone: a peak near 1000 goes up by 10 dB, to about 3162, and
// one near 8000 is left as it is.
TEST(Voiceprint2Mixer, ConvolutionLevelStepRaisesQuietResults) {
    const std::vector<int16_t> x = tsm_test::synth_tone(500.0, 1000.0, 1600);  // about -30 dBFS
    const float one = 1.0f;
    Rec flat = Mixer::voiceprint2_conv(rec(x), &one, 1, 0);
    Rec raised = Mixer::voiceprint2_conv(rec(x), &one, 1, 1);
    int peak = 0, peakRaised = 0;
    for (unsigned i = 0; i < flat.numSamples; ++i) {
        peak = std::max(peak, std::abs(int(flat.samples[i])));
        peakRaised = std::max(peakRaised, std::abs(int(raised.samples[i])));
    }
    EXPECT_NEAR(20 * log10(double(peakRaised) / peak), 10.0, 0.05);
    const std::vector<int16_t> loud = tsm_test::synth_tone(500.0, 8000.0, 1600);
    EXPECT_EQ(samples(Mixer::voiceprint2_conv(rec(loud), &one, 1, 1)), loud);
}

TEST(Voiceprint2Mixer, LevelShiftStepsByPeak) {
    struct Case {
        int16_t peak;
        // Relative to 32767, a peak of 3276 lies just below -20 dB and 3277 just above it, which
        // changes the step from 10 to 5 dB. 5827 and 10362 lie just above -15 and -10 dB.
        double step;
    } cases[] = {{3276, 10.0}, {3277, 5.0}, {5827, -5.0}, {10362, -10.0}};
    for (const Case& c : cases) {
        const std::vector<int16_t> x = {c.peak, int16_t(-c.peak / 2), 0};
        Rec y = Mixer::getLevelShiftedSample(rec(x));
        ASSERT_EQ(y.numSamples, 3u);
        EXPECT_NEAR(20 * log10(double(y.samples[0]) / c.peak), c.step, 0.01) << c.peak;
    }
    // A zero peak has no level in dB, so silence must come back unchanged.
    const std::vector<int16_t> silent(10, 0);
    EXPECT_EQ(samples(Mixer::getLevelShiftedSample(rec(silent))), silent);
}

// The level step is the noise mixer's: step and level added in double
// precision. Peaks where a single-precision sum would give one unit less or
// more, with the noise mixer's results.
TEST(Voiceprint2Mixer, LevelShiftMatchesTheNoiseMixer) {
    struct Case {
        int16_t peak, shiftedPeak, shiftedThird;
    } cases[] = {{6697, 3765, 1255}, {8269, 4650, 1549}, {14771, 4671, 1556}, {18493, 5847, 1949},
                 {31822, 10062, 3354}};
    for (const Case& c : cases) {
        Rec y = Mixer::getLevelShiftedSample(rec({c.peak, int16_t(-c.peak), int16_t(c.peak / 3)}));
        ASSERT_EQ(y.numSamples, 3u);
        EXPECT_EQ(y.samples[0], c.shiftedPeak) << c.peak;
        EXPECT_EQ(y.samples[1], -c.shiftedPeak) << c.peak;
        EXPECT_EQ(y.samples[2], c.shiftedThird) << c.peak;
    }
}

TEST(Voiceprint2Mixer, TempoChange) {
    const std::vector<int16_t> x = tsm_test::synth_noise(1000.0, 1000, 4);
    Rec y = Mixer::getTempoShiftedSample(rec(x), 1.0f);
    // At rate 1 the samples pass through unaltered, but the tail is dropped: 1000 samples give
    // 720.
    EXPECT_EQ(samples(y), std::vector<int16_t>(x.begin(), x.begin() + 720));
    // NAN fails all ordered comparisons, so a bare rate <= 0 test would let it through. 1e-9 is
    // positive and finite but would ask for about 10^12 output samples.
    for (float bad : {0.0f, -1.0f, NAN, INFINITY, 1e-9f})
        EXPECT_EQ(Mixer::getTempoShiftedSample(rec(x), bad).numSamples, 0u) << bad;
    EXPECT_EQ(Mixer::getTempoShiftedSample(Rec(x.data(), 799), 1.0f).numSamples, 0u);
    const std::vector<int16_t> tone = tsm_test::synth_tone(300.0, 8000.0, 16000);
    struct Case {
        float rate;
        unsigned lo, hi;
    } cases[] = {{1.0f, 15000, 16000}, {2.0f, 7200, 8000}, {0.5f, 30000, 32000}, {1.3f, 11500, 12308}, {20.0f, 720, 800}};
    for (const Case& c : cases) {
        Rec t = Mixer::getTempoShiftedSample(rec(tone), c.rate);
        EXPECT_GE(t.numSamples, c.lo) << c.rate;
        EXPECT_LE(t.numSamples, c.hi) << c.rate;
    }
}

// The arguments after the samples are the filter, its length, the up factor and the down factor.
// Zeros are inserted between samples, the filter runs over the result, and every down-th value is
// kept, multiplied by the down factor. The last input sample is not used.
TEST(Voiceprint2Mixer, PitchChange) {
    const std::vector<int16_t> x = {100, -200, 300, 400};
    double one = 1.0;
    Rec y = Mixer::getPitchShiftedSample(rec(x), &one, 1, 1, 1);
    EXPECT_EQ(samples(y), (std::vector<int16_t>{100, -200, 300, 0}));  // the last position stays 0
    double h[2] = {1.0, 0.5};
    Rec up = Mixer::getPitchShiftedSample(rec(x), h, 2, 2, 1);
    // Two output values per input sample: 100 gives 100 * 1.0 and 100 * 0.5. The final pair
    // belongs to the unused last sample and stays 0.
    EXPECT_EQ(samples(up), (std::vector<int16_t>{100, 50, -200, -100, 300, 150, 0, 0}));
    Rec down = Mixer::getPitchShiftedSample(rec(x), h, 2, 2, 3);  // 8 / 3 values: f[0], f[3] times 3
    EXPECT_EQ(samples(down), (std::vector<int16_t>{300, -300}));
    EXPECT_EQ(Mixer::getPitchShiftedSample(rec(x), h, 2, 0, 1).numSamples, 0u);
    EXPECT_EQ(Mixer::getPitchShiftedSample(rec(x), h, 2, 1, 0).numSamples, 0u);
    // 4 * 1 / 5 is 0 in integers, so no output sample is left.
    EXPECT_EQ(Mixer::getPitchShiftedSample(rec(x), h, 2, 1, 5).numSamples, 0u);
    EXPECT_EQ(Mixer::getPitchShiftedSample(rec(x), nullptr, 2, 1, 1).numSamples, 4u);
}

}  // namespace
