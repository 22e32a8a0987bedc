/*
 * Each operation reads its input, fills a zeroed vector of the output length and wraps it through
 * fromBuffer as a new recording; no state is kept between calls. Arithmetic runs in float or
 * double and the small conversion helpers decide what overflow does: mixing, convolution and tempo
 * change saturate, while pitch change wraps. The reverb path chains conv into
 * getLevelShiftedSample, so the level is chosen from the reverberated peak. The tempo change uses
 * GetBestIdx to align each block with the tail of the block before it.
 */
#include "model/noise_mixer.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace {

constexpr int kBestShifts = 160;        // search window of the tempo change
// One block is an 80-sample fade followed by 640 copied samples.
constexpr uint64_t kTempoBlock = 720;   // output samples per block
constexpr uint64_t kTempoFade = 80;     // cross-fade and carried samples
constexpr uint64_t kTempoMinInput = kTempoBlock + kTempoFade;
// A block reads up to 159 samples past the 800 its loop test guarantees.
constexpr uint64_t kTempoPad = kBestShifts;

// Truncates toward zero and clamps to 16 bits; NaN gives 0.
short saturateToShort(double v) {
    // NaN fails both range tests below, and converting it or an out-of-range double to an integer
    // is undefined, so the three tests must come before the cast.
    if (v != v) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<short>(v);
}

// Truncates toward zero and clamps to 32 bits; NaN gives 0.
int32_t saturateToInt32(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The low 16 bits of v as a signed value.
short lowBits16(int32_t v) {
    // Unsigned conversion is modulo 2^16 and memcpy keeps the bit pattern, so 40000 becomes -25536
    // without relying on a signed narrowing.
    uint16_t u = static_cast<uint16_t>(static_cast<uint32_t>(v));
    short s;
    memcpy(&s, &u, sizeof(s));
    return s;
}

// A non-negative float truncated to 64 bits, saturating.
uint64_t truncateToU64(float v) {
    // The negated test catches NaN along with zero and negative values.
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551615.0f) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// Samples that all equal 100 give a mean square of 10000 and thus 40 dB. Silence gives minus
// infinity and n = 0 gives NaN (0/0); MixNoise relies on both being non-finite.
double powerOf(const short* x, uint64_t n) {
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        double v = static_cast<double>(x[i]);
        sum += v * v;
    }
    return 10.0 * log10(sum / static_cast<double>(n));
}

// count must not exceed buffer.count, since only the raw pointer is handed over.
TavrikUserRecording fromBuffer(const yrk::vector<short>& buffer, uint64_t count) {
    return TavrikUserRecording(buffer.data, static_cast<unsigned>(count));
}

// Writes into an output buffer of fixed capacity, dropping what falls past it.
struct BoundedOutput {
    yrk::vector<short>& out;
    void put(uint64_t pos, short v) {
        if (pos < out.count) out.data[pos] = v;
    }
    void copy(uint64_t pos, const short* src, uint64_t count) {
        if (pos >= out.count) return;
        // The test above ensures pos < out.count, so this unsigned subtraction cannot wrap.
        if (count > out.count - pos) count = out.count - pos;
        memcpy(out.data + pos, src, sizeof(short) * count);
    }
};

}  // namespace

NoiseMixer::NoiseMixer() {}

NoiseMixer::~NoiseMixer() {}

double NoiseMixer::GetPowerSignal(const short* x, int n) {
    // A negative n would turn into a huge unsigned count, so it is replaced by 0 and x is not
    // read.
    if (n <= 0) return powerOf(x, 0);
    return powerOf(x, static_cast<uint64_t>(n));
}

double NoiseMixer::GetPowerSignal(const TavrikUserRecording& recording) {
    return powerOf(recording.samples, recording.numSamples);
}

int NoiseMixer::GetBestIdx(const short* a, short* b, int n) {
    // Shifts whose distance reaches 2^31 are never chosen. For n = 80 that is an RMS difference of
    // about 5181 per sample.
    float best = 2147483648.0f;
    int bestShift = 0;
    for (int s = 0; s < kBestShifts; ++s) {
        float d = 0.0f;
        for (int j = 0; j < n; ++j) {
            double diff = static_cast<double>(static_cast<int>(a[s + j]) - static_cast<int>(b[j]));
            // The running sum is rounded to float at each step; keeping it in double could change
            // which of two close shifts wins.
            d = static_cast<float>(diff * diff + static_cast<double>(d));
        }
        if (d < best) {
            best = d;
            bestShift = s;
        }
    }
    return bestShift;
}

