/*
 * Drives the NoiseMixer functions with generated PCM and compares the results with values worked
 * out by hand or measured back from the output. Each test builds short vectors, wraps them with
 * rec, calls one operation and reads the result through samplesOf or peakOf. GetPowerSignal is
 * checked against a known level first, because the mixing tests use it as their measuring tool.
 * Refused input shows up as an empty recording, so many checks look just at numSamples. The last
 * test has another purpose: it turns similar signals into fuzz seeds when a corpus root is set.
 */
#include "model/noise_mixer.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include "support/audio_synth.h"

using test_support::addNoiseBurst;
using test_support::addToneBurst;
using test_support::noiseFloor;

namespace {

// The recording takes its own copy of the samples, so a temporary vector may be passed in and
// destroyed straight after the call.
TavrikUserRecording rec(const std::vector<short>& v) {
    return TavrikUserRecording(v.data(), static_cast<unsigned>(v.size()));
}

// An empty recording has null samples and a count of 0, which makes an empty range here and so an
// empty vector.
std::vector<short> samplesOf(const TavrikUserRecording& r) {
    return std::vector<short>(r.samples, r.samples + r.numSamples);
}

// The burst covers all n samples, so the signal has no pauses and its power is much the same
// throughout. The floor and the burst get different seeds so that one is not a scaled copy of the
// other.
std::vector<short> speechLike(size_t n, float amplitude, uint64_t seed) {
    std::vector<short> v = noiseFloor(n, 30.0f, seed);
    addNoiseBurst(v, 0, n, amplitude, seed + 1);
    return v;
}

// Samples are widened to int before abs, so -32768 counts as 32768, a value that a short cannot
// hold. An empty recording has a peak of 0.
int peakOf(const TavrikUserRecording& r) {
    int peak = 0;
    for (unsigned i = 0; i < r.numSamples; ++i) peak = std::max(peak, abs(static_cast<int>(r.samples[i])));
    return peak;
}

}  // namespace

// A constant 1000 has a mean square of 1000000, and 10 * log10(1000000) is 60 dB. No samples means
// no mean, which must show as a value that is not finite rather than as some ordinary level.
TEST(NoiseMixer, PowerIsMeanSquareInDecibels) {
    std::vector<short> v(100, 1000);
    EXPECT_NEAR(60.0, NoiseMixer::GetPowerSignal(v.data(), 100), 1e-9);
    EXPECT_NEAR(60.0, NoiseMixer::GetPowerSignal(rec(v)), 1e-9);
    EXPECT_FALSE(isfinite(NoiseMixer::GetPowerSignal(v.data(), 0)));
    EXPECT_FALSE(isfinite(NoiseMixer::GetPowerSignal(TavrikUserRecording())));
}

// Subtracting the speech from the mix leaves the noise as it was scaled. Its power must then lie
// the requested number of decibels under the speech power.
TEST(NoiseMixer, MixedNoiseMeasuresBackAtTheRequestedRatio) {
    const std::vector<short> speech = speechLike(16000, 3000.0f, 11);
    const std::vector<short> noise = noiseFloor(16000, 800.0f, 12);
    const double speechPower = NoiseMixer::GetPowerSignal(speech.data(), 16000);
    for (float snr : {0.0f, 3.0f, 12.0f, 24.0f}) {
        TavrikUserRecording mixed = NoiseMixer::MixNoise(rec(speech), rec(noise), snr);
        ASSERT_EQ(16000u, mixed.numSamples);
        // A clipped sample would no longer be speech plus noise, and the subtraction below would
        // return a wrong noise value. The strict comparison also catches the negative limit, whose
        // peak is 32768.
        ASSERT_LT(peakOf(mixed), 32767) << "clipped at " << snr;
        std::vector<short> added(16000);
        for (size_t i = 0; i < 16000; ++i) added[i] = static_cast<short>(mixed.samples[i] - speech[i]);
        const double measured = speechPower - NoiseMixer::GetPowerSignal(added.data(), 16000);
        // Mixed samples are whole numbers, so the recovered noise carries a rounding error. It
        // weighs most at 24 dB, where the added noise is quietest, and the tolerance leaves room
        // for it.
        EXPECT_NEAR(snr, measured, 0.05) << snr;
    }
}

