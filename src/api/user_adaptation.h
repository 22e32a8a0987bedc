// The adaptation and acceptance core of user enrollment, and the size query
// that registers a user and a keyword-user pair without adapting.
//
// sml::createUserKeywordModel copies the keyword model, registers the user
// and the pair in the copy (an already active pair is enrolled again),
// mixes noise into copies of the user's speech segments, adapts the pair's
// user Gaussian means towards the noisy copies (relevance MAP, weight 1.0)
// and pushes its impostor means away from them (gradient step, weight
// -0.001), rescores the segments in user-verification mode and accepts the
// enrollment unless too many scores fall below -500.0.
#pragma once

#include "api/noise_profiles.h"
#include "containers/yrk_vector.h"
#include "model/gmm_adapt.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"

namespace sml {

// Rescored recordings whose user score is below this count as failed.
constexpr float kFailedUserScore = -500.0f;

// Status: 0 accepted; 2 keyword or user null, no segments, or no decoded
// model; 3 keyword not in the model; 20 user-defined keyword; 6 model not
// version 5; the mapped registration result (23 for an ensemble model); 23
// when the pair's Gaussians cannot be read or have more dimensions than the
// front end's 39 features; 1 purpose neither 0 nor 1, or a rescoring call
// that fails; 22 too many rescored recordings below -500.0. One confidence
// and one score per rescored recording are appended (segments, then for
// purpose 1 the noisy copies). The input model is never changed.
int createUserKeywordModel(TavrikSoundModel& input, char* keyword, char* user,
                           yrk::vector<TavrikUserRecording>& segments, TavrikSoundModel& output,
                           yrk::vector<short>& confidences, yrk::vector<float>& scores,
                           tavrik_noise_mix_purpose purpose, yrk::vector<float> segmentSnrs);

// Registers the user (when new) and the pair in `model` and stores the
// serialised size the enrolled model will have (12 + body). 3 keyword null
// or not found; 2 user-defined keyword; the mapped registration result.
int getUserKeywordModelSize(TavrikSoundModel& model, char* keyword, char* user, unsigned int& size);

// Feeds every full 160-sample frame of the recording through a fresh
// fixed-point front end (mean-and-variance normalised, Q11) into both
// adapters, user first; with flush, also the vectors still buffered at the
// end. A trailing part of fewer than 160 samples is not fed.
void runAdaptation(GmmAdapt& user, GmmAdapt& impostor, TavrikUserRecording& recording, bool flush);

}  // namespace sml
