// Keyword thresholds of a user-defined keyword: the 100 sensitivity levels
// are filled from three anchors (levels 0, 69 and 99) by linear
// interpolation. The fit takes the anchors from the keyword scores of the
// enrollment recordings; the tuning lowers them when one more recording of
// the speaker scores below the fitted range.
//
// Constants: a, b and c of the creator (parameter store, defaults 0.02, 2.0
// and 9.0) give k = a + (1 - a) / c and ab = a b; f = 0.0625 is the tuning's
// forgetting factor.
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"

namespace udk {

constexpr unsigned kThresholdLowLevel = 0;
constexpr unsigned kThresholdMidLevel = 69;
constexpr unsigned kThresholdHighLevel = 99;
// Score that a recording whose scoring run failed contributes to the fit; no
// fit uses it (only positive scores count).
constexpr float kFailedScore = -1.0e10f;

struct ThresholdConstants {
    float a, b, c, f;
    float k() const { return a + (1.0f - a) / c; }
    float ab() const { return a * b; }
};

// A table of L levels: zeros, then t0, t1, t2 at i0, i1, i2 with linear
// interpolation between them. false (table unchanged) unless i0 <= i1 <= i2 < L.
bool fillThresholdTable(unsigned L, float t0, float t1, float t2, unsigned i0, unsigned i1, unsigned i2,
                        yrk::vector<float>& out);

// The three anchors fitted to the scores: 0, or 18 when no score is usable
// (no scores, none positive, or none positive below the cutoff).
int fitThresholdAnchors(const yrk::vector<float>& scores, const ThresholdConstants& c, float* low, float* mid,
                        float* high);

// Fills keyword k's table from the anchors and stores it (the setter's
// result is not used): 0, or 2 when the levels are out of order or outside
// the model's table.
int writeThresholds(TavrikSoundModel& model, int k, float t0, float t1, float t2, unsigned i0, unsigned i1,
                    unsigned i2);

// Fit and store keyword 0's thresholds: 0 or 18.
int writeThresholds(TavrikSoundModel& model, const yrk::vector<float>& scores, const ThresholdConstants& c);

// Tuning for one more recording of the keyword: 0 (also when nothing
// changed), 3 no keyword name or not in the model, 2 the keyword is not
// user-defined or its table has fewer than 100 levels, or the status of a
// failed scoring run (the model is then unchanged). Prints "%f %f %f\n"
// (low, mid, high) when it lowers the table.
int tuneThresholds(TavrikSoundModel& model, const char* keyword, const TavrikUserRecording& recording,
                   const ThresholdConstants& c);

}  // namespace udk
