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

#include <array>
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
// More renderings of the first training voice (en-us at other speeds and
// pitches) for user enrollment: three to enrol from and one held out.
extern const char* const kSpeechEnrollmentVoice[3];  // "computer_us_slow", "_fast", "_low"
extern const char* const kSpeechEnrollmentHeldOut;   // "computer_us_high"


struct SpeechModelOptions {
  // Every one of the 100 keyword thresholds (Q15); -32768 detects anything
  // as soon as the keyword is long enough.
  int16_t keyword_threshold = -32768;
  // Confidence scale (keyword_gmap_scale, Q31).
  int32_t scale = 21474836;  // 0.01
  bool with_user = false;
  // Every one of the 100 user thresholds (Q6).
  int16_t user_threshold = -32768;
  // Without a user: a background (UBM) user state for the keyword, so that
  // users can be enrolled. It has a noise Gaussian and kSpeechUbmGaussians
  // speech Gaussians (k-means over the word frames of the five original
  // fixtures) on mean-and-variance features, which users are then verified
  // on. Ignored with with_user.
  bool with_background = false;
  // The keyword's user-threshold seed record (field 621, Q20).
  std::array<int32_t, 8> user_threshold_seeds{};
};

constexpr int kSpeechUbmGaussians = 4;

constexpr const char* kSpeechKeywordName = "computer";
constexpr const char* kSpeechUserName = "alice";

// The version-5 model file.
std::vector<uint8_t> make_speech_keyword_model(const SpeechModelOptions& options);

}  // namespace tsm_test
