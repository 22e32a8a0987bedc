// Recording checks before a user-defined keyword is created. Both exported
// functions (declared in tavriksoundmodel2.h) cut recordings into speech
// segments with the batch end-point detector (no margin) and decode segments
// with the language model (plain, or the first part of a merged container)
// through UserDefinedKeywordCreator; a phone counts as three decoded states.
//
// checkUserRecording: one recording. Its segments must include one strictly
// inside (recording_min_speech_samples, recording_max_speech_samples), or
// else none above the maximum (17) and none below the minimum (16); the
// longest segment must reach the minimum segment SNR (15) and decode to more
// than 3 x udk_min_phone_count and at most 3 x the phone maximum states (16,
// 17). The phone maximum is maxPhones, or udk_max_phone_count when it is 0;
// a maximum below the minimum or above 21845 gives 2.
//
// checkRecordingsQuality: the last recording is checked for length, SNR and
// at least 10 decoded states; then the longest segments of all recordings
// (the last first) must pass the recording-consistency check (18). A
// recording without a speech segment gives 14.
#pragma once

#include "tavriksoundmodel2.h"
