// Data selection layers, which move elements without arithmetic: Transpose
// (112) permutes dimensions (and follows a streamed input one block of rows
// per frame), Slice (124) cuts a box out of its input, Gather (141) picks
// slices along one axis by index, Concat (130) joins its inputs along one
// axis. Transpose, Slice and Concat carry lists after their fixed fields;
// their loaders check that the lists lie inside the record.
//
// Every forward checks the extents it touches and returns 1 instead of
// reading or writing outside a buffer.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct TransposeLayer {
    Layer header;
    int32_t frames_per_step;  // rows a streamed input gains per forward
    int32_t reserved;
    Int32List* perm;  // the list at +112, or none; set by the loader
    // +112: Int32List permutation (count 0 when none was written)
};

struct SliceLayer {
    Layer header;
    int32_t starts[MAX_NDIM];  // resolved by slice_init
    int32_t ends[MAX_NDIM];
    Int32List* axes;  // the lists after the record's fixed part; set by the loader
    Int32List* starts_list;
    Int32List* ends_list;
    // +160: axes, starts and ends lists, packed one after the other
};

struct GatherLayer {
    Layer header;
    int32_t axis;  // negative: counted from the end
    int32_t reserved;
};

// The data list of Concat: a count, 4 bytes of padding, then `count` 64-bit
// slots, which may sit on a 4-byte boundary (read and written by memcpy).
struct ConcatLayer {
    Layer header;
    int32_t axis;
    int32_t reserved;
    uint8_t* data;       // the data list; set by the loader
    Int32List* strides;  // the list at +120; set by the loader
    // +120: strides list (5 per input), then the data list (5 per input)
};

static_assert(sizeof(TransposeLayer) == 112 && offsetof(TransposeLayer, perm) == 104, "Transpose record");
static_assert(sizeof(SliceLayer) == 160 && offsetof(SliceLayer, ends) == 116 && offsetof(SliceLayer, axes) == 136,
              "Slice record");
static_assert(sizeof(GatherLayer) == 104, "Gather record");
static_assert(sizeof(ConcatLayer) == 120 && offsetof(ConcatLayer, strides) == 112, "Concat record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* transpose_new(void* buffer, uint32_t* size, uint32_t flags, int32_t frames_per_step, const Int32List* perm);
Layer* transpose_load(uint8_t** cursor, LayerInfo* info);
int transpose_init(Layer* layer);
int transpose_forward(Layer* layer);

Layer* slice_new(void* buffer, uint32_t* size, uint32_t flags, const Int32List* axes, const Int32List* starts,
                 const Int32List* ends);
Layer* slice_load(uint8_t** cursor, LayerInfo* info);
int slice_init(Layer* layer);
int slice_forward(Layer* layer);

Layer* gather_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis);
Layer* gather_load(uint8_t** cursor, LayerInfo* info);
int gather_init(Layer* layer);
int gather_forward(Layer* layer);

Layer* concat_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t n);
Layer* concat_load(uint8_t** cursor, LayerInfo* info);
int concat_init(Layer* layer);
int concat_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
