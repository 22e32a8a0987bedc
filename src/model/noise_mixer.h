// NoiseMixer: stateless audio operations on 16-bit, 16 kHz recordings:
// signal power, noise addition at a target signal-to-noise ratio, sparse
// convolution with a room impulse response, peak-level shifting, tempo change
// (overlap-add with best-match alignment) and pitch change (interpolation and
// decimation). Every operation returns a new recording with its own buffer
// and leaves its inputs alone; inputs an operation cannot use give an empty
// recording.
#pragma once

#include "model/tavrik_user_recording.h"

#define NOISE_MIXER_REVERB_TAPS 4000

extern "C" {
// Built-in room impulse response, 0.25 s at 16 kHz: direct path 0.5 at tap
// 140 after a low-level pre-ring, then a decaying tail. Synthetic data.
extern const float reverb_impulse_response[NOISE_MIXER_REVERB_TAPS];
}

class NoiseMixer {
public:
    NoiseMixer();
    ~NoiseMixer();

    // 10 log10(mean of squared samples) in double; n <= 0 gives a non-finite
    // value.
    static double GetPowerSignal(const short* x, int n);
    static double GetPowerSignal(const TavrikUserRecording& recording);

    // The shift s in 0..159 whose sum over j < n of (a[s + j] - b[j])^2 is
    // smallest (the first on ties; 0 when none is below 2^31). a must hold
    // n + 159 samples.
    static int GetBestIdx(const short* a, short* b, int n);

    // Sparse convolution with taps 0, 16, 32, ... of h (those below L),
    // saturated to 16 bits. A null h counts as no taps.
    static TavrikUserRecording conv(const TavrikUserRecording& x, const float* h, unsigned int L);
    // Level-shifted convolution with the built-in impulse response.
    static TavrikUserRecording getReverbSample(const TavrikUserRecording& x);
    // Moves the peak level by +10, +5, -5 or -10 dB chosen from the peak
    // level; a silent recording comes back unchanged.
    static TavrikUserRecording getLevelShiftedSample(const TavrikUserRecording& x);
    // x played rate times faster at the same pitch, at most n / rate
    // samples. A rate that is not a positive finite number, or one so small
    // that the output would exceed NOISE_MIXER_MAX_OUTPUT samples, gives an
    // empty result, as does an input under 800 samples.
    static TavrikUserRecording getTempoShiftedSample(const TavrikUserRecording& x, float rate);
    // x upsampled by L, filtered by the taps coefficients of h, decimated by
    // M; wraps to 16 bits. An upsampled length above NOISE_MIXER_MAX_OUTPUT
    // gives an empty result.
    static TavrikUserRecording getPitchShiftedSample(const TavrikUserRecording& x, double* h, unsigned short taps,
                                                     unsigned short L, unsigned short M);
    // speech + noise scaled to a speech-to-noise power ratio of snr dB,
    // saturated to 16 bits. Noise shorter than the speech gives an empty
    // result; silent noise, or a ratio that makes the gain non-finite, gives
    // an unmixed copy of the speech.
    static TavrikUserRecording MixNoise(const TavrikUserRecording& speech, const TavrikUserRecording& noise,
                                        float snr);
};

// Largest intermediate or output length (in samples) of the tempo and pitch
// changes: 2^26, about 70 minutes at 16 kHz.
#define NOISE_MIXER_MAX_OUTPUT (1ul << 26)
