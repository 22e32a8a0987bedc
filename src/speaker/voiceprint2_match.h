// Speaker matching: the average log-likelihood ratio of a user model over
// its UBM on the speech frames of one utterance, corrected by an SNR term
// and an impostor-cohort score, optionally fused with the keyword engine's
// user-verification score and compared with a threshold.
//
// The work buffer (size from Voiceprint2_match_init) must be 8-byte aligned;
// init copies the user model into it.
#pragma once

#include <stdint.h>

#include "speaker/voiceprint2_features.h"
#include "speaker/voiceprint2_model.h"

#define VOP2_MATCH_DEFAULT_THRESHOLD 50.0f
#define VOP2_NO_FUSED_SCORE (-1024.0f)
#define VOP2_IMPOSTER_COHORT 100
#define VOP2_MAX_IMPOSTERS 500

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t sampleRate;  // 16000
    uint32_t modelSize;
    const uint8_t* model;
} Vop2MatchParamType;

typedef struct {
    uint32_t decision;
    float svScore;
    float fusedScore;
    uint32_t decision2;
} Vop2MatchResultType;

typedef struct {
    Vop2FeatureExtractionDataType fex;
    Vop2UserModelType model;
    Vop2GmmComputeDataType gmm;
    Vop2ImposterType imposter;
    Vop2MatchParamType param;
    uint32_t modelSize;
    float* frameScores;  // [400][G]
    uint8_t* modelCopy;
    float snr;
    float impostorScore;
    float svScore;
    float fusedScore;
    uint32_t decision;
    int32_t lastFrames;
    int32_t framesAvailable;
    float uvScore;
    uint32_t uvSet;
    uint32_t initialised;
    float threshold;
    float weight;
    float offset;
    float scale;
} Vop2MatchDataType;

int32_t Voiceprint2_match_init(Vop2MatchDataType* data, const Vop2MatchParamType* param, void* buffer,
                               uint32_t* size);
int32_t Voiceprint2_match_reinit(Vop2MatchDataType* data);
int32_t Voiceprint2_match_set_param(Vop2MatchDataType* data, int32_t index, float value);
int32_t Voiceprint2_match_process(Vop2MatchDataType* data, const int16_t* samples, int32_t n);
int32_t Voiceprint2_match_finalize(Vop2MatchDataType* data);
void Voiceprint2_match_calculate_sv_score(Vop2MatchDataType* data);
float Voiceprint2_match_calculate_imposter_score(Vop2MatchDataType* data);
int32_t Voiceprint2_match_set_ozm_uv_score(Vop2MatchDataType* data, float score);
int32_t Voiceprint2_match_set_threshold_config(Vop2MatchDataType* data, const float* threshold);
int32_t Voiceprint2_match_getresult(Vop2MatchDataType* data, Vop2MatchResultType* result);
void Voiceprint2_match_update_decision(Vop2MatchDataType* data);
void swap(float* a, float* b);
// Sorts array[0..n] (n + 1 values) ascending and returns array[k - 1], k
// clamped to 1..n + 1; 0 for n < 0.
float kthSmallest(float* array, int32_t unused, int32_t n, int32_t k);

#ifdef __cplusplus
}
#endif
