// Real-speech test data: the committed fixtures of tests/data/speech (words
// spoken by espeak-ng, made by tools/make_speech_fixtures.sh) and a version-5
// keyword model for the word "computer" built from them.
//
// The model is a left-to-right chain of 12 self-looping keyword states, one
// Gaussian each, trained from the floating-point engine's own normalised
// features (float front end and normaliser, mean-and-range kind, as the
// engine computes them) of the two training fixtures: the word's frames are
// split into states in time order, then realigned to the states a few times.
// The filler state has two Gaussians, one of the noise around the words and
// a broad one of the words' frames. Optionally one user with an active pair:
// the user's state is trained on the word of the first training voice, the
// impostor's on the second.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "support/speech_fixture.h"

namespace tsm_test {

// Every fixture has 4800 samples (300 ms) of low-level noise before and
// after its word.
constexpr size_t kSpeechPadSamples = 4800;

// The fixtures: the keyword spoken by two voices used for training, the
// keyword by a held-out voice, and two other words.
extern const char* const kSpeechKeywordTraining[2];  // "computer_us", "computer_f"
extern const char* const kSpeechKeywordHeldOut;     // "computer_gb"
extern const char* const kSpeechOtherWords[2];       // "banana_us", "window_f"


struct SpeechModelOptions {
  // Every one of the 100 keyword thresholds (Q15); -32768 detects anything
  // as soon as the keyword is long enough.
  int16_t keyword_threshold = -32768;
  // Confidence scale (keyword_gmap_scale, Q31).
  int32_t scale = 21474836;  // 0.01
  bool with_user = false;
  // Every one of the 100 user thresholds (Q6).
  int16_t user_threshold = -32768;
};

constexpr const char* kSpeechKeywordName = "computer";
constexpr const char* kSpeechUserName = "alice";

// The version-5 model file.
std::vector<uint8_t> make_speech_keyword_model(const SpeechModelOptions& options);

}  // namespace tsm_test
