// TavrikNoiseProfile: one noise recording with the signal-to-noise ratios
// (dB, in mixing order) at which it is mixed into enrollment speech. Copies
// share the noise samples through the recording's reference count.
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_user_recording.h"

class TavrikNoiseProfile {
public:
    TavrikNoiseProfile();
    TavrikNoiseProfile(const TavrikUserRecording& noise, yrk::vector<float> snrs);
    TavrikNoiseProfile(const TavrikNoiseProfile& other);
    // Shares the other's noise and takes its ratio list, an empty one
    // included.
    TavrikNoiseProfile& operator=(const TavrikNoiseProfile& other);
    ~TavrikNoiseProfile();

    const TavrikUserRecording& getNoise() const { return noise; }
    int getNumSnrs() const { return static_cast<int>(snrs.count); }
    // Ratio i in dB; 0 for an index outside 0..getNumSnrs()-1.
    float getSnr(int i) const;

    // All-zero bytes are the empty profile (as vectors of profiles rely on).
    TavrikUserRecording noise;
    yrk::vector<float> snrs;
};
