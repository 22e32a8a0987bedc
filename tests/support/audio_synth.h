// Deterministic synthetic 16 kHz audio for tests: a seeded noise floor,
// tone bursts and speech-like noise bursts, digital silence.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace test_support {

constexpr int kSampleRate = 16000;
constexpr int kFrameSamples = 160;  // 10 ms

// A small seeded generator (xorshift64*), the same on every platform.
class SynthRandom {
public:
    explicit SynthRandom(uint64_t seed);
    uint32_t next();
    // Uniform in [-1, 1).
    float uniform();
    // Roughly normal with unit variance (sum of four uniforms).
    float gaussian();

private:
    uint64_t state_;
};

// numSamples of white noise with the given RMS (0 gives digital silence).
std::vector<short> noiseFloor(size_t numSamples, float rms, uint64_t seed);

// Adds a sine burst on samples [start, start + length), clipped to the
// buffer, with linear ramps of rampSamples at both ends (0: abrupt).
void addToneBurst(std::vector<short>& samples, size_t start, size_t length, float freqHz, float amplitude,
                  size_t rampSamples = 0);

// Adds a speech-like burst: low-passed noise whose level follows a
// syllable-rate (4 Hz) envelope between 0.5 and 1 of amplitude (about the
// peak RMS).
void addNoiseBurst(std::vector<short>& samples, size_t start, size_t length, float amplitude, uint64_t seed);

// Frame index to sample index.
inline size_t framesToSamples(size_t frames) { return frames * kFrameSamples; }

}  // namespace test_support
