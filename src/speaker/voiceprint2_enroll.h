// Speaker enrollment: each recording and two augmented copies of it (the
// built-in noise mixed in at 6 dB, and the built-in room response) become
// features whose UBM occupancies and first-order sums are kept as one
// statistic set each; relevance-1 MAP adaptation of the UBM means and a
// weight update then give the user model.
//
// The work buffer (size from Voiceprint2_enroll_init) must be 8-byte
// aligned; the decoded models point into the caller's blobs, which must
// outlive the state.
#pragma once

#include <stdint.h>

#include "speaker/voiceprint2_features.h"
#include "speaker/voiceprint2_model.h"

#define VOP2_ENROLL_MAX_SETS 64
#define VOP2_ENROLL_MAX_RECORDINGS 11

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t flag;
    const uint8_t* ubm;       // UBM blob, or a bare GMM container
    const uint8_t* imposter;  // impostor set blob
} Vop2EnrollParamType;

typedef struct {
    Vop2FeatureExtractionDataType main;       // the user's recordings
    Vop2FeatureExtractionDataType augmented;  // their noisy and reverberant copies
    Vop2UbmType ubm;
    Vop2ImposterType imposter;
    Vop2GmmComputeDataType gmm;
    int32_t numRecordings;
    int32_t numSets;
    int32_t adapted;
    float* occupancy;        // N[64][G]; N[0] becomes the adapted weights
    float** firstOrder;      // 64 pointers to F[s]
    float* firstOrderData;   // F[64][G][D], each pad8(4GD) bytes; F[0] becomes the adapted means
    float* posteriors;       // [400][G]
    uint8_t* reservedSmall;  // 48 bytes
    uint8_t* reservedArea;   // 721600 bytes
} Vop2EnrollDataType;

int32_t Voiceprint2_enroll_load_default_param(Vop2EnrollParamType* param);
// Decodes the models; with a buffer carves it and resets; reports the work
// size. 5 for null models (or a misaligned buffer), 120 for an unusable UBM.
int32_t Voiceprint2_enroll_init(Vop2EnrollDataType* data, const Vop2EnrollParamType* param, void* buffer,
                                uint32_t* size);
// The same with the byte count of the UBM blob (0: not known, bounded by its
// header only).
int32_t Voiceprint2_enroll_init_n(Vop2EnrollDataType* data, const Vop2EnrollParamType* param, uint64_t ubmSize,
                                  void* buffer, uint32_t* size);
int32_t Voiceprint2_enroll_reinit(Vop2EnrollDataType* data);
int32_t Voiceprint2_enroll_process(Vop2EnrollDataType* data, const int16_t* samples, int32_t n);
int32_t Voiceprint2_enroll_finalize_one_recording(Vop2EnrollDataType* data);
int32_t Voiceprint2_enroll_finilize_one_recording(Vop2EnrollDataType* data);
int32_t Voiceprint2_enroll_accumulate_stat(Vop2EnrollDataType* data, const Vop2FeatureExtractionDataType* extractor);
int32_t Voiceprint2_enroll_map_adaptation(Vop2EnrollDataType* data);
int32_t Voiceprint2_enroll_model_get_buffersize(const Vop2EnrollDataType* data, uint32_t* size);
// Adapts when not yet adapted and writes the user model; buffer must hold
// the size get_buffersize reports.
int32_t Voiceprint2_enroll_model_serialize(Vop2EnrollDataType* data, uint8_t* buffer);
// The same into capacity bytes: 2 (nothing written) when they do not hold it.
int32_t Voiceprint2_enroll_model_serialize_n(Vop2EnrollDataType* data, uint8_t* buffer, uint64_t capacity);
// Reports the user model's size; with a buffer (which must hold it) writes
// the model of an adapted enrollment.
int32_t Voiceprint2_model_serialize(const Vop2EnrollDataType* data, uint8_t* buffer, uint32_t* size);
int32_t Voiceprint2_model_serialize_n(const Vop2EnrollDataType* data, uint8_t* buffer, uint64_t capacity,
                                      uint32_t* size);

#ifdef __cplusplus
}
#endif
