// Noise sets and the noise augmentation of enrollment recordings.
#include "api/noise_profiles.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "model/noise_mixer.h"
#include "params/param_keys.h"

namespace sml {

namespace {

// Names of store entries are formatted into this buffer and cut at
// kNameBufferSize - 2 characters.
constexpr size_t kNameBufferSize = 256;

// Formats a store name into out, cut at kNameBufferSize - 2 characters
// (cutting is intended, so it goes through vsnprintf).
__attribute__((format(printf, 2, 3))) void formatName(char (&out)[kNameBufferSize], const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(out, kNameBufferSize - 1, format, args);
    va_end(args);
}

struct BuiltinNoise {
    const short* samples;
    unsigned count;
};

struct BuiltinProfile {
    BuiltinNoise noise;
    const float* snrs;
    unsigned numSnrs;
};

constexpr BuiltinNoise kCar = {car_noise, TAVRIK_CAR_NOISE_SAMPLES};
constexpr BuiltinNoise kMusic = {music_noise, TAVRIK_MUSIC_NOISE_SAMPLES};
constexpr BuiltinNoise kParty = {party_noise, TAVRIK_PARTY_NOISE_SAMPLES};
constexpr BuiltinNoise kRadio = {radio_noise, TAVRIK_RADIO_NOISE_SAMPLES};

constexpr float kSnr12And24[] = {12.0f, 24.0f};
constexpr float kSnr3And12[] = {3.0f, 12.0f};
constexpr float kSnr5And12[] = {5.0f, 12.0f};
constexpr float kSnr0[] = {0.0f};
constexpr float kSnr3[] = {3.0f};

constexpr BuiltinProfile kPdkSet[] = {
    {kCar, kSnr12And24, 2}, {kMusic, kSnr12And24, 2}, {kParty, kSnr12And24, 2}, {kRadio, kSnr12And24, 2}};
constexpr BuiltinProfile kUdkSet[] = {{kParty, kSnr3And12, 2}};
constexpr BuiltinProfile kUdkKeywordSet[] = {{kParty, kSnr5And12, 2}};
constexpr BuiltinProfile kMatchingScoreSet[] = {{kCar, kSnr0, 1}, {kParty, kSnr3, 1}};

template <unsigned long N>
void appendBuiltin(const BuiltinProfile (&set)[N], yrk::vector<TavrikNoiseProfile>& profiles) {
    for (const BuiltinProfile& p : set) {
        yrk::vector<float> snrs;
        for (unsigned i = 0; i < p.numSnrs; ++i) snrs.push_back(p.snrs[i]);
        profiles.push_back(TavrikNoiseProfile(TavrikUserRecording(p.noise.samples, p.noise.count), snrs));
    }
}

// The ratio list of noise i of set S; {0, null} when missing.
ParamArray<float> storedSnrs(const char* setName, uint32_t i) {
    char key[kNameBufferSize];
    // i is below the set's name count, and a blob payload (32-bit size) holds
    // fewer than 2^25 names of 128 bytes, so i fits an int.
    formatName(key, param_keys::kNoiseSnrPerNoiseFormat, setName, static_cast<int>(i));
    return param_keys::readArrayByName<float>(key, nullptr, 0);
}

// The store entries of noise i of a set: its samples, stored under its name
// (a 128-byte store string, read within its bytes), and its ratio list;
// missing ones are {0, null}.
struct StoredNoise {
    ParamArray<int16_t> samples;
    ParamArray<float> snrs;
};

StoredNoise storedNoise(const char* setName, const ParamArray<yrk::string_t>& names, uint32_t i) {
    yrk::string_t noiseName;
    memcpy(&noiseName, &names.data[i], sizeof(noiseName));
    return StoredNoise{param_keys::readArrayByKey<int16_t>(param_keys::keyOfString(noiseName), nullptr, 0),
                       storedSnrs(setName, i)};
}

// Clean copies of each input for a purpose: a stored int32 scalar, else the
// default; held within 0..TAVRIK_NOISE_MIX_MAX_CLEAN_COPIES.
int64_t cleanCopies(tavrik_noise_mix_purpose purpose) {
    int32_t k = 0;
    switch (purpose) {
        case TAVRIK_NOISE_MIX_PDK_ENROLLMENT: k = param_keys::read(param_keys::noise_mix_clean_copies_pdk); break;
        case TAVRIK_NOISE_MIX_UDK_ENROLLMENT: k = param_keys::read(param_keys::noise_mix_clean_copies_udk); break;
        case TAVRIK_NOISE_MIX_UDK_KEYWORD: k = param_keys::read(param_keys::noise_mix_clean_copies_udk_keyword); break;
        default: k = 0; break;
    }
    if (k < 0) return 0;
    if (k > TAVRIK_NOISE_MIX_MAX_CLEAN_COPIES) return TAVRIK_NOISE_MIX_MAX_CLEAN_COPIES;
    return k;
}

}  // namespace

int createNoiseProfiles(const char* setName, yrk::vector<TavrikNoiseProfile>& profiles) {
    if (setName == nullptr) return 1;
    char name[kNameBufferSize];
    formatName(name, "%s", setName);
    char countsName[kNameBufferSize];
    formatName(countsName, param_keys::kNoiseNumSnrPerNoiseFormat, name);

    ParamArray<yrk::string_t> names = param_keys::readArrayByName<yrk::string_t>(name, nullptr, 0);
    if (names.data == nullptr) return 1;
    ParamArray<int32_t> counts = param_keys::readArrayByName<int32_t>(countsName, nullptr, 0);
    if (counts.data == nullptr || counts.count != names.count) return 1;
    if (names.count == 0) return 0;

    // Every noise is checked before any profile is built, so a bad set
    // appends nothing.
    for (uint32_t i = 0; i < names.count; ++i) {
        StoredNoise noise = storedNoise(name, names, i);
        if (noise.samples.data == nullptr || noise.samples.count == 0) return 1;
        int32_t numSnrs;
        memcpy(&numSnrs, &counts.data[i], sizeof(numSnrs));
        if (noise.snrs.data == nullptr || static_cast<int64_t>(noise.snrs.count) != static_cast<int64_t>(numSnrs)) {
            return 1;
        }
    }

    for (uint32_t i = 0; i < names.count; ++i) {
        StoredNoise noise = storedNoise(name, names, i);
        yrk::vector<float> snrs;
        for (uint32_t j = 0; j < noise.snrs.count; ++j) {
            float s;
            memcpy(&s, &noise.snrs.data[j], sizeof(s));
            snrs.push_back(s);
        }
        profiles.push_back(TavrikNoiseProfile(TavrikUserRecording(noise.samples.data, noise.samples.count), snrs));
    }
    return 0;
}

void loadDefaultPDKNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles) { appendBuiltin(kPdkSet, profiles); }

void loadDefaultUDKNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles) { appendBuiltin(kUdkSet, profiles); }

void loadDefaultUDKKeywordNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles) {
    appendBuiltin(kUdkKeywordSet, profiles);
}

void loadDefaultMachingScoreNoiseProfile(yrk::vector<TavrikNoiseProfile>& profiles) {
    appendBuiltin(kMatchingScoreSet, profiles);
}

float noiseSnrCompensation(const yrk::vector<float>& inputSnrs) {
    if (inputSnrs.count == 0) return 0.0f;
    float sum = 0.0f;
    for (unsigned long i = 0; i < inputSnrs.count; ++i) sum += inputSnrs[i];
    float mean = sum / static_cast<float>(inputSnrs.count);
    // A mean that is not a number fails the comparison and gives 0.
    float c = mean < 20.0f ? 20.0f - mean : 0.0f;
    if (c > 10.0f) c = 10.0f;
    return c;
}

int mixNoise(tavrik_noise_mix_purpose purpose, const yrk::vector<TavrikUserRecording>& inputs,
             yrk::vector<TavrikUserRecording>& outputs, yrk::vector<float> inputSnrs) {
    if (purpose < TAVRIK_NOISE_MIX_PDK_ENROLLMENT || purpose > TAVRIK_NOISE_MIX_MATCHING_SCORE) return 1;

    yrk::vector<TavrikNoiseProfile> profiles;
    switch (purpose) {
        case TAVRIK_NOISE_MIX_PDK_ENROLLMENT:
            if (createNoiseProfiles(param_keys::NOISE_FOR_PDK.name, profiles) != 0) {
                loadDefaultPDKNoiseProfile(profiles);
            }
            break;
        case TAVRIK_NOISE_MIX_UDK_ENROLLMENT:
            if (createNoiseProfiles(param_keys::NOISE_FOR_UDK.name, profiles) != 0) {
                loadDefaultUDKNoiseProfile(profiles);
            }
            break;
        case TAVRIK_NOISE_MIX_UDK_KEYWORD:
            if (createNoiseProfiles(param_keys::NOISE_FOR_UDK_KEYWORD.name, profiles) != 0) {
                loadDefaultUDKKeywordNoiseProfile(profiles);
            }
            break;
        default:
            loadDefaultMachingScoreNoiseProfile(profiles);
            break;
    }

    int64_t k = cleanCopies(purpose);
    float c = noiseSnrCompensation(inputSnrs);
    printf("SNR compensation: %f\n", static_cast<double>(c));

    for (unsigned long j = 0; j < inputs.count; ++j) {
        const TavrikUserRecording& input = inputs[j];
        for (int64_t copy = 0; copy < k; ++copy) outputs.push_back(input.clone());
        for (unsigned long p = 0; p < profiles.count; ++p) {
            const TavrikNoiseProfile& profile = profiles[p];
            for (int s = 0; s < profile.getNumSnrs(); ++s) {
                outputs.push_back(NoiseMixer::MixNoise(input, profile.getNoise(), profile.getSnr(s) + c));
            }
        }
    }
    return 0;
}

}  // namespace sml
