// User-defined keywords of the public interface: the two size functions,
// the create function and the threshold tuner (declared in
// tavriksoundmodel2.h), and the steps they share.
//
// The result of creation is a big-model container: the new keyword model
// with its speaker enrolled (id 1), a network user model (id 8) when the
// language model came in a merged container with an acoustic model and a
// threshold network, and a speaker-verification user model (id 4).
//
// Sizes and capacities are summed in 64 bits; every producer compares the
// caller's capacity with what it will write before it writes anything (21).
#pragma once

#include <stdint.h>

#include "model/tavrik_sound_model.h"
#include "tavriksoundmodel2.h"
#include "udk/user_defined_keyword_creator.h"

namespace sml {

// Creator set-up of the user-defined keyword functions and recording checks.
constexpr float kUdkCreatorScale = -5.0f;
constexpr float kUdkCreatorOffset = 1.0f;
constexpr float kUdkCreatorRelevance = 12.0f;
// Shortest speech segment (samples) a keyword is created from.
constexpr unsigned kUdkMinKeywordSegmentSamples = 5441;
// Largest phone count whose state count (3 per phone) fits 16 bits.
constexpr uint32_t kUdkMaxPhones = 21845;

// The caller's language-model record resolved (plain or merged container)
// and loaded into the creator: 0, or 2 for an unknown magic or a model the
// creator refuses. The acoustic and threshold parts point into the caller's
// blob (empty for a plain language model); either pointer may be null.
tavrik_status_type loadUdkCreator(tavrik_language_model_type* lm, UserDefinedKeywordCreator& creator,
                                  tavrik_acoustic_model_type* acoustic, tavrik_threshold_model_type* threshold);

// Size of the container of a stripped keyword model: 12 + its body, the
// speaker model over the built-in background model, the acoustic model and
// the container header (ids 1, 4, and 8 with an acoustic model). 0; 2 when
// it does not fit 32 bits; the speaker model's status.
tavrik_status_type userDefinedKeywordContainerSize(const TavrikSoundModel& stripped, uint32_t acousticSize,
                                                   uint32_t* size);

}  // namespace sml
