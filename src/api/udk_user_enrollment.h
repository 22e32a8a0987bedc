// User enrollment on a user-defined keyword: the speaker of the new word is
// enrolled on the keyword model just written for it, so that the result
// verifies the speaker as well as it detects the word.
//
// Per recording the speech segment (widened by
// udk_user_model_split_margin_frames) in which the keyword model is most
// confident is kept; the kept segments go through the adaptation core with
// the noise set for user-defined keywords; the pair's user thresholds are
// three anchors joined by straight lines; the matching score is computed on
// the whole recordings.
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "tavriksoundmodel2.h"

namespace sml {

// The three anchors of the user thresholds of a user-defined keyword fitted
// to the enrollment scores (only scores above 0 count; a second pass drops
// the scores at or above 2 mean - minimum): level 0, the middle level and
// the top level.
struct UdkUserScoreAnchors {
    float t0, t1, t2;
};
UdkUserScoreAnchors udkUserScoreAnchors(const yrk::vector<float>& scores);

// 0; 2 when the keyword, the user or their active pair is missing; the
// status of the threshold setter. Levels from udk_user_score_mid_index and
// udk_user_score_top_index, clamped so that 0 <= mid <= top < the model's
// user-threshold count.
int fillLinearUserScoreV5ForUserDefinedKeyword(TavrikSoundModel& model, char* keyword, char* user,
                                               yrk::vector<float>& scores);

// 0; 14 a recording without speech; 15 a recording none of whose segments
// exceeds the minimum segment SNR; a status of the core, the threshold fill
// or the setter. The enrolled model is left in userModel; keywordModel is
// not changed. epd may be null (batch defaults).
int createUserKeywordModelForUserDefinedKeyword(TavrikSoundModel& keywordModel, char* keyword, char* user,
                                                tavrik_epd_params* epd, yrk::vector<TavrikUserRecording>& recordings,
                                                TavrikSoundModel& userModel, short& matchingScore);

}  // namespace sml
