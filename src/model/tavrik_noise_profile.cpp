#include "model/tavrik_noise_profile.h"

TavrikNoiseProfile::TavrikNoiseProfile() {}

TavrikNoiseProfile::TavrikNoiseProfile(const TavrikUserRecording& noiseRecording, yrk::vector<float> ratios)
    : noise(noiseRecording), snrs(ratios) {}

TavrikNoiseProfile::TavrikNoiseProfile(const TavrikNoiseProfile& other) : noise(other.noise), snrs(other.snrs) {}

TavrikNoiseProfile& TavrikNoiseProfile::operator=(const TavrikNoiseProfile& other) {
    if (this == &other) return *this;
    noise = other.noise;
    // Vector assignment keeps the destination when the source is empty; a
    // profile must not keep ratios meant for the noise it just dropped.
    if (other.snrs.count == 0) {
        snrs.resize(0);
    } else {
        snrs = other.snrs;
    }
    return *this;
}

TavrikNoiseProfile::~TavrikNoiseProfile() {}

float TavrikNoiseProfile::getSnr(int i) const {
    if (i < 0 || static_cast<unsigned long>(i) >= snrs.count) return 0.0f;
    return snrs.data[i];
}
