// Layer base of the network engine: the 96-byte header every layer record
// starts with, the four operations of a layer type and the shared helpers.
//
// A layer type X provides:
//   Layer* X_new(void* buffer, uint32_t* size, uint32_t flags, params...)
//       writes a record (layer_new_record does the common part);
//   Layer* X_load(uint8_t** cursor, LayerInfo* info)
//       takes the record in place (layer_load_base does the common part).
//       The record lies inside the blob, and its header `size` (at least 96,
//       a multiple of 8) has been checked by the network loader; a loader
//       must refuse (log and return nullptr) a record whose `size` is below
//       its type's record size, and must check every count and offset inside
//       its parameters before trusting them. A refused layer fails the load;
//   int X_init(Layer* layer)     prepares it (clears `frames` and output rows);
//   int X_forward(Layer* layer)  runs one step, returning a LAYER_RESULT_*.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/nn_assert.h"
#include "nn/tensor.h"

// Layer flags.
#define LAYER_FLAG_INCREMENTAL 0x1u
#define LAYER_FLAG_TRANSPOSE_WEIGHT 0x2u
#define LAYER_FLAG_TRANSPOSE_B 0x4u
#define LAYER_FLAG_TRANSPOSE_OUTPUT 0x8u
#define IS_INCREMENTAL(layer) (((layer)->flags & LAYER_FLAG_INCREMENTAL) != 0)

// Forward results read by the scheduler.
#define LAYER_RESULT_OK 0
#define LAYER_RESULT_ERROR 1
#define LAYER_RESULT_NEED_MORE 2
#define LAYER_RESULT_MORE_OUTPUT 3

#define IS_ALIGNED(x, a) ((((uintptr_t)(x)) % (a)) == 0)
#define LAYER_HEADER_SIZE 96

// LayerType ids of the built-in registry.
enum LayerType {
    LAYER_TYPE_CONV = 100,
    LAYER_TYPE_INNER_PRODUCT = 101,
    LAYER_TYPE_RELU = 102,
    LAYER_TYPE_LOG_SOFTMAX = 103,
    LAYER_TYPE_MAX_OUT = 104,
    LAYER_TYPE_MAX_POOL = 105,
    LAYER_TYPE_INPUT_NORM = 106,
    LAYER_TYPE_RESHAPE = 107,
    LAYER_TYPE_LSTM = 108,
    LAYER_TYPE_FEATURE_NORM = 109,
    LAYER_TYPE_GRU = 110,
    LAYER_TYPE_RNN = 111,
    LAYER_TYPE_TRANSPOSE = 112,
    LAYER_TYPE_HARD_TANH = 113,
    LAYER_TYPE_BATCH_NORMALIZATION = 114,
    LAYER_TYPE_QUANTIZE = 115,
    LAYER_TYPE_ADD = 116,
    LAYER_TYPE_MAT_MUL = 117,
    LAYER_TYPE_DIV = 118,
    LAYER_TYPE_CONSTANT = 119,
    LAYER_TYPE_NO_OP = 120,
    LAYER_TYPE_REDUCE_MEAN = 121,
    LAYER_TYPE_FEATURE = 122,
    LAYER_TYPE_FRAMER = 123,
    LAYER_TYPE_SLICE = 124,
    LAYER_TYPE_SHAPE = 125,
    LAYER_TYPE_SQUEEZE = 126,
    LAYER_TYPE_UNSQUEEZE = 127,
    LAYER_TYPE_MUL = 128,
    LAYER_TYPE_MAX = 129,
    LAYER_TYPE_CONCAT = 130,
    LAYER_TYPE_ACCUMULATE = 131,
    LAYER_TYPE_SOFTMAX = 132,
    LAYER_TYPE_TANH = 133,
    LAYER_TYPE_REDUCE = 134,
    LAYER_TYPE_CONV1D = 135,
    LAYER_TYPE_SUB = 136,
    LAYER_TYPE_POW = 137,
    LAYER_TYPE_CLIP = 138,
    LAYER_TYPE_SIGMOID = 139,
    LAYER_TYPE_SVDRNN = 140,
    LAYER_TYPE_GATHER = 141,
    LAYER_TYPE_LOG = 142,
    LAYER_TYPE_SQRT = 143,
    LAYER_TYPE_CONSTANT_FILL = 144,
    LAYER_TYPE_SMM_OP = 145,
    LAYER_TYPE_FST_OP = 146,
    LAYER_TYPE_BINARY_QUANTIZE = 147,
    LAYER_TYPE_BINARY_CONV2D = 148,
    LAYER_TYPE_BINARY_IP = 149,
    LAYER_TYPE_EXP = 150,
    LAYER_TYPE_HMM_OP = 151,
    LAYER_TYPE_CLP = 152,
    LAYER_TYPE_GEMM = 153,
    LAYER_TYPE_PCEN = 154,
    LAYER_TYPE_BINARY_CONCAT = 155
};

