// A version-5 model that really detects something, for engine tests and
// benchmarks. Its one keyword is a left-to-right chain of three self-looping
// states, one per tone of a synthesised "word" (three distinct tones of
// 200 ms each in a noise floor); a fourth physical state scores the filler
// (the noise). The Gaussians are trained from the library's own normalised
// features of the synthesised signals (front end and feature normaliser run
// exactly as the engine runs them), frames labelled by time; the thresholds
// are calibrated by running the keyword search on positive and negative
// signals. Optionally one user with a keyword-user pair: the user's states
// are trained on the word played with square waves, the impostor's on the
// word played with sines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

#include "engine/voice_wakeup_multikw.h"

namespace tsm_test {

// Layout of every detecting signal, in 10 ms hops of 160 samples.
constexpr int kDetectLeadHops = 120;   // noise before the word
constexpr int kDetectToneHops = 20;    // each of the three tones
constexpr int kDetectTailHops = 100;   // noise after the word
constexpr int kDetectTotalHops = kDetectLeadHops + 3 * kDetectToneHops + kDetectTailHops;
constexpr int kDetectWordEndHop = kDetectLeadHops + 3 * kDetectToneHops;

enum class ToneOrder { Forward, Reversed, None };
enum class Timbre { Sine, Square };

// Noise floor with the three tones (or none) in the given order and timbre.
std::vector<int16_t> detecting_signal(ToneOrder order, Timbre timbre, uint64_t seed);

// Normalised features (Q11) of a signal as the engine computes them: the
// front end with the engine's parameters, then the feature normaliser with
// the model's forgetting factor, in the given normaliser kind (0 MRA, 1 MVA).
// gate_hop: the hop at which the front end's onset gate opened (-1 never).
// Frame j covers hops gate_hop + j .. gate_hop + j + 2.
std::vector<std::array<int16_t, 39>> engine_features(const std::vector<int16_t>& pcm, int kind, uint32_t decay,
                                                     int* gate_hop);

struct DetectingModel {
  std::vector<uint8_t> file;   // version-5 model file
  uint16_t min_length = 0;     // minimum decision length of the keyword
  int16_t positive_confidence = 0;  // best confidence on the positive signal (Q15)
  int16_t negative_confidence = 0;  // best confidence over the negatives
  int16_t user_score = 0;           // pair score (Q6) on the square-wave word
  int16_t impostor_score = 0;       // pair score on the sine word
};

// with_user: one user and an active pair (user 0, keyword 0).
DetectingModel make_detecting_model(bool with_user);

// A larger synthetic model for benchmarks: `keywords` keywords of `states`
// chained states each and `gaussians` Gaussians per physical state (random,
// deterministic); it decodes and runs, it detects nothing in particular.
std::vector<uint8_t> make_large_model(int keywords, int states, int gaussians, uint64_t seed);

// Engine parameters over a model file (which must outlive them): the mode,
// unity gain, the end-point levels a wrapper passes, every keyword and pair
// active at one sensitivity percentage, and a levels array of K + A bytes
// for the report.
struct EngineParams {
  std::vector<uint8_t> active, thresholds, levels;
  _VoiceWakeupMultiKWParamType param{};
};
void make_engine_params(const std::vector<uint8_t>& file, uint8_t mode, uint8_t percentage, EngineParams& out);

}  // namespace tsm_test
