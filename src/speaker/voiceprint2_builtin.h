// Built-in data of the speaker verifier: the background model and impostor
// set blobs (trained on synthetic espeak-ng speech by
// tools/gen_speaker_builtin.py), and the noise recording and reverberation
// impulse response that enrollment mixes into its augmented copies (babble
// and an image-method room, by tools/gen_builtin_audio.py).
#pragma once

#include <stdint.h>

#define VOP2_BUILTIN_UBM_SIZE 126000u
#define VOP2_BUILTIN_IMPOSTER_SIZE 120040u
#define VOP2_BUILTIN_NOISE_SAMPLES 106976u
#define VOP2_BUILTIN_IR_TAPS 8000u

#ifdef __cplusplus
extern "C" {
#endif

extern const uint32_t Voiceprint2_builtin_ubm_words[VOP2_BUILTIN_UBM_SIZE / 4];
extern const uint32_t Voiceprint2_builtin_imposter_words[VOP2_BUILTIN_IMPOSTER_SIZE / 4];
extern const int16_t Voiceprint2_builtin_noise[VOP2_BUILTIN_NOISE_SAMPLES];
extern const float Voiceprint2_builtin_impulse_response[VOP2_BUILTIN_IR_TAPS];

// The blobs as bytes.
static inline const uint8_t* Voiceprint2_builtin_ubm(void) {
    return (const uint8_t*)Voiceprint2_builtin_ubm_words;
}
static inline const uint8_t* Voiceprint2_builtin_imposter(void) {
    return (const uint8_t*)Voiceprint2_builtin_imposter_words;
}

#ifdef __cplusplus
}
#endif