TavrikUserRecording NoiseMixer::conv(const TavrikUserRecording& x, const float* h, unsigned int L) {
    const uint64_t n = x.numSamples;
    if (n == 0) return TavrikUserRecording();
    const uint64_t taps = h == nullptr ? 0 : L;
    yrk::vector<short> out(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        float acc = 0.0f;
        // k <= i treats samples before the start as zero. With the 4000 built-in taps, the stride
        // of 16 leaves at most 250 products per output sample.
        for (uint64_t k = 0; k < taps && k <= i; k += 16) {
            float product = h[k] * static_cast<float>(x.samples[i - k]);
            acc = acc + product;
        }
        out[i] = saturateToShort(static_cast<double>(acc));
    }
    return fromBuffer(out, n);
}

TavrikUserRecording NoiseMixer::getReverbSample(const TavrikUserRecording& x) {
    return getLevelShiftedSample(conv(x, reverb_impulse_response, NOISE_MIXER_REVERB_TAPS));
}

TavrikUserRecording NoiseMixer::getLevelShiftedSample(const TavrikUserRecording& x) {
    const uint64_t n = x.numSamples;
    int peak = 0;
    for (uint64_t i = 0; i < n; ++i) {
        int v = x.samples[i];
        // Taken in int because the magnitude of -32768 does not fit in a short.
        int magnitude = v < 0 ? -v : v;
        if (magnitude > peak) peak = magnitude;
    }
    // A silent recording has no level to move (its gain would be 0/0).
    if (peak == 0) return x.clone();

    const float db = static_cast<float>(20.0 * log10(static_cast<double>(peak) / 32767.0));
    int step;
    if (db <= -20.0f) {
        step = 10;
    } else if (db <= -15.0f) {
        step = 5;
    } else if (db <= -10.0f) {
        step = -5;
    } else {
        step = -10;
    }
    // The peak cancels out, so scale comes to 10^(step/20). A peak of 16384 is -6.02 dB, takes
    // step -10 and gets scale 0.316, for a new peak near 5181. Boosted peaks end at -10 dB or
    // lower, so the 16-bit wrap below is not reached.
    const double exponent = (static_cast<double>(step) + static_cast<double>(db)) / 20.0;
    const float g = static_cast<float>(pow(10.0, exponent)) / static_cast<float>(peak);
    const double scale = static_cast<double>(g) * 32767.0;

    yrk::vector<short> out(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = lowBits16(saturateToInt32(scale * static_cast<double>(x.samples[i])));
    }
    return fromBuffer(out, n);
}

TavrikUserRecording NoiseMixer::getTempoShiftedSample(const TavrikUserRecording& x, float rate) {
    const uint64_t n = x.numSamples;
    // Both tests are written so that NaN fails them. The length is bounded before anything is
    // allocated.
    if (!(rate > 0.0f) || !isfinite(rate)) return TavrikUserRecording();
    const float length = static_cast<float>(n) / rate;
    if (!(length <= static_cast<float>(NOISE_MIXER_MAX_OUTPUT))) return TavrikUserRecording();
    if (n < kTempoMinInput) return TavrikUserRecording();
    const uint64_t capacity = truncateToU64(length);
    if (capacity == 0) return TavrikUserRecording();

    // The input with zeros past its end, so the search window, fade, copy
    // and carry of a block that starts near the end stay inside it.
    yrk::vector<short> padded(n + kTempoPad, 0);
    memcpy(padded.data, x.samples, sizeof(short) * n);
    const short* in = padded.data;
    yrk::vector<short> buffer(capacity, 0);
    BoundedOutput out{buffer};

    out.copy(0, in, kTempoBlock);
    short carry[kTempoFade];
    // The carry holds the input that naturally follows the samples just written; the next block
    // fades out of it, which hides the jump in the input.
    memcpy(carry, in + kTempoBlock, sizeof(carry));
    uint64_t outPos = kTempoBlock;

    for (uint64_t b = 1;; ++b) {
        // Derived from b rather than from the previous p, so alignment shifts do not add up to
        // drift. At rate 1.25, blocks start near input 900, 1800, 2700.
        const uint64_t inPos = truncateToU64(static_cast<float>(kTempoBlock * b) * rate);
        // inPos > n is tested first, as n - inPos would otherwise wrap. A shift of up to 159 then
        // reads at most n + 159 samples, within the padding.
        if (inPos > n || n - inPos < kTempoMinInput) break;
        const uint64_t p = inPos + static_cast<uint64_t>(GetBestIdx(in + inPos, carry, static_cast<int>(kTempoFade)));
        for (uint64_t j = 0; j < kTempoFade; ++j) {
            // 0.0125 is 1/80, so the two weights sum to 1: 1 and 0 at j = 0, 0.0125 and 0.9875 at
            // j = 79.
            float fadeOut = static_cast<float>(kTempoFade - j) * 0.0125f;
            float fadeIn = static_cast<float>(j) * 0.0125f;
            float v = fadeOut * static_cast<float>(carry[j]) + fadeIn * static_cast<float>(in[p + j]);
            out.put(outPos + j, saturateToShort(static_cast<double>(v)));
        }
        const uint64_t start = outPos + kTempoFade;
        outPos += kTempoBlock;
        // With 16100 samples at rate 1.25 the length is 12880; block 17 has start 12320 and outPos
        // 12960, so 560 samples are copied. The next inPos then falls at about n, which ends the
        // loop.
        if (length <= static_cast<float>(outPos)) {
            // The last stretch: only what the output length still holds.
            float remaining = floorf(length - static_cast<float>(start));
            uint64_t count = truncateToU64(remaining);
            if (count > kTempoBlock - kTempoFade) count = kTempoBlock - kTempoFade;
            out.copy(start, in + p + kTempoFade, count);
            outPos = capacity;
        } else {
            out.copy(start, in + p + kTempoFade, kTempoBlock - kTempoFade);
        }
        memcpy(carry, in + p + kTempoBlock, sizeof(carry));
    }
    // When the input runs out first, the unwritten zeros are cut off: 16000 samples at rate 1.25
    // allow 12800, but block 17 has only 700 samples left, so 12240 are returned.
    return fromBuffer(buffer, outPos < capacity ? outPos : capacity);
}