TEST(NoiseMixer, GainComesFromTheWholeNoise) {
    // Quiet first half, loud second half: only the first half is added, at
    // a gain set by the power of both halves.
    std::vector<short> noise = noiseFloor(8000, 300.0f, 3);
    std::vector<short> loud = noiseFloor(8000, 3000.0f, 4);
    noise.insert(noise.end(), loud.begin(), loud.end());
    const std::vector<short> speech = speechLike(8000, 2000.0f, 5);
    TavrikUserRecording mixed = NoiseMixer::MixNoise(rec(speech), rec(noise), 10.0f);
    ASSERT_EQ(8000u, mixed.numSamples);
    std::vector<short> added(8000);
    for (size_t i = 0; i < 8000; ++i) added[i] = static_cast<short>(mixed.samples[i] - speech[i]);
    // In decibels the gain is speech power - 10 - power of all 16000 noise samples, and the added
    // half has its own power plus that gain. With halves 20 dB apart, the mean square of the whole
    // is (1 + 100) / 2 = 50.5 times that of the quiet half, about 17 dB more. The added part then
    // lies about 27 dB under the speech, not 10, so a gain taken from the first half alone would
    // fail clearly.
    const double expected = NoiseMixer::GetPowerSignal(speech.data(), 8000) - 10.0 -
                            NoiseMixer::GetPowerSignal(noise.data(), 16000) +
                            NoiseMixer::GetPowerSignal(noise.data(), 8000);
    EXPECT_NEAR(expected, NoiseMixer::GetPowerSignal(added.data(), 8000), 0.05);
}

TEST(NoiseMixer, MixLengthsSaturationAndSilence) {
    const std::vector<short> speech = speechLike(1000, 2000.0f, 21);
    std::vector<short> noise = noiseFloor(1000, 500.0f, 22);
    EXPECT_EQ(1000u, NoiseMixer::MixNoise(rec(speech), rec(noise), 6.0f).numSamples);
    // Noise as long as the speech is just enough. With 999 samples for 1000 of speech it is
    // neither repeated nor padded, and the result is empty.
    noise.pop_back();
    EXPECT_EQ(0u, NoiseMixer::MixNoise(rec(speech), rec(noise), 6.0f).numSamples);
    EXPECT_EQ(0u, NoiseMixer::MixNoise(TavrikUserRecording(), rec(noise), 6.0f).numSamples);

    // Equal powers at 0 dB add the noise unscaled.
    TavrikUserRecording twice = NoiseMixer::MixNoise(rec(speech), rec(speech), 0.0f);
    for (size_t i = 0; i < speech.size(); ++i) ASSERT_EQ(2 * speech[i], twice.samples[i]) << i;

    // 30000 + 5000 and -30000 - 5000 clip; the ratio gives a gain of 1.
    std::vector<short> loud(64), add(64);
    for (size_t i = 0; i < 64; ++i) {
        loud[i] = i % 2 ? 30000 : -30000;
        add[i] = i % 2 ? 5000 : -5000;
    }
    // 30000 / 5000 is 6, so the two signals already lie 20 * log10(6), about 15.56 dB, apart.
    // Asking for exactly that ratio leaves the noise unscaled.
    TavrikUserRecording clipped = NoiseMixer::MixNoise(rec(loud), rec(add), static_cast<float>(20.0 * log10(6.0)));
    ASSERT_EQ(64u, clipped.numSamples);
    // Odd samples sum to 35000 and even ones to -35000. The limits are not symmetric, so both ends
    // are checked, and a wrapped sum would have the wrong sign.
    EXPECT_EQ(32767, clipped.samples[1]);
    EXPECT_EQ(-32768, clipped.samples[0]);

    // Silent noise has no gain: the speech comes back unmixed; silent speech
    // stays silent; a NaN ratio mixes nothing.
    const std::vector<short> silence(1000, 0);
    EXPECT_EQ(speech, samplesOf(NoiseMixer::MixNoise(rec(speech), rec(silence), 10.0f)));
    // The noise level is set relative to the speech level, so speech without power leaves nothing
    // to add, however loud the noise is.
    EXPECT_EQ(silence, samplesOf(NoiseMixer::MixNoise(rec(silence), rec(speech), 10.0f)));
    EXPECT_EQ(speech, samplesOf(NoiseMixer::MixNoise(rec(speech), rec(speech), NAN)));
    // An infinite ratio asks for noise with no power at all, which again leaves the speech alone.
    EXPECT_EQ(speech, samplesOf(NoiseMixer::MixNoise(rec(speech), rec(speech), INFINITY)));
}

