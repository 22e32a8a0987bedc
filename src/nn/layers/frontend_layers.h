// Front-end and decoder layers: a network can carry its own signal front end
// and decoder. Feature (122) runs the MFCC front end on int16 PCM rows; PCEN
// (154) normalises mel energies per channel; CLP (152) turns a spectrum into
// log mel energies and projects them; FeatureNorm (109) normalises feature
// frames with statistics of a first window and then tracked ones; FstOP (146)
// runs the FST decoder on score rows.
//
// Every check that guards memory is logged and then refused: an initialiser
// returns 1, a forward returns 1, and a loader that cannot lay out its record
// refuses the layer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/frontend/fst.h"
#include "nn/frontend/mfcc.h"
#include "nn/layer.h"

#define FEATURE_LAYER_SIZE 10832
#define PCEN_LAYER_SIZE 112
#define CLP_LAYER_SIZE 112
#define FST_OP_LAYER_SIZE 104
#define NORMALIZER_HEADER_SIZE 264

// Floats of CLP's work tensor: squares, powers, mel values, log mel values.
#define CLP_WORK_SQUARES 0
#define CLP_WORK_POWERS 514
#define CLP_WORK_MEL 771
#define CLP_WORK_LOG_MEL 899
#define CLP_WORK_FLOATS 1027

#define NORMALIZER_KIND_RANGE 0
#define NORMALIZER_KIND_MEAN_STD 1

struct FeatureLayer {
    Layer header;
    MfccState state;  // mode and energy threshold are the layer's parameters
    int32_t frames_per_forward;
    uint8_t reserved[12];
};

struct PcenLayer {
    Layer header;
    uint8_t reserved[16];
};

struct ClpLayer {
    Layer header;
    uint8_t reserved[16];
};

struct FstOpLayer {
    Layer header;
    Fst* fst;  // the decoder in input 1's data, set by loading
};

struct NormalizerLayer {
    Layer header;
    int32_t kind;
    int32_t dim;
    int32_t window;
    int32_t moving_avg_size;
    int32_t first_burst;
    int32_t burst;
    float floor;
    float decay;
    float forgetting;
    int32_t started;
    int32_t frames_received;
    int32_t frames_output;
    int32_t read_index;
    int32_t pending;
    int32_t burst_frames;
    int32_t write_index;
    uint8_t reserved[16];
    // Set by loading; they point into the arrays after this header. The
    // pointers a kind does not use are 0.
    float* ring;
    float* sum;
    float* offset;
    float* scale;
    float* sum_squares;
    float* minimum;
    float* maximum;
    float* tracked_maximum;
    float* tracked_minimum;
    float* moving_sum;
    float* work;
};

static_assert(sizeof(FeatureLayer) == FEATURE_LAYER_SIZE, "Feature record");
static_assert(offsetof(FeatureLayer, state) == 96 && offsetof(FeatureLayer, frames_per_forward) == 10816,
              "Feature record");
static_assert(sizeof(PcenLayer) == PCEN_LAYER_SIZE && sizeof(ClpLayer) == CLP_LAYER_SIZE, "PCEN/CLP records");
static_assert(sizeof(FstOpLayer) == FST_OP_LAYER_SIZE && offsetof(FstOpLayer, fst) == 96, "FstOP record");
static_assert(sizeof(NormalizerLayer) == NORMALIZER_HEADER_SIZE, "FeatureNorm record");
static_assert(offsetof(NormalizerLayer, started) == 132 && offsetof(NormalizerLayer, write_index) == 156,
              "FeatureNorm record");
static_assert(offsetof(NormalizerLayer, ring) == 176 && offsetof(NormalizerLayer, work) == 256,
              "FeatureNorm record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* feature_new(void* buffer, uint32_t* size, uint32_t flags, int32_t mode, int32_t frames, int32_t threshold);
// A mode-2 (PCEN) Feature record whose state takes the 4 x 40 parameters
// of the 2-D tensor `params` (rows alpha, delta, r, s).
Layer* feature_pcen_new(void* buffer, uint32_t* size, uint32_t flags, const Tensor* params, int32_t frames,
                        int32_t threshold);
Layer* feature_load(uint8_t** cursor, LayerInfo* info);
int feature_init(Layer* layer);
int feature_forward(Layer* layer);

Layer* pcen_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* pcen_load(uint8_t** cursor, LayerInfo* info);
int pcen_init(Layer* layer);
int pcen_forward(Layer* layer);

Layer* clp_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* clp_load(uint8_t** cursor, LayerInfo* info);
int clp_init(Layer* layer);
int clp_forward(Layer* layer);

Layer* fst_op_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* fst_op_load(uint8_t** cursor, LayerInfo* info);
int fst_op_init(Layer* layer);
int fst_op_forward(Layer* layer);

// Record size of a FeatureNorm layer, or 0 for an unknown kind or a size
// that does not fit 32 bits.
uint32_t normalizer_record_size(int32_t kind, int32_t dim, int32_t window);
Layer* normalizer_new(void* buffer, uint32_t* size, uint32_t flags, int32_t kind, int32_t dim, int32_t window,
                      int32_t moving_avg_size, int32_t first_burst, int32_t burst, float floor, float forgetting,
                      float decay);
Layer* normalizer_load(uint8_t** cursor, LayerInfo* info);
int normalizer_init(Layer* layer);
int normalizer_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
