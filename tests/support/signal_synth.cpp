/*
 * Generates test signals as doubles and turns them into 16-bit samples through clip16(). Noise
 * comes from a SynthRandom seeded per call, so equal arguments repeat the same sequence.
 * synth_word_in_noise() joins the pieces: it places a synth_word() burst in silence, then lays
 * noise over the whole length with with_noise_floor(), which goes through mix().
 */
#include "support/signal_synth.h"

#include <math.h>

#include <algorithm>

namespace tsm_test {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

uint64_t SynthRandom::next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53, so the largest
// result is just below 1.
double SynthRandom::uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

double SynthRandom::gaussian() {
    // Two separate statements fix the order of the draws; inside one expression the compiler could
    // choose it and change the sequence.
    double u1 = uniform();
    double u2 = uniform();
    // uniform() can return 0, whose logarithm is minus infinity.
    if (u1 < 1e-300) u1 = 1e-300;
    return sqrt(-2.0 * log(u1)) * cos(2.0 * kPi * u2);
}

int16_t clip16(double v) {
    // NaN fails to equal itself and becomes 0. It would pass both range checks below and reach a
    // cast with undefined behaviour.
    if (!(v == v)) return 0;
    double r = v < 0 ? -floor(-v + 0.5) : floor(v + 0.5);
    if (r > 32767.0) return 32767;
    if (r < -32768.0) return -32768;
    return static_cast<int16_t>(r);
}

std::vector<int16_t> synth_tone(double freqHz, double amplitude, size_t count, double phase) {
    std::vector<int16_t> out(count);
    for (size_t n = 0; n < count; ++n)
        out[n] = clip16(amplitude * sin(2.0 * kPi * freqHz * static_cast<double>(n) / kSampleRate + phase));
    return out;
}

std::vector<int16_t> synth_chirp(double f0Hz, double f1Hz, double amplitude, size_t count) {
    std::vector<int16_t> out(count);
    const double dur = static_cast<double>(count) / kSampleRate;
    for (size_t n = 0; n < count; ++n) {
        double t = static_cast<double>(n) / kSampleRate;
        // The phase is the integral of the frequency, hence the factor 0.5: the frequency at t is
        // f0 + (f1 - f0) * t / dur. Putting that frequency straight into sin(2 * pi * f * t) would
        // sweep twice as far.
        double ph = 2.0 * kPi * (f0Hz * t + 0.5 * (f1Hz - f0Hz) * t * t / (dur > 0 ? dur : 1.0));
        out[n] = clip16(amplitude * sin(ph));
    }
    return out;
}

std::vector<int16_t> synth_noise(double rmsValue, size_t count, uint64_t seed) {
    SynthRandom rng(seed);
    std::vector<int16_t> out(count);
    for (size_t n = 0; n < count; ++n) out[n] = clip16(rmsValue * rng.gaussian());
    return out;
}

std::vector<int16_t> mix(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    std::vector<int16_t> out(std::max(a.size(), b.size()));
    for (size_t n = 0; n < out.size(); ++n) {
        // The two samples add as int, so 30000 + 10000 gives 40000 and is then clipped to 32767
        // instead of wrapping.
        double v = (n < a.size() ? a[n] : 0) + (n < b.size() ? b[n] : 0);
        out[n] = clip16(v);
    }
    return out;
}

std::vector<int16_t> with_noise_floor(const std::vector<int16_t>& x, double rmsValue, uint64_t seed) {
    return mix(x, synth_noise(rmsValue, x.size(), seed));
}

std::vector<int16_t> synth_word(double f0Hz, double amplitude, size_t count) {
    // Harmonics of f0 weighted by two formant bumps (about 700 and 1200 Hz).
    std::vector<double> acc(count, 0.0);
    double peak = 0.0;
    // f0Hz must be positive, or the loop never ends. At 140 Hz it runs through harmonic 28, at
    // 3920 Hz.
    for (int h = 1; f0Hz * h < 4000.0; ++h) {
        double f = f0Hz * h;
        // The constant 0.05 keeps harmonics far from both bumps faintly present.
        double w = exp(-pow((f - 700.0) / 300.0, 2)) + 0.6 * exp(-pow((f - 1200.0) / 400.0, 2)) + 0.05;
        for (size_t n = 0; n < count; ++n)
            acc[n] += w * sin(2.0 * kPi * f * static_cast<double>(n) / kSampleRate + 0.3 * h);
    }
    // 320 samples are 20 ms; shorter words split into two halves. For a count of 1 the ramp is 0,
    // so neither branch below divides by it.
    const size_t ramp = std::min<size_t>(320, count / 2);
    for (size_t n = 0; n < count; ++n) {
        double g = 1.0;
        if (n < ramp) g = 0.5 - 0.5 * cos(kPi * static_cast<double>(n) / ramp);
        if (count - 1 - n < ramp) g = std::min(g, 0.5 - 0.5 * cos(kPi * static_cast<double>(count - 1 - n) / ramp));
        acc[n] *= g;
        // The peak is taken after the envelope, so the scaling below brings the loudest remaining
        // sample to the amplitude.
        peak = std::max(peak, fabs(acc[n]));
    }
    std::vector<int16_t> out(count);
    for (size_t n = 0; n < count; ++n) out[n] = clip16(peak > 0 ? amplitude * acc[n] / peak : 0.0);
    return out;
}

WordInNoise synth_word_in_noise(size_t lead, size_t word, size_t tail, double wordAmplitude,
                                double noiseRms, uint64_t seed) {
    std::vector<int16_t> clean(lead + word + tail, 0);
    std::vector<int16_t> w = synth_word(140.0, wordAmplitude, word);
    std::copy(w.begin(), w.end(), clean.begin() + static_cast<std::ptrdiff_t>(lead));
    WordInNoise r;
    r.samples = with_noise_floor(clean, noiseRms, seed);
    r.wordBegin = lead;
    // The end is exclusive: a lead of 16000 and a word of 8000 give 16000 and 24000.
    r.wordEnd = lead + word;
    return r;
}

double rms(const int16_t* x, size_t count) {
    if (count == 0) return 0.0;
    double s = 0.0;
    for (size_t n = 0; n < count; ++n) s += static_cast<double>(x[n]) * x[n];
    return sqrt(s / static_cast<double>(count));
}

}  // namespace tsm_test