// Against a full scale of 32767, the peaks 3277, 5827 and 10362 are the first whole numbers at or
// above -20, -15 and -10 dB. 3276 is just under -20 dB and is raised by 10, while 3277 is raised
// by 5. A small change in how the level is computed would move one of these cases to another step.
TEST(NoiseMixer, LevelShiftStepsFollowThePeak) {
    struct Case {
        int peak;
        int step;
    };
    for (const Case& c : {Case{3276, 10}, Case{3277, 5}, Case{5827, -5}, Case{10362, -10}, Case{1, 10},
                          Case{32767, -10}}) {
        std::vector<short> v = noiseFloor(400, static_cast<float>(c.peak) / 8.0f, 7);
        // Clamping the noise to half the peak makes the sample planted at index 100 the largest,
        // so it alone decides the step. For a peak of 1, half is 0 in whole numbers and the rest
        // of the recording becomes silent.
        for (short& s : v) s = static_cast<short>(std::max(-c.peak / 2, std::min(c.peak / 2, static_cast<int>(s))));
        v[100] = static_cast<short>(c.peak);
        TavrikUserRecording out = NoiseMixer::getLevelShiftedSample(rec(v));
        ASSERT_EQ(400u, out.numSamples);
        const double gain = 20.0 * log10(static_cast<double>(out.samples[100]) / c.peak);
        // Whole samples limit how exactly a small peak can be scaled. A peak of 1 raised by 10 dB
        // is 3.16, stored as 3, which measures as 9.54 dB; hence the wide tolerance under 100.
        EXPECT_NEAR(c.step, gain, c.peak < 100 ? 1.0 : 0.01) << c.peak;
        // One gain applies to the whole recording, so the planted sample must still be the peak
        // afterwards.
        EXPECT_EQ(out.samples[100], peakOf(out)) << c.peak;
    }
    // -32768 counts as a peak of 32768 and comes out 10 dB lower, negative.
    std::vector<short> low(50, 100);
    low[3] = -32768;
    TavrikUserRecording out = NoiseMixer::getLevelShiftedSample(rec(low));
    // The sample is negated because the logarithm needs a positive value: -32768 becomes about
    // -10362, and 10362 / 32768 is -10 dB.
    EXPECT_NEAR(-10.0, 20.0 * log10(-out.samples[3] / 32768.0), 0.01);
    // Silence has no level to move.
    std::vector<short> silence(50, 0);
    EXPECT_EQ(silence, samplesOf(NoiseMixer::getLevelShiftedSample(rec(silence))));
    EXPECT_EQ(0u, NoiseMixer::getLevelShiftedSample(TavrikUserRecording()).numSamples);
}

TEST(NoiseMixer, ConvolutionUsesEverySixteenthTap) {
    std::vector<float> h(40);
    // Each tap has its own value, k + 0.5, so an output sample tells which tap produced it. The
    // half also makes rounding visible for odd input.
    for (size_t k = 0; k < h.size(); ++k) h[k] = 0.5f + static_cast<float>(k);
    std::vector<short> impulse(40, 0);
    impulse[0] = 100;
    impulse[1] = -3;
    // With a length of 1 just h[0] = 0.5 takes part, so index 16 stays 0 although h has 40
    // entries.
    TavrikUserRecording one = NoiseMixer::conv(rec(impulse), h.data(), 1);
    ASSERT_EQ(40u, one.numSamples);
    EXPECT_EQ(50, one.samples[0]);
    EXPECT_EQ(-1, one.samples[1]);  // -1.5 truncated toward zero
    EXPECT_EQ(0, one.samples[16]);

    // A length of 17 is the smallest that reaches h[16] = 16.5, so each impulse returns a second
    // time 16 samples later.
    TavrikUserRecording two = NoiseMixer::conv(rec(impulse), h.data(), 17);
    EXPECT_EQ(50, two.samples[0]);
    EXPECT_EQ(1650, two.samples[16]);  // 16.5 x 100
    EXPECT_EQ(-49, two.samples[17]);   // 16.5 x -3, truncated
    // If all taps were used, index 2 would hold 2.5 x 100 - 1.5 x 3, about 245. Index 32 stays 0
    // because h[32] lies beyond the 17 taps.
    for (size_t i : {2, 5, 15, 18, 32}) EXPECT_EQ(0, two.samples[i]) << i;

    // Until index 15 just h[0] acts, giving 15000. From index 16 on the sum is 30000 x (0.5 +
    // 16.5) = 510000, far over the limit, so it must saturate.
    std::vector<short> loud(20, 30000);
    TavrikUserRecording clipped = NoiseMixer::conv(rec(loud), h.data(), 40);
    EXPECT_EQ(15000, clipped.samples[0]);
    EXPECT_EQ(32767, clipped.samples[16]);
    EXPECT_EQ(0u, NoiseMixer::conv(TavrikUserRecording(), h.data(), 40).numSamples);
    // A missing impulse response is not treated like missing input: the output keeps the input's
    // length and is all zeros.
    EXPECT_EQ(std::vector<short>(40, 0), samplesOf(NoiseMixer::conv(rec(impulse), nullptr, 40)));
}

