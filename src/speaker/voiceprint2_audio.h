// The speaker verifier's recording (16-bit PCM whose copies share one
// buffer through a reference count) and its stateless augmentation
// operations: noise mixing at a signal-to-noise ratio, sparse convolution
// with an optional level step, and the tempo, pitch and level changes.
// Every operation returns a new recording with its own buffer; an input an
// operation cannot use gives an empty recording.
#pragma once

#include <stdint.h>

extern "C" {
typedef struct {
    int16_t* data;
    uint32_t numSamples;
} voiceprint2_user_recording;
}

class Voiceprint2UserRecording {
public:
    Voiceprint2UserRecording();
    // Deep copies; no data or a count of 0 gives an empty recording.
    explicit Voiceprint2UserRecording(voiceprint2_user_recording* recording);
    Voiceprint2UserRecording(const short* samples, unsigned count);
    Voiceprint2UserRecording(const Voiceprint2UserRecording& other);  // shares the buffer
    Voiceprint2UserRecording& operator=(const Voiceprint2UserRecording& other);
    ~Voiceprint2UserRecording();

    Voiceprint2UserRecording clone() const;
    // Keeps samples start..end inclusive in a private buffer: 0, or -1 (and
    // nothing changes) unless start < end < numSamples.
    int select(unsigned start, unsigned end);

    const short* getSamples() const { return samples; }
    unsigned getNumSamples() const { return numSamples; }
    unsigned long getRefCount() const { return refCount == nullptr ? 0 : *refCount; }

    short* samples;
    unsigned long* refCount;
    unsigned numSamples;

private:
    void assignCopy(const short* source, unsigned count);
    void release();
};

// Largest intermediate or output length of the tempo and pitch changes.
#define VOP2_MIXER_MAX_OUTPUT (1ul << 26)

class Voiceprint2NoiseMixer {
public:
    // speech + g * noise with g setting the speech-to-noise power ratio to
    // snr dB, saturated. Empty speech or a noise shorter than the speech
    // gives an empty result; a gain that is not finite (silent noise) gives
    // an unmixed copy of the speech.
    static Voiceprint2UserRecording MixNoise(const Voiceprint2UserRecording& speech,
                                             const Voiceprint2UserRecording& noise, float snr);
    // The shift 0..159 of a with the smallest sum over i < n of
    // (a[shift + i] - b[i])^2, the first on ties; 0 when n < 1. a must hold
    // n + 159 samples.
    static int GetBestIdx(const short* a, short* b, int n);
    static Voiceprint2UserRecording getTempoShiftedSample(const Voiceprint2UserRecording& x, float rate);
    static Voiceprint2UserRecording getPitchShiftedSample(const Voiceprint2UserRecording& x, double* h,
                                                          unsigned short taps, unsigned short L, unsigned short M);
    static Voiceprint2UserRecording getLevelShiftedSample(const Voiceprint2UserRecording& x);
    // Convolution with taps 0, 16, 32, ... of h (those below taps); with
    // levelStep non-zero a result quieter than -25 dBFS is raised by 10 dB.
    static Voiceprint2UserRecording voiceprint2_conv(const Voiceprint2UserRecording& x, const float* h,
                                                     unsigned taps, unsigned levelStep);
};
