// Duration-model scoring layers: HmmOP (151) and SmmOP (145) score a keyword
// on a network's per-frame class scores with an explicit-duration model
// instead of a decoder graph. The model is a blob in the data of the layer's
// input 1, used in place: a header, the state and predecessor lists, the
// duration scores and final states, then the working tables (best partial
// paths per state and recent frame, a filler ring and per-state score rings).
//
// A model is checked whole before it is used: every count, predecessor,
// duration range and final state must lie inside the model, and the model
// inside input 1's data. A model that fails is refused (the loader fails,
// the initialiser returns 1, the forward returns 1).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/layer.h"

#define DURATION_OP_LAYER_SIZE 104
#define HMM_MODEL_HEADER_SIZE 176
#define SMM_MODEL_HEADER_SIZE 136
#define DURATION_STATE_SIZE 20
#define HMM_CELL_SIZE 20
#define SMM_CELL_SIZE 12

// Score of a path that does not exist.
#define DURATION_NO_SCORE (-1e10f)
// Factor on the scores of self-loop paths when the HMM's penalty is on.
#define HMM_SELF_LOOP_PENALTY 0.99f

struct DurationState {
    int32_t pred_count;
    int32_t pred_first;    // index into the predecessor list
    int32_t min_duration;  // negative: an entry state, whose minimum is the absolute value
    int32_t max_duration;
    int32_t score_index;  // duration score of d frames at score_index - |min| + d
};

struct HmmCell {
    float score;
    float average;  // average frame score in the current state
    int32_t count;  // frames in the current state
    int32_t segments;
    int32_t length;
};

struct SmmCell {
    float score;
    int32_t segments;
    int32_t length;
};

struct HmmModel {
    uint32_t reserved0;
    int32_t has_extra;
    int32_t self_loop_penalty;
    int32_t ring_len;    // L: frames kept per state
    int32_t min_length;  // shortest keyword in frames
    int32_t max_length;  // M: longest keyword (exclusive), filler ring of M + 1
    int32_t num_states;  // S
    int32_t pred_len;
    int32_t score_len;
    int32_t final_count;
    float threshold;
    float best;
    int32_t done;
    int32_t best_start;
    int32_t best_frame;
    int32_t mode;  // 0 searching, 1 counting down, 2 finished
    int32_t countdown_len;
    int32_t countdown;
    int32_t t;
    float last_best;
    int32_t leading_len;
    uint8_t reserved1[20];
    // Set by loading.
    int32_t* leading;
    DurationState* states;
    int32_t* preds;
    float* scores;
    int32_t* finals;
    HmmCell* table;  // state s, frame slot f at s * (L + 1) + f
    float* filler;
    float* rings;  // state s, slot k at s * L + k
    int32_t* extra;
};

struct SmmModel {
    int32_t ring_len;
    int32_t min_length;
    int32_t max_length;
    int32_t num_states;
    int32_t pred_len;
    int32_t score_len;
    int32_t final_count;
    float threshold;
    float best;
    int32_t done;
    int32_t best_start;
    int32_t best_frame;
    int32_t mode;
    int32_t countdown_len;
    int32_t countdown;
    int32_t t;
    float last_best;
    int32_t leading_len;
    // Set by loading.
    int32_t* leading;
    DurationState* states;
    int32_t* preds;
    float* scores;
    int32_t* finals;
    SmmCell* table;
    float* filler;
    float* rings;
};

struct DurationOpLayer {
    Layer header;
    void* model;  // the model in input 1's data, set by loading
};

typedef DurationOpLayer HmmOpLayer;
typedef DurationOpLayer SmmOpLayer;

static_assert(sizeof(DurationState) == DURATION_STATE_SIZE, "duration state");
static_assert(sizeof(HmmCell) == HMM_CELL_SIZE && sizeof(SmmCell) == SMM_CELL_SIZE, "path cells");
static_assert(sizeof(HmmModel) == HMM_MODEL_HEADER_SIZE, "HMM model header");
static_assert(offsetof(HmmModel, threshold) == 40 && offsetof(HmmModel, t) == 72, "HMM model header");
static_assert(offsetof(HmmModel, leading_len) == 80 && offsetof(HmmModel, leading) == 104, "HMM model header");
static_assert(offsetof(HmmModel, extra) == 168, "HMM model header");
static_assert(sizeof(SmmModel) == SMM_MODEL_HEADER_SIZE, "SMM model header");
static_assert(offsetof(SmmModel, threshold) == 28 && offsetof(SmmModel, t) == 60, "SMM model header");
static_assert(offsetof(SmmModel, leading_len) == 68 && offsetof(SmmModel, leading) == 72, "SMM model header");
static_assert(sizeof(DurationOpLayer) == DURATION_OP_LAYER_SIZE, "HmmOP/SmmOP record");

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of a model whose header (and, for the HMM, extra-block size) lies
// in the `len` bytes at p; 0 when the header's counts are not valid.
uint64_t hmm_model_size(const uint8_t* p, size_t len);
uint64_t smm_model_size(const uint8_t* p, size_t len);

// Take the model at *cursor in place: check it, set its pointers, advance
// the cursor past it, initialise. A model that fails a check, or does not
// fit the `len` bytes of the bounded form, is refused (NULL, cursor kept).
HmmModel* hmm_load(uint8_t** cursor);
HmmModel* hmm_load_bounded(uint8_t** cursor, size_t len);
SmmModel* smm_load(uint8_t** cursor);
SmmModel* smm_load_bounded(uint8_t** cursor, size_t len);
void hmm_init(HmmModel* model);
void smm_init(SmmModel* model);
// Scores the valid rows of the 2-D tensor and clears its `rows`; 1 when the
// tensor is refused (not 2-D, narrower than the states, outside its buffer).
int hmm_forward(HmmModel* model, Tensor* scores);
int smm_forward(SmmModel* model, Tensor* scores);

Layer* hmm_op_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* hmm_op_load(uint8_t** cursor, LayerInfo* info);
int hmm_op_init(Layer* layer);
int hmm_op_forward(Layer* layer);

Layer* smm_op_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* smm_op_load(uint8_t** cursor, LayerInfo* info);
int smm_op_init(Layer* layer);
int smm_op_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