TEST(NoiseMixer, BuiltInImpulseResponseAndReverb) {
    EXPECT_EQ(0.5f, reverb_impulse_response[140]);
    // The response is checked by its shape: nearly nothing before the peak at tap 140, then a tail
    // that falls to about a quarter between the two later windows. Each window takes the largest
    // of 500 values, since a single tap may happen to be near zero.
    float early = 0.0f, late = 0.0f, pre = 0.0f;
    for (int k = 0; k < 140; ++k) pre = std::max(pre, fabsf(reverb_impulse_response[k]));
    for (int k = 500; k < 1000; ++k) early = std::max(early, fabsf(reverb_impulse_response[k]));
    for (int k = 3500; k < 4000; ++k) late = std::max(late, fabsf(reverb_impulse_response[k]));
    EXPECT_LT(pre, 0.02f);
    EXPECT_NEAR(0.08f, early, 0.015f);
    EXPECT_NEAR(0.02f, late, 0.005f);

    std::vector<short> tone = noiseFloor(8000, 20.0f, 9);
    addToneBurst(tone, 0, 8000, 440.0f, 2000.0f);
    TavrikUserRecording wet = NoiseMixer::getReverbSample(rec(tone));
    ASSERT_EQ(8000u, wet.numSamples);
    // Reverb is rebuilt here from its two steps, the convolution and then the level shift. The
    // order matters, since the step is chosen from the peak of the convolved signal.
    TavrikUserRecording dry = NoiseMixer::conv(rec(tone), reverb_impulse_response, NOISE_MIXER_REVERB_TAPS);
    // Without this check the next one would prove less: it would also hold if the level shift
    // changed nothing and the reverb left it out.
    EXPECT_NE(samplesOf(dry), samplesOf(wet));
    EXPECT_EQ(samplesOf(NoiseMixer::getLevelShiftedSample(dry)), samplesOf(wet));
}

// The search tries shifts 0 to 159, so the first argument needs 159 samples more than the compared
// length: 80 + 159 here, 1 + 159 below.
TEST(NoiseMixer, BestShiftPrefersTheFirstMinimum) {
    // Period 40: shifts 37 and 77 (and 117, 157) match exactly.
    std::vector<short> a(80 + 159);
    // Taking i % 40 before the sine makes the periods identical sample for sample. The matching
    // shifts then tie at a distance of exactly 0, and the lowest, 37, must win.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<short>(1000.0 * sin(2.0 * M_PI * (i % 40) / 40.0));
    std::vector<short> b(a.begin() + 37, a.begin() + 117);
    EXPECT_EQ(37, NoiseMixer::GetBestIdx(a.data(), b.data(), 80));
    // No distance below 2^31, not even the smallest at shift 5: shift 0.
    std::vector<short> high(1 + 159, 32767);
    high[5] = 32000;
    short lowest = -32768;
    EXPECT_EQ(0, NoiseMixer::GetBestIdx(high.data(), &lowest, 1));
}

