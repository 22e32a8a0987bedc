// Checks an application runs on a user's recording before enrollment; both
// score with sml::runsUserKeywordDetection in keyword mode over 160-sample
// frames. The exported functions are declared in tavriksoundmodel2.h:
//
// verifyUserRecording: cuts the recording into speech segments (each widened
// by 80 frames), prints each segment's SNR, scores every segment whose SNR is
// at least the minimum segment SNR and keeps the best. The keyword must start
// at least verify_user_recording_edge_margin_frames after the best segment's
// start and end at least as many frames before its end. A big-model container
// is scored with the first keyword of its keyword model (the caller's keyword
// is not used); a version-5 model with the caller's keyword. Status: 0 with
// the confidence stored; 2 null or empty arguments, or a container without a
// keyword model entry; 14 no speech segment; 15 no segment reaches the
// minimum SNR; 26 keyword too close to the segment's start or end; the kind,
// load or scoring status otherwise.
//
// findKeywordEndPosition: scores the whole recording against a version-5
// model and stores the sample index at which the keyword ends (end frame x
// 160). Status: 0; 2 null or empty arguments; 3 confidence below
// voice_wakeup_confidence_threshold; the load or scoring status otherwise.
#pragma once

#include "tavriksoundmodel2.h"
