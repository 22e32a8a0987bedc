// fVoiceWakeupFeatureExtraction: the floating-point twin of
// VoiceWakeupFeatureExtraction, over the float front end (which has no onset
// gate) and the float feature normaliser. Modes, results and vector counts
// are those of the fixed wrapper; the 16-bit forms take PCM (scaled by 8 on
// the way in) and hand back Q11 values (round(f * 2048), halves away from
// zero, clamped to the 16-bit range, NaN as 0).
#pragma once

#include "containers/yrk_vector.h"
#include "engine/float/feature_normalizer_f.h"
#include "engine/float/front_end_f.h"
#include "engine/voice_wakeup_feature_extraction.h"
#include "model/tavrik_user_recording.h"

class fVoiceWakeupFeatureExtraction {
public:
    fVoiceWakeupFeatureExtraction();
    virtual ~fVoiceWakeupFeatureExtraction();

    // Allocates the buffers (releasing those of an earlier Init) and sets up
    // the front end (shift 160, window 480, 39 features, Hamming window,
    // deltas on) and the normaliser (range decay 1/256). 0, or -1 when a
    // buffer cannot be allocated or a set-up fails.
    int Init();
    void Release();

    // One hop of 160 float samples (16-bit PCM times 8); null flushes.
    int ExtractFeature(float* samples, int mode, float** out);
    // One hop of 160 PCM samples; *out points to the Q11 form of the vector.
    int ExtractFeature(short* samples, int mode, short** out);

    // Every vector of the recording as 39 Q11 values; empty for a refused
    // mode, an object that is not set up or when the float copy of the
    // samples cannot be allocated.
    yrk::vector<yrk::vector<short>> ExtractionFeatures(const TavrikUserRecording& recording, int mode);

    // The Q11 form of a float feature.
    static short ConvertToQ11(float value);

    _FeatureExtractionDataType_f frontEnd;
    MultipleFeatureNormalizerType_f normalizer;
    void* frontEndBuffer;     // 8120 bytes
    float* normalizerBuffer;  // 156 bytes: the frame handed to the normaliser
    float rawVector[VWFE_DIM];    // the mode-2 row
    short outVector[VWFE_DIM];    // the Q11 result of the 16-bit form

private:
    int extractHop(const float* samples, int mode, float** out);

    fVoiceWakeupFeatureExtraction(const fVoiceWakeupFeatureExtraction&) = delete;
    fVoiceWakeupFeatureExtraction& operator=(const fVoiceWakeupFeatureExtraction&) = delete;
};
