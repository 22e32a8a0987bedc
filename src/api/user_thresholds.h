// User thresholds of an enrolled keyword-user pair and the matching score.
//
// sml::fillLinearUserScoreV5 fills the pair's 100 user thresholds as two
// straight ramps: from the keyword's mean user score up to a peak (mean +
// k x spread, from the keyword's threshold seed record), then down to the
// weakest score the user produced during enrollment (scores at or below
// -512.0, the engine's "no pair verified", are ignored; 1.0e20 stands for
// none). Entry 99 is always that weakest score.
//
// sml::getUserMatchingScore scores noise-mixed copies of the user's
// recordings (car noise at 0 dB, party noise at 3 dB) in user mode and
// reports the mean user confidence, logged as "MATCHING_SCORE: %d\n" under
// "JNILOG".
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"

namespace sml {

// Number of user sensitivity levels the ramps fill.
constexpr int kUserThresholdLevels = 100;
// Scores at or below this are no score.
constexpr float kNoUserScore = -512.0f;
// The weakest enrollment score when there is none.
constexpr float kNoUserScoreFloor = 1.0e20f;

// Entries from .. to-1 of table: entry from + j = (b - a) (j / (to - from)) + a
// in single precision, so the ramp starts at a and stops one step short of
// b. Nothing happens when to <= from; entries outside the table are not
// written.
void fillUserScores(yrk::vector<float>& table, int from, int to, float a, float b);

// 0, or 2 (nothing written) when the keyword, the user or their active pair
// is missing. The ramp indices come from user_score_peak_index (n1) and
// user_score_floor_index (n2), clamped so that 0 <= n1 <= n2 <= 100.
int fillLinearUserScoreV5(TavrikSoundModel& model, char* keyword, char* user, yrk::vector<float>& enrollmentScores);

// The matching score of the noisy copies' user confidences: their sum
// (32-bit) divided by their count, 0 without any.
short matchingScoreOf(const yrk::vector<short>& confidences);

// Always 0. A failed scoring counts as confidence 0; no copies give 0.
int getUserMatchingScore(TavrikSoundModel& model, char* keyword, char* user, yrk::vector<TavrikUserRecording>& recordings,
                         short& matchingScore);

}  // namespace sml
