// Shape and constant layers: Reshape (107), Squeeze (126) and Unsqueeze
// (127) give the input's bytes a new shape (sharing the input's buffer when
// the planner allows, else copying), Shape (125) writes the input's
// dimensions, ConstantFill (144) fills its output with one value, NoOp (120)
// and Constant (119) do nothing at run time.
//
// Reshape refuses (forward 1) a shape of more than one -1 or of another
// element count than its input, and a copy into fewer bytes than the input
// holds; Unsqueeze refuses (init 1) more than five dimensions.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct ReshapeLayer {
    Layer header;
    Tensor* shape;  // input entry 1, set by the loader
};

struct SqueezeLayer {
    Layer header;
    uint32_t axes_flags;
    uint32_t reserved;
};

struct ConstantFillLayer {
    Layer header;
    int32_t dtype;
    float value;
    uint32_t input_as_shape;
    uint32_t reserved;
    Int32List* shape;  // the record's own list below, set by the loader
    // Int32List at offset 120: count, then count dimensions
};

static_assert(sizeof(ReshapeLayer) == 104 && sizeof(SqueezeLayer) == 104, "shape records");
static_assert(sizeof(ConstantFillLayer) == 120 && offsetof(ConstantFillLayer, shape) == 112, "ConstantFill record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* reshape_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* shape_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* no_op_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* squeeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags);
Layer* unsqueeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags);
Layer* constantfill_new(void* buffer, uint32_t* size, uint32_t flags, int32_t dtype, uint32_t input_as_shape,
                        const Int32List* shape, float value);

Layer* reshape_load(uint8_t** cursor, LayerInfo* info);
Layer* squeeze_load(uint8_t** cursor, LayerInfo* info);
Layer* unsqueeze_load(uint8_t** cursor, LayerInfo* info);
Layer* shape_load(uint8_t** cursor, LayerInfo* info);
Layer* constantfill_load(uint8_t** cursor, LayerInfo* info);
Layer* no_op_load(uint8_t** cursor, LayerInfo* info);

int reshape_init(Layer* layer);
int squeeze_init(Layer* layer);
int unsqueeze_init(Layer* layer);
int shape_init(Layer* layer);
int constantfill_init(Layer* layer);

int reshape_forward(Layer* layer);
int squeeze_forward(Layer* layer);
int unsqueeze_forward(Layer* layer);
int shape_forward(Layer* layer);
int constantfill_forward(Layer* layer);
int no_op_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
