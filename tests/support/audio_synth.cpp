/*
 * Builds 16-bit test audio in float and rounds it back to samples. noiseFloor makes a buffer;
 * addToneBurst and addNoiseBurst then mix into an existing one in place, so bursts can overlap and
 * every sum is clipped, not wrapped. Each noise call starts its own generator from its seed: equal
 * seeds repeat the same random sequence, whatever ran before.
 */
#include "support/audio_synth.h"

#include <math.h>

namespace test_support {

namespace {

short saturate16(float v) {
    // Only NaN differs from itself. It and out-of-range values must go before the cast, which is
    // undefined for them.
    if (!(v == v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<short>(lrintf(v));
}

constexpr float kPi = 3.14159265358979f;

}  // namespace

SynthRandom::SynthRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    // A zero state would stay zero through every shift and xor.
    if (state_ == 0) state_ = 1;
}

uint32_t SynthRandom::next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
}

// Keeps 24 bits, which a float holds exactly, so the largest result is 1 - 2^-23 and never rounds
// up to 1.
float SynthRandom::uniform() { return static_cast<float>(next() >> 8) * (2.0f / 16777216.0f) - 1.0f; }

float SynthRandom::gaussian() {
    // Four uniforms of variance 1/3 each: variance 4/3.
    float s = uniform() + uniform() + uniform() + uniform();
    // The factor is sqrt(3/4), which brings the variance 4/3 to 1; values stay within about 3.46.
    return s * 0.8660254f;
}

std::vector<short> noiseFloor(size_t numSamples, float rms, uint64_t seed) {
    std::vector<short> out(numSamples, 0);
    if (rms <= 0.0f) return out;
    SynthRandom rng(seed);
    for (size_t i = 0; i < numSamples; ++i) out[i] = saturate16(rms * rng.gaussian());
    return out;
}

void addToneBurst(std::vector<short>& samples, size_t start, size_t length, float freqHz, float amplitude,
                  size_t rampSamples) {
    for (size_t i = 0; i < length && start + i < samples.size(); ++i) {
        float gain = 1.0f;
        if (rampSamples > 0) {
            if (i < rampSamples) gain = static_cast<float>(i) / static_cast<float>(rampSamples);
            size_t fromEnd = length - 1 - i;
            // The smaller ramp wins, so a burst shorter than two ramps becomes a triangle that
            // never reaches full amplitude.
            if (fromEnd < rampSamples) gain = fminf(gain, static_cast<float>(fromEnd) / static_cast<float>(rampSamples));
        }
        float v = amplitude * gain * sinf(2.0f * kPi * freqHz * static_cast<float>(i) / kSampleRate);
        samples[start + i] = saturate16(static_cast<float>(samples[start + i]) + v);
    }
}

void addNoiseBurst(std::vector<short>& samples, size_t start, size_t length, float amplitude, uint64_t seed) {
    SynthRandom rng(seed);
    // Two one-pole low-pass stages (about 1.2 kHz) over white noise; the
    // factor restores unit RMS after the filtering.
    const float a = 0.62f;
    const float norm = 2.6f;
    float s1 = 0.0f, s2 = 0.0f;
    for (size_t i = 0; i < length && start + i < samples.size(); ++i) {
        s1 = a * s1 + (1.0f - a) * rng.gaussian();
        s2 = a * s2 + (1.0f - a) * s1;
        float t = static_cast<float>(i) / kSampleRate;
        // Starts at 1 and falls to 0.5 after 2000 samples (125 ms).
        float envelope = 0.75f + 0.25f * cosf(2.0f * kPi * 4.0f * t);
        float v = amplitude * envelope * norm * s2;
        samples[start + i] = saturate16(static_cast<float>(samples[start + i]) + v);
    }
}

}  // namespace test_support
