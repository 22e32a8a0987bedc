// Speaker-verification model blobs and diagonal-covariance GMM scoring.
//
// Blobs are little-endian and may sit at any alignment: decoded records keep
// byte pointers to their arrays (read with vop2::rd_f32), nothing is copied,
// and the blob must outlive the record. Every decoder bounds its reads by the
// total size the blob header declares; the _n forms also by the caller's
// byte count. A structure that does not fit gives VOP2_ERR_CONTAINER.
#pragma once

#include <stdint.h>

#include "speaker/voiceprint2_features.h"

#define VOP2_MAGIC 0x54783601u
#define VOP2_TAG_GMM 0x474D4D43u     // "CMMG"
#define VOP2_TAG_UBM 0x55424D43u     // "CMBU"
#define VOP2_TAG_IMPOSTER 0x494D5046u  // "FPMI"
#define VOP2_TAG_USER 0x55534552u    // "RESU"
#define VOP2_USER_MODEL_VERSION 220u
#define VOP2_MAX_GAUSSIANS 10000u
#define VOP2_MAX_DIM 1000u
#define VOP2_USER_RESERVED_SMALL 48u
#define VOP2_USER_RESERVED_AREA 721600u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t magic;
    uint32_t version;
    uint32_t totalSize;
    uint32_t reserved;
} Vop2BlobHeaderType;

typedef struct {
    uint32_t tag;
    uint32_t numGaussians;  // G
    uint32_t dim;           // D
    uint32_t reserved;
    const uint8_t* means;        // float[G][D]
    const uint8_t* invVars;      // float[G][D]
    const uint8_t* consts;       // float[G], C
    const uint8_t* weights;      // float[G], W
    const uint8_t* scoreConsts;  // float[G], E
} Vop2GmmContainerType;

typedef struct {
    uint32_t tag;
    uint32_t offset;  // of the container from the blob start
    uint32_t reserved0;
    uint32_t reserved1;
} Vop2UbmSubHeaderType;

typedef struct {
    Vop2BlobHeaderType header;
    Vop2UbmSubHeaderType sub;
    Vop2GmmContainerType gmm;
} Vop2UbmType;

typedef struct {
    uint32_t tag;
    uint32_t offset;  // of the vectors from the blob start
    uint32_t count;
    uint32_t dim;
} Vop2ImposterSubHeaderType;

typedef struct {
    Vop2BlobHeaderType header;
    Vop2ImposterSubHeaderType sub;
    uint64_t reserved;
    const uint8_t* vectors;  // float[count][dim]
} Vop2ImposterType;

typedef struct {
    Vop2BlobHeaderType header;
    uint32_t tag;
    uint32_t containerOffset;
    uint32_t meansOffset;     // A
    uint32_t reservedOffset;  // R
    uint32_t reservedOffset2;
    uint32_t areaOffset;  // R + 48
    uint32_t numRecordings;
    uint32_t reserved0;
    uint32_t reserved1;
    Vop2GmmContainerType gmm;
    const uint8_t* adaptedMeans;  // float[G][D]
    const uint8_t* reservedSmall;
    const uint8_t* reservedArea;
} Vop2UserModelType;

// Scoring state: per-Gaussian user constants K and the mean-times-inverse-
// variance products of the UBM and the user, in one caller buffer.
typedef struct {
    const Vop2GmmContainerType* gmm;
    uint32_t numGaussians;
    uint32_t dim;
    float* userK;        // [G]
    float* ubmMuIota;    // [G][D]
    float* userMuIota;   // [G][D]
} Vop2GmmComputeDataType;

int32_t Voiceprint2_model_decode_header(const uint8_t* blob, Vop2BlobHeaderType* header);
int32_t Voiceprint2_model_decode_gmm_container(const uint8_t* container, Vop2GmmContainerType* out);
int32_t Voiceprint2_model_decode_ubm(const uint8_t* blob, Vop2UbmType* out);
int32_t Voiceprint2_model_decode_imposter_feature(const uint8_t* blob, Vop2ImposterType* out);
int32_t Voiceprint2_model_decode_user_model(const uint8_t* blob, Vop2UserModelType* out);

// Length-aware forms: size is the number of bytes at the pointer; a header
// that declares more than size is refused.
int32_t Voiceprint2_model_decode_header_n(const uint8_t* blob, uint64_t size, Vop2BlobHeaderType* header);
int32_t Voiceprint2_model_decode_gmm_container_n(const uint8_t* container, uint64_t size,
                                                 Vop2GmmContainerType* out);
int32_t Voiceprint2_model_decode_ubm_n(const uint8_t* blob, uint64_t size, Vop2UbmType* out);
int32_t Voiceprint2_model_decode_imposter_feature_n(const uint8_t* blob, uint64_t size, Vop2ImposterType* out);
int32_t Voiceprint2_model_decode_user_model_n(const uint8_t* blob, uint64_t size, Vop2UserModelType* out);

// Bytes of a container of G Gaussians of dimension D, and of the user model
// written over it (0 when G or D is out of range).
uint64_t Voiceprint2_gmm_container_size(uint32_t G, uint32_t D);
uint64_t Voiceprint2_user_model_size(uint32_t G, uint32_t D);

int32_t Voiceprint2_gmm_compute_init(Vop2GmmComputeDataType* state, const Vop2GmmContainerType* container,
                                     void* buffer, uint32_t* size);
// adaptedMeans: float[G][D] at any alignment, or null for UBM scoring only.
int32_t Voiceprint2_gmm_compute_reinit(Vop2GmmComputeDataType* state, const void* adaptedMeans);
void Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(const Vop2GmmComputeDataType* state,
                                                                   const float* x, int32_t which, float* out);
void Voiceprint2_gmm_compute_log_posterior_probabilities(const Vop2GmmComputeDataType* state, float** frames,
                                                         int32_t unused, int32_t from, int32_t to, int32_t which,
                                                         float* out);
void Voiceprint2_gmm_sum_log_prob_one_frame(const Vop2GmmContainerType* container, const float* L,
                                            float* posteriors, float* lse);
void Voiceprint2_gmm_sum_log_prob(const Vop2GmmContainerType* container, const float* L, int32_t unused,
                                  int32_t from, int32_t to, float* posteriors, float* lse);

#ifdef __cplusplus
}

namespace vop2 {
// Writes the user model over ubm with the adapted weights (float[G]) and
// means (float[G][D]) into out when capacity holds it. Returns 0, or
// VOP2_ERR_NOT_READY (nothing written) for a null output or short capacity.
int32_t write_user_model(const Vop2GmmContainerType& ubm, const float* weights, const float* means,
                         uint32_t numRecordings, uint8_t* out, uint64_t capacity);
}  // namespace vop2
#endif
