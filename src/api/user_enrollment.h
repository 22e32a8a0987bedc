// User enrollment on a predefined keyword: the exported pair
// getUserKeywordModelSize / createUserKeywordModel (declared in
// tavriksoundmodel2.h) and the steps behind them.
//
// Every recording is cut into speech segments (each widened by 80 frames);
// among the segments whose SNR exceeds the minimum segment SNR, the one in
// which the floating-point engine scores the keyword best is kept, and for
// a keyword model taken out of a big-model container it is trimmed to the
// keyword plus a margin. The kept segments go through the adaptation core,
// the pair's user thresholds are fitted from the rescored segments, and the
// matching score is computed on noise-mixed copies of the whole recordings.
//
// createUserKeywordModel writes nothing into the caller's buffer unless the
// whole enrollment succeeds, and refuses with 21 a buffer smaller than the
// model it would write. Big-model containers take the road of
// api/big_model_enrollment.h.
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "tavriksoundmodel2.h"

namespace sml {

// Frames by which every speech segment is widened on both sides.
constexpr int kEnrollmentSegmentMarginFrames = 80;

// Whether a keyword model from a container trims its segments: on unless
// user_keyword_trim_to_keyword is stored as the uint32 0.
bool userKeywordTrimEnabled();
// user_keyword_trim_margin_frames; a negative margin counts as 0.
int userKeywordTrimMarginFrames();

// The samples kept when a segment of numSamples samples is trimmed around a
// keyword ending at frame endFrame and lasting keywordLength frames, with
// margin frames on both sides: from 160 max(0, end - length - margin) to
// 160 (end + margin), inclusive, the stop kept at the segment's last
// sample. False when nothing sensible is left (the segment is then kept
// whole).
bool keywordTrimRange(int endFrame, int keywordLength, int marginFrames, unsigned numSamples, unsigned* start,
                      unsigned* stop);

// Appends to chosen, for each recording in order, its best-scoring speech
// segment (trimmed when trimToKeyword). Status: 0; 14 a recording without
// speech segments; 15 none of a recording's segments exceeds the minimum
// SNR; 3 the keyword is detected in none of them; the scoring status when
// the engine cannot be run. An unknown keyword is not an error here (the
// core reports it).
int chooseEnrollmentSegments(const TavrikSoundModel& working, char* keyword, tavrik_epd_params* params,
                             const yrk::vector<TavrikUserRecording>& recordings, bool trimToKeyword,
                             yrk::vector<TavrikUserRecording>& chosen);

// Everything both roads share after the working model is loaded: segment
// choice, the adaptation core (purpose 0), the user thresholds and the
// matching score. The enrolled model is left in enrolled and the chosen
// segments in chosen.
int enrollUserOnKeywordModel(TavrikSoundModel& working, char* keyword, char* user, tavrik_epd_params* params,
                             yrk::vector<TavrikUserRecording>& recordings, bool trimToKeyword,
                             TavrikSoundModel& enrolled, yrk::vector<TavrikUserRecording>& chosen,
                             short& matchingScore);

}  // namespace sml