TavrikUserRecording NoiseMixer::getPitchShiftedSample(const TavrikUserRecording& x, double* h, unsigned short taps,
                                                      unsigned short L, unsigned short M) {
    const uint64_t n = x.numSamples;
    if (L == 0 || M == 0 || n == 0) return TavrikUserRecording();
    const uint64_t upLength = n * L;
    if (upLength > NOISE_MIXER_MAX_OUTPUT) return TavrikUserRecording();
    const uint64_t outLength = upLength / M;
    if (outLength == 0) return TavrikUserRecording();
    // Output positions from here on stay 0, so a one-sample input gives only zeros.
    const uint64_t filtered = (n - 1) * L;  // positions the filter fills
    const uint64_t numTaps = h == nullptr ? 0 : taps;

    yrk::vector<short> out(outLength, 0);
    for (uint64_t i = 0; i < outLength; ++i) {
        const uint64_t t = i * M;
        short f = 0;
        if (t < filtered) {
            // Only every L-th upsampled value is non-zero: visit the taps
            // that meet one, in ascending order.
            double acc = 0.0;
            // Starting at t % L keeps t - k a multiple of L. For L = 3 and t = 8, taps 2, 5 and 8
            // meet samples 2, 1 and 0.
            for (uint64_t k = t % L; k < numTaps && k <= t; k += L) {
                acc += h[k] * static_cast<double>(x.samples[(t - k) / L]);
            }
            f = lowBits16(saturateToInt32(floor(acc)));
        }
        // The product cannot overflow 32 bits: 32768 x 65535 is 2147450880, just below 2^31. Only
        // the final narrowing wraps.
        out[i] = lowBits16(static_cast<int32_t>(f) * static_cast<int32_t>(M));
    }
    return fromBuffer(out, outLength);
}

TavrikUserRecording NoiseMixer::MixNoise(const TavrikUserRecording& speech, const TavrikUserRecording& noise,
                                         float snr) {
    const uint64_t n = speech.numSamples;
    if (noise.numSamples < n || n == 0) return TavrikUserRecording();
    const double speechPower = powerOf(speech.samples, n);
    // Power is measured over the whole noise recording, though only its first n samples are mixed
    // in.
    const double noisePower = powerOf(noise.samples, noise.numSamples);
    // Speech at 60 dB, noise at 50 dB and snr 20 give 10^(-10/20), about 0.316. Silent speech with
    // audible noise gives gain 0, so the result stays silent.
    const double g = pow(10.0, ((speechPower - static_cast<double>(snr)) - noisePower) / 20.0);
    // Silent noise (or an infinite ratio) leaves no finite gain: no noise.
    if (!isfinite(g)) return speech.clone();

    yrk::vector<short> out(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = saturateToShort(g * static_cast<double>(noise.samples[i]) + static_cast<double>(speech.samples[i]));
    }
    return fromBuffer(out, n);
}