TEST(NoiseMixer, TempoAtRateOneKeepsTheSignal) {
    const std::vector<short> x = speechLike(1000, 3000.0f, 31);
    TavrikUserRecording first = NoiseMixer::getTempoShiftedSample(rec(x), 1.0f);
    // Output comes in blocks of 720 samples at this rate. The 1000 input samples are enough for
    // one block but not for the 1440 samples of two.
    ASSERT_EQ(720u, first.numSamples);
    EXPECT_EQ(std::vector<short>(x.begin(), x.begin() + 720), samplesOf(first));

    // Each block finds its carry at shift 0: the output follows the input
    // (the cross-fade of equal samples is exact up to one step).
    const std::vector<short> y = speechLike(16000, 3000.0f, 32);
    TavrikUserRecording same = NoiseMixer::getTempoShiftedSample(rec(y), 1.0f);
    // 22 blocks make 15840 samples. A 23rd would end at 16560, past the 16000 samples of input.
    ASSERT_EQ(720u * 22, same.numSamples);
    for (unsigned i = 0; i < same.numSamples; ++i) ASSERT_NEAR(y[i], same.samples[i], 1) << i;
}

TEST(NoiseMixer, TempoLengthsFollowTheRate) {
    const std::vector<short> x = speechLike(16000, 3000.0f, 33);
    for (float rate : {0.5f, 0.8f, 1.25f, 2.0f, 3.0f}) {
        TavrikUserRecording out = NoiseMixer::getTempoShiftedSample(rec(x), rate);
        // The ideal length is the input length divided by the rate, for example 8000 at rate 2.
        // The output may not exceed it but can fall short, as the end of the input does not fill
        // another block; up to 2000 missing samples are accepted.
        const double expected = 16000.0 / rate;
        EXPECT_LE(out.numSamples, static_cast<unsigned>(expected)) << rate;
        EXPECT_GT(out.numSamples, expected - 2000.0) << rate;
    }
    // Fast rates end inside the output: 800 samples at rate 10 give 80.
    EXPECT_EQ(80u, NoiseMixer::getTempoShiftedSample(rec(std::vector<short>(x.begin(), x.begin() + 800)), 10.0f)
                       .numSamples);
    // Nothing to do or nothing sensible.
    const std::vector<short> shortInput(799, 5);
    EXPECT_EQ(0u, NoiseMixer::getTempoShiftedSample(rec(shortInput), 1.0f).numSamples);
    // Zero, negative and non-finite rates give no usable length. The two tiny rates are positive
    // but would ask for 16000 / 0.0001 = 160 million samples or far more, and they are refused
    // rather than attempted.
    for (float rate : {0.0f, -1.0f, NAN, INFINITY, -INFINITY, 1e-30f, 1e-4f}) {
        EXPECT_EQ(0u, NoiseMixer::getTempoShiftedSample(rec(x), rate).numSamples) << rate;
    }
}

TEST(NoiseMixer, PitchUpsamplesFiltersAndDecimates) {
    const std::vector<short> x = {100, -200, 300, 400, -500};
    double identity[] = {1.0};
    TavrikUserRecording same = NoiseMixer::getPitchShiftedSample(rec(x), identity, 1, 1, 1);
    EXPECT_EQ((std::vector<short>{100, -200, 300, 400, 0}), samplesOf(same));  // the last L positions stay 0

    // Linear interpolation at L = 2, then every output doubled by M = 1.
    double interp[] = {0.5, 1.0, 0.5};
    // Upsampling by 2 gives 100, 0, -200, 0, 300, 0, 400, 0, -500, 0. The filter then makes f[0] =
    // 0.5 x 100 = 50, f[1] = 100 and f[2] = 0.5 x 100 - 0.5 x 200 = -50. The last two positions
    // are not computed, so -500 never appears.
    TavrikUserRecording up = NoiseMixer::getPitchShiftedSample(rec(x), interp, 3, 2, 1);
    EXPECT_EQ((std::vector<short>{50, 100, -50, -200, 50, 300, 350, 400, 0, 0}), samplesOf(up));
    // Decimating by 3 keeps f[0], f[3], f[6] times 3.
    TavrikUserRecording down = NoiseMixer::getPitchShiftedSample(rec(x), interp, 3, 2, 3);
    EXPECT_EQ((std::vector<short>{150, -600, 1050}), samplesOf(down));

    // Floor, then the low 16 bits: 3 x 20000 = 60000 wraps; -0.5 floors to -1.
    const std::vector<short> big = {20000, 1, 7};
    double triple[] = {3.0};
    // 60000 - 65536 is -5536. Unlike mixing and convolution, this function does not saturate.
    EXPECT_EQ((std::vector<short>{-5536, 3, 0}), samplesOf(NoiseMixer::getPitchShiftedSample(rec(big), triple, 1, 1, 1)));
    double half[] = {-0.5};
    // Truncation toward zero would give 0 here, so -1 tells the two roundings apart.
    EXPECT_EQ((std::vector<short>{-1, -1, 0}), samplesOf(NoiseMixer::getPitchShiftedSample(rec({1, 1, 1}), half, 1, 1, 1)));

    EXPECT_EQ(0u, NoiseMixer::getPitchShiftedSample(rec(x), interp, 3, 0, 1).numSamples);
    EXPECT_EQ(0u, NoiseMixer::getPitchShiftedSample(rec(x), interp, 3, 1, 0).numSamples);
    EXPECT_EQ(0u, NoiseMixer::getPitchShiftedSample(TavrikUserRecording(), interp, 3, 1, 1).numSamples);
    EXPECT_EQ(0u, NoiseMixer::getPitchShiftedSample(rec({7}), interp, 3, 1, 2).numSamples);  // K = 0
    // An upsampled length past the cap is refused.
    const std::vector<short> longer(2000, 1);
    // 2000 samples times 65535 would be about 131 million upsampled positions.
    EXPECT_EQ(0u, NoiseMixer::getPitchShiftedSample(rec(longer), interp, 3, 65535, 1).numSamples);
}

