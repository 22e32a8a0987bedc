// Speaker-verification front end: buffers one utterance (at most 6.4 s of
// 16 kHz PCM), forms 512-sample frames with a hop of 256 and their power
// spectra as samples arrive, and at the end of the utterance labels speech
// frames by energy and computes 60-value features per frame: c0..c19
// (RASTA-filtered), deltas and delta-deltas, each dimension normalised over
// the speech frames.
//
// The state points into one caller buffer of VOP2_FEX_BUFFER_SIZE bytes
// (8-byte aligned), carved by Voiceprint2_feature_extraction_init.
#pragma once

#include <stdint.h>

#define VOP2_MAX_SAMPLES 102400
#define VOP2_FRAME_LEN 512
#define VOP2_HOP 256
#define VOP2_SPEC_BINS 256
#define VOP2_MAX_FRAMES 400
#define VOP2_MEL_BANDS 40
#define VOP2_MEL_WEIGHTS 25
#define VOP2_STATIC_DIM 20
#define VOP2_FEATURE_DIM 60
#define VOP2_FEX_BUFFER_SIZE 863568u

// Result codes of the speaker verifier.
#define VOP2_OK 0
#define VOP2_ERR_NOT_READY 2
#define VOP2_ERR_NULL 5
#define VOP2_ERR_NO_FRAME 6
#define VOP2_ERR_NO_SPEECH (-1)
#define VOP2_ERR_RECORDING 101
#define VOP2_ERR_TOO_MANY 102
#define VOP2_ERR_CONTAINER 120
#define VOP2_ERR_MAGIC 121
#define VOP2_ERR_VERSION 122

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t numSamples;
    int32_t framesAvailable;
    int32_t framesProcessed;
    int32_t framesFinalized;
    int32_t mode;  // 0 enrollment, 1 matching
    int16_t* samples;
    float* frame;  // pre-emphasised frame
    int32_t* fftIn;
    int64_t* fftOut;
    float** spectra;
    float* logBands;
    float** statics;  // c0..c19 per frame
    float* energy;    // dB per frame
    float* energySorted;
    uint16_t* speech;
    float** deltas;    // RASTA output, deltas, delta-deltas
    float** features;  // normalised output
    float rasta[VOP2_STATIC_DIM][4];
    int32_t maxSpeechFrames;
    int32_t minNonSpeechFrames;
    float fallbackFraction;
    uint8_t started;
} Vop2FeatureExtractionDataType;

extern const float Voiceprint2_window[VOP2_FRAME_LEN];
extern const uint16_t Voiceprint2_mel_range[VOP2_MEL_BANDS][2];
extern const float Voiceprint2_mel_weight[VOP2_MEL_BANDS * VOP2_MEL_WEIGHTS];
extern const float Voiceprint2_dct_cos[(VOP2_STATIC_DIM - 1) * VOP2_MEL_BANDS];

// Carves buffer (when not null) and reports VOP2_FEX_BUFFER_SIZE through size
// (when not null). Returns state.
Vop2FeatureExtractionDataType* Voiceprint2_feature_extraction_init(Vop2FeatureExtractionDataType* state,
                                                                   void* buffer, uint32_t* size);
void Voiceprint2_feature_extraction_reinit(Vop2FeatureExtractionDataType* state, int32_t mode);
void Voiceprint2_feature_extraction_process(Vop2FeatureExtractionDataType* state, const int16_t* samples,
                                            int32_t n);
int32_t Voiceprint2_feature_extraction_finalize(Vop2FeatureExtractionDataType* state);
int32_t Voiceprint2_copyBuffer(Vop2FeatureExtractionDataType* state, const int16_t* samples, int32_t n);
int32_t Voiceprint2_check_rms(const int16_t* samples, int32_t n);
void Voiceprint2_prepareOneFrame(Vop2FeatureExtractionDataType* state, int32_t j);
void Voiceprint2_preemphasis(Vop2FeatureExtractionDataType* state, int32_t j);
void Voiceprint2_fft(Vop2FeatureExtractionDataType* state);
void Voiceprint2_powerSpectrum(Vop2FeatureExtractionDataType* state, int32_t j);
void Voiceprint2_log_filterbank(Vop2FeatureExtractionDataType* state, int32_t j);
void Voiceprint2_orthogonal_dct(Vop2FeatureExtractionDataType* state, int32_t j);
void Voiceprint2_feature_extraction_calculateVadBatch(Vop2FeatureExtractionDataType* state);
void Voiceprint2_feature_extraction_applyRastaFilterBatch(Vop2FeatureExtractionDataType* state);
void Voiceprint2_feature_extraction_calculateDeltaDelta2(Vop2FeatureExtractionDataType* state);
// One delta pass over frames vectors: which 0 reads dims 0-19 and writes
// 20-39, which 1 reads 20-39 and writes 40-59 (in and out may be the same).
void Voiceprint2_calculateDeltaCore(float** in, float** out, int32_t frames, int32_t which);
int32_t Voiceprint2_feature_extraction_calculateCMVN(Vop2FeatureExtractionDataType* state);
void Voiceprint2_feature_extraction_destroy(Vop2FeatureExtractionDataType* state);

#ifdef __cplusplus
}
#endif
