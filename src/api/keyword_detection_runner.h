// sml::runsUserKeywordDetection: scores one recording against one keyword of
// a version-5 sound model (keyword mode) or one keyword-user pair (user
// mode) with the floating-point keyword engine. Each call serialises the
// model, converts it to the floating-point form (version 501), runs the
// engine once over the recording's 160-sample frames (a trailing part of
// fewer than 160 samples is not fed), flushes it and releases everything.
//
// Results: confidence (a level 0..99 of the engine report), score (the best
// keyword score in keyword mode, -1.0 when nothing was detected; the best
// user score in user mode, -512.0 when no pair was verified), end frame (the
// 160-sample frame at which the keyword ends) and keyword length (frames).
// Confidence and score are written only on status 0; end frame and length
// once the engine is set up.
//
// Status: 0; 2 keyword name, confidence or score missing, or a mode other
// than 0 and 1 (checked after the keyword); 3 keyword not in the model; 4 user
// mode with the user missing or not in the model; 7 user mode with the pair
// not active; 1 the model cannot be serialised or converted, or the engine
// cannot be set up. The blob form returns the load status of the model.
#pragma once

#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "tavriksoundmodel2.h"

namespace sml {

enum tavrik_running_mode_type : int {
    TAVRIK_KEYWORD_DETECTION_MODE = 0,
    TAVRIK_USER_VERIFICATION_MODE = 1,
};

// The full form. A null endFrame or keywordLength is not written.
int runsUserKeywordDetection(tavrik_running_mode_type mode, const TavrikSoundModel& model,
                             const TavrikUserRecording& recording, char* keyword, char* user, short* confidence,
                             float* score, int* endFrame, short* keywordLength, unsigned char keywordEndMask);
int runsUserKeywordDetection(tavrik_running_mode_type mode, const TavrikSoundModel& model,
                             const TavrikUserRecording& recording, char* keyword, char* user, short* confidence,
                             float* score, int* endFrame);
int runsUserKeywordDetection(tavrik_running_mode_type mode, const TavrikSoundModel& model,
                             const TavrikUserRecording& recording, char* keyword, char* user, short* confidence);
// Loads the blob into a fresh model and copies the samples, then scores as
// the form above. 2 for a null record, a null blob or a zero size.
int runsUserKeywordDetection(tavrik_running_mode_type mode, tavrik_model_type* model,
                             tavrik_user_recording* recording, char* keyword, char* user, short* confidence);

}  // namespace sml
