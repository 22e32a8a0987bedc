// Noise sets of enrollment and the noise augmentation of recordings: a set
// of noises with their signal-to-noise ratios is read from the parameter
// store (or taken from the built-in sets), and every recording is followed
// by optional clean copies and one noisy copy per noise and ratio.
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_noise_profile.h"
#include "model/tavrik_user_recording.h"

namespace sml {

// What the noise-mixed recordings are for; it picks the noise set and the
// number of clean copies.
enum tavrik_noise_mix_purpose : int {
    TAVRIK_NOISE_MIX_PDK_ENROLLMENT = 0,  // "NOISE_FOR_PDK", 0 clean copies by default
    TAVRIK_NOISE_MIX_UDK_ENROLLMENT = 1,  // "NOISE_FOR_UDK", 1 clean copy by default
    TAVRIK_NOISE_MIX_UDK_KEYWORD = 2,     // "NOISE_FOR_UDK_KEYWORD", 0 by default
    TAVRIK_NOISE_MIX_MATCHING_SCORE = 3,  // built-in set only, never clean copies
};

// Lengths of the built-in noises (16 kHz).
#define TAVRIK_CAR_NOISE_SAMPLES 80000
#define TAVRIK_MUSIC_NOISE_SAMPLES 80000
#define TAVRIK_PARTY_NOISE_SAMPLES 106976
#define TAVRIK_RADIO_NOISE_SAMPLES 80000

// Built-in background noises: synthetic, fixed seed.
extern const short car_noise[TAVRIK_CAR_NOISE_SAMPLES];
extern const short music_noise[TAVRIK_MUSIC_NOISE_SAMPLES];
extern const short party_noise[TAVRIK_PARTY_NOISE_SAMPLES];
extern const short radio_noise[TAVRIK_RADIO_NOISE_SAMPLES];

// Most clean copies of each input a stored count can ask for; a negative
// count means none.
#define TAVRIK_NOISE_MIX_MAX_CLEAN_COPIES 64

// Appends the profiles of the set named setName in the parameter store: 0,
// or 1 (nothing appended) for a null name or a set whose names, ratio
// counts, samples or ratio lists are missing, of another type, empty or of
// the wrong length. Every profile holds its own copy of the samples.
int createNoiseProfiles(const char* setName, yrk::vector<TavrikNoiseProfile>& profiles);

// Built-in sets; each appends its profiles, every one with its own copy of
// the noise samples.
void loadDefaultPDKNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles);
void loadDefaultUDKNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles);
void loadDefaultUDKKeywordNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles);
void loadDefaultMachingScoreNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles);

// The SNR compensation added to every ratio: 20 - mean(inputSnrs) dB,
// within 0..10; 0 for no ratios or a mean that is not a number.
float noiseSnrCompensation(const yrk::vector<float>& inputSnrs);

// Appends to outputs, for each input in order, its clean copies and then
// its mixes with each profile's noise at each of the profile's ratios plus
// the SNR compensation (printed to standard output). inputSnrs are the
// inputs' ratios in dB as the end-point detector measured them (may be
// empty). 0, or 1 (nothing appended) for a purpose above 3.
int mixNoise(tavrik_noise_mix_purpose purpose, const yrk::vector<TavrikUserRecording>& inputs,
             yrk::vector<TavrikUserRecording>& outputs, yrk::vector<float> inputSnrs);

}  // namespace sml