// Seeds of the noise_mixer fuzz target (layout in fuzz/noise_mixer.cpp),
// written when TSM_WRITE_FUZZ_CORPUS names the corpus root (fuzz/README.md).
TEST(NoiseMixerCorpus, WriteSeeds) {
    struct Seed {
        const char* name;
        uint8_t op;
        float value;
        uint16_t split;
        uint8_t l, m, taps;
        std::vector<short> pcm;
    };
    std::vector<short> word = speechLike(1200, 3000.0f, 41);
    std::vector<short> noisy = noiseFloor(1600, 700.0f, 42);
    std::vector<short> both = word;
    both.insert(both.end(), noisy.begin(), noisy.end());
    // The vector both holds 2800 samples. A split of 1200 falls on the join between speech and
    // noise, while 2000 leaves just 800 samples after it, fewer than before it, for the short
    // noise case. Fields that an operation has no use for are 0.
    const std::vector<Seed> seeds = {
        {"mix_12db", 0, 12.0f, 1200, 0, 0, 0, both},
        {"mix_short_noise", 0, 0.0f, 2000, 0, 0, 0, both},
        {"tempo_rate_1", 1, 1.0f, 0, 0, 0, 0, both},
        {"tempo_rate_1_4", 1, 1.4f, 0, 0, 0, 0, both},
        {"tempo_rate_0_7", 1, 0.7f, 0, 0, 0, 0, word},
        {"pitch_3_2", 2, 0.0f, 0, 3, 2, 24, word},
        {"level", 3, 0.0f, 0, 0, 0, 0, word},
        {"reverb", 4, 0.0f, 4000, 0, 0, 0, word},
        {"best_shift", 5, 0.0f, 80, 0, 0, 0, word},
    };
    // Without a corpus root the loop still checks that each seed has samples but writes nothing,
    // so an ordinary test run leaves no files behind.
    const bool write = tsm_test::fuzz_corpus_root() != nullptr;
    for (const Seed& s : seeds) {
        EXPECT_FALSE(s.pcm.empty());
        if (!write) continue;
        // A header of 10 bytes comes first: the operation at 0, the value at 1 to 4, the split at
        // 5 and 6, then l, m and taps. The samples follow.
        std::vector<uint8_t> bytes(10);
        bytes[0] = s.op;
        // The float starts at an odd offset, so its bytes are copied instead of being stored
        // through a float pointer. They keep the byte order of the host.
        memcpy(&bytes[1], &s.value, 4);
        // The split goes low byte first: 1200 is 0x04B0 and is stored as B0 04.
        bytes[5] = static_cast<uint8_t>(s.split & 0xff);
        bytes[6] = static_cast<uint8_t>(s.split >> 8);
        bytes[7] = s.l;
        bytes[8] = s.m;
        bytes[9] = s.taps;
        for (short v : s.pcm) {
            // The unsigned copy keeps the bit pattern and makes the shift well defined for
            // negative samples: -2 becomes FE FF.
            uint16_t u = static_cast<uint16_t>(v);
            bytes.push_back(static_cast<uint8_t>(u & 0xff));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        EXPECT_TRUE(tsm_test::write_fuzz_seed("noise_mixer", s.name, bytes)) << s.name;
    }
}
