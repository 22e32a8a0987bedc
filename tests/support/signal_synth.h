// Synthetic 16 kHz test audio: tones, chirps, seeded Gaussian noise and a
// word-like burst in a noise floor. Everything is deterministic (own PRNG,
// no std distributions) so that the same seed gives the same samples on
// every platform. Samples saturate to the 16-bit range.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tsm_test {

constexpr double kSampleRate = 16000.0;

// Small deterministic generator (splitmix64) with uniform and Gaussian draws.
class SynthRandom {
public:
    explicit SynthRandom(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform();   // [0, 1)
    double gaussian();  // mean 0, variance 1 (Box-Muller)

private:
    uint64_t state_;
};

int16_t clip16(double v);  // rounds half away from zero, then clips

std::vector<int16_t> synth_tone(double freqHz, double amplitude, size_t count, double phase = 0.0);
// Linear chirp from f0 to f1 over the whole length.
std::vector<int16_t> synth_chirp(double f0Hz, double f1Hz, double amplitude, size_t count);
// Gaussian noise of the given RMS.
std::vector<int16_t> synth_noise(double rms, size_t count, uint64_t seed);
// Sample-wise sum with saturation; the result has the longer length.
std::vector<int16_t> mix(const std::vector<int16_t>& a, const std::vector<int16_t>& b);
// Adds a noise floor of the given RMS (so no digital silence remains).
std::vector<int16_t> with_noise_floor(const std::vector<int16_t>& x, double rms, uint64_t seed);
// A vowel-like harmonic burst (fundamental f0, a few formant-weighted
// harmonics) with smooth 20 ms attack and release, peak about `amplitude`.
std::vector<int16_t> synth_word(double f0Hz, double amplitude, size_t count);

// Noise floor, then a word, then the floor again: lead and tail in samples.
struct WordInNoise {
    std::vector<int16_t> samples;
    size_t wordBegin;  // sample index
    size_t wordEnd;
};
WordInNoise synth_word_in_noise(size_t lead, size_t word, size_t tail, double wordAmplitude,
                                double noiseRms, uint64_t seed);

double rms(const int16_t* x, size_t count);

}  // namespace tsm_test
