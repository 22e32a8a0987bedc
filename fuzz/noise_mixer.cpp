// Fuzz target of the noise mixer: noise mixing, tempo, pitch, level shift,
// convolution and the best-shift search with random lengths, rates, ratios
// and factors.
//
// Input: byte 0 operation (mod 6: 0 mix, 1 tempo, 2 pitch, 3 level shift,
// 4 convolution with the built-in response, 5 best shift); bytes 1-4 a
// little-endian float (the mix ratio in dB, or the tempo rate); bytes 5-6 a
// little-endian count (mix: speech samples, the rest is noise; convolution:
// taps; best shift: compared samples); byte 7 the pitch up factor, byte 8 the
// down factor, byte 9 the FIR length; then 16-bit little-endian PCM.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "model/noise_mixer.h"

namespace {

constexpr size_t kHeader = 10;

void expectOwnBuffer(const TavrikUserRecording& r, double maxSamples) {
    if ((r.samples == nullptr) != (r.numSamples == 0)) __builtin_trap();
    if (static_cast<double>(r.numSamples) > maxSamples) __builtin_trap();
    if (r.numSamples > 0 && r.getRefCount() != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const int op = data[0] % 6;
    float value;
    memcpy(&value, data + 1, sizeof(value));
    const unsigned count = static_cast<unsigned>(data[5] | (data[6] << 8));
    const unsigned short up = data[7], down = data[8], taps = data[9];
    const size_t n = (size - kHeader) / 2;
    std::vector<short> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        uint16_t u = static_cast<uint16_t>(data[kHeader + 2 * i] | (data[kHeader + 2 * i + 1] << 8));
        memcpy(&pcm[i], &u, sizeof(u));
    }
    TavrikUserRecording all(pcm.data(), static_cast<unsigned>(n));

    switch (op) {
        case 0: {
            const unsigned speechCount = count < n ? count : static_cast<unsigned>(n);
            TavrikUserRecording speech(pcm.data(), speechCount);
            TavrikUserRecording noise(pcm.data() + speechCount, static_cast<unsigned>(n - speechCount));
            TavrikUserRecording mixed = NoiseMixer::MixNoise(speech, noise, value);
            expectOwnBuffer(mixed, static_cast<double>(speechCount));
            if (mixed.numSamples != 0 && mixed.numSamples != speechCount) __builtin_trap();
            break;
        }
        case 1: {
            // Rates that stretch far beyond the input only cost time; the
            // refused band beyond the length cap is still reached.
            float rate = value;
            if (rate > 0.0f && isfinite(rate)) {
                float length = static_cast<float>(n) / rate;
                if (length > 20.0f * static_cast<float>(n) + 1000.0f &&
                    length <= static_cast<float>(NOISE_MIXER_MAX_OUTPUT)) {
                    rate = 0.05f;
                }
            }
            TavrikUserRecording out = NoiseMixer::getTempoShiftedSample(all, rate);
            expectOwnBuffer(out, rate > 0.0f ? static_cast<double>(static_cast<float>(n) / rate) : 0.0);
            break;
        }
        case 2: {
            std::vector<double> h(taps);
            for (size_t k = 0; k < h.size(); ++k) h[k] = sin(0.3 * static_cast<double>(k + 1)) / (k + 1);
            TavrikUserRecording out = NoiseMixer::getPitchShiftedSample(all, h.data(), taps, up, down);
            expectOwnBuffer(out, down == 0 ? 0.0 : static_cast<double>(n) * up / down);
            break;
        }
        case 3:
            expectOwnBuffer(NoiseMixer::getLevelShiftedSample(all), static_cast<double>(n));
            break;
        case 4: {
            const unsigned length = count % (NOISE_MIXER_REVERB_TAPS + 1);
            expectOwnBuffer(NoiseMixer::conv(all, reverb_impulse_response, length), static_cast<double>(n));
            expectOwnBuffer(NoiseMixer::getReverbSample(all), static_cast<double>(n));
            break;
        }
        default: {
            // a holds m + 159 samples for the m compared with b.
            if (n < 160) break;
            const size_t m = count % (n - 159 + 1);
            const size_t bStart = n - m;
            std::vector<short> b(pcm.begin() + static_cast<long>(bStart), pcm.end());
            int shift = NoiseMixer::GetBestIdx(pcm.data(), b.data(), static_cast<int>(m));
            if (shift < 0 || shift > 159) __builtin_trap();
            break;
        }
    }
    return 0;
}