#define LAYER_TYPE_FIRST 100
#define LAYER_TYPE_COUNT 56

struct Layer;
struct LayerInfo;

typedef int (*LayerInitFn)(Layer* layer);
typedef int (*LayerForwardFn)(Layer* layer);
typedef Layer* (*LayerLoader)(uint8_t** cursor, LayerInfo* info);

struct Layer {
    uint32_t type;
    uint32_t size;  // whole record, header included
    uint32_t param;
    uint32_t flags;
    int32_t index;
    int32_t frames;
    Layer* prev;
    Layer* next;
    Tensor* input;   // tensor of inputs entry 0
    Tensor* output;  // tensor of outputs entry 0
    LayerInitFn init;
    LayerForwardFn forward;
    void* reserved;
    TensorPtrList* inputs;
    TensorPtrList* outputs;
};

struct LayerInfo {
    const char* name;
    Int32List* input_indices;
    TensorPtrList* inputs;
    Int32List* output_indices;
    TensorPtrList* outputs;
    Layer* layer;
};

struct LayerInfoList {
    int32_t count;
    int32_t pad;
    LayerInfo entries[];
};

// One entry of a loader table.
struct LayerLoaderEntry {
    uint64_t id;
    LayerLoader loader;
};

static_assert(sizeof(Layer) == 96, "Layer header");
static_assert(offsetof(Layer, prev) == 24 && offsetof(Layer, input) == 40, "Layer header");
static_assert(offsetof(Layer, init) == 56 && offsetof(Layer, forward) == 64, "Layer header");
static_assert(offsetof(Layer, inputs) == 80 && offsetof(Layer, outputs) == 88, "Layer header");
static_assert(sizeof(LayerInfo) == 48 && sizeof(LayerInfoList) == 8, "LayerInfo");
static_assert(sizeof(LayerLoaderEntry) == 16, "loader entry");

#ifdef __cplusplus
extern "C" {
#endif

// Writes a bare header: type, size = *size, param, flags.
Layer* layer_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t param);
// The common part of X_new for a record of record_size bytes: stores the size
// in *size; returns nullptr without a buffer or when *size is too small; else
// clears the record, writes the header (param 0) and returns it.
Layer* layer_new_record(void* buffer, uint32_t* size, uint32_t record_size, uint32_t flags, uint32_t type);
// The common part of X_load; advances *cursor by the record's size.
Layer* layer_load_base(uint8_t** cursor, void* ignored, LayerInfo* info, LayerInitFn init, LayerForwardFn forward,
                       void* reserved);
// The same with a check that the record holds at least record_size bytes;
// logs and returns nullptr (cursor kept) when it does not.
Layer* layer_load_sized(uint8_t** cursor, LayerInfo* info, uint32_t record_size, LayerInitFn init,
                        LayerForwardFn forward);
Layer* layer_load(uint8_t** cursor, LayerInfo* info, LayerLoader loader);
int layer_init(Layer* layer);
int layer_init_with_same_output_type(Layer* layer);
const char* layer_name(uint32_t type);
int layer_get_all_loaders(const LayerLoaderEntry** table);

// Counts one produced frame; the counter wraps instead of overflowing.
static inline void layer_count_frame(Layer* layer) {
    layer->frames = (int32_t)((uint32_t)layer->frames + 1u);
}

#ifdef __cplusplus
}
#endif
