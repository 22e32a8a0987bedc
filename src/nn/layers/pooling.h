// Pooling, reduction and normalisation layers over float tensors: MaxPool
// (105, one to three spatial dimensions, also on a streamed input),
// ReduceMean (121) and Reduce (134), BatchNormalization (114) and InputNorm
// (106, also column by column on a streamed input).
//
// The initialisers refuse (1) a window that does not fit its input and an
// output without room for what the forward writes; the forwards refuse (1)
// buffers that do not hold what they touch.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct MaxPoolLayer {
    Layer header;
    uint32_t spatial_dims;
    int32_t kernel_d, kernel_h, kernel_w;
    int32_t stride_d, stride_h, stride_w;
    int32_t dilation_d, dilation_h, dilation_w;
};

struct ReduceMeanLayer {
    Layer header;
    uint32_t keepdims;
    uint32_t axes_flags;
};

struct ReduceLayer {
    Layer header;
    int32_t op;
    int32_t reserved;
    uint32_t keepdims;
    uint32_t axes_flags;
};

struct BatchNormLayer {
    Layer header;
    Tensor* scale;  // input entry 1, set by the loader
    Tensor* bias;   // input entry 2, set by the loader
};

struct InputNormLayer {
    Layer header;
    Tensor* mean;  // input entry 1, set by the loader
};

static_assert(sizeof(MaxPoolLayer) == 136 && offsetof(MaxPoolLayer, dilation_w) == 132, "MaxPool record");
static_assert(sizeof(ReduceMeanLayer) == 104 && sizeof(ReduceLayer) == 112, "reduction records");
static_assert(sizeof(BatchNormLayer) == 112 && sizeof(InputNormLayer) == 104, "normalisation records");

#ifdef __cplusplus
extern "C" {
#endif

Layer* maxpool_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t spatial_dims, const int32_t* kernel,
                   const int32_t* stride, const int32_t* dilation);
Layer* maxpool_load(uint8_t** cursor, LayerInfo* info);
int maxpool_init(Layer* layer);
int maxpool_2d_forward(Layer* layer);
int maxpool_forward(Layer* layer);

Layer* reducemean_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t keepdims, uint32_t axes_flags);
Layer* reduce_new(void* buffer, uint32_t* size, uint32_t flags, int32_t op, uint32_t keepdims, uint32_t axes_flags);
Layer* reducemean_load(uint8_t** cursor, LayerInfo* info);
Layer* reduce_load(uint8_t** cursor, LayerInfo* info);
int reducemean_init(Layer* layer);
int reduce_init(Layer* layer);
int reducemean_forward(Layer* layer);
int reduce_forward(Layer* layer);

Layer* batchnormalize_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* inputnormalize_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* batchnormalize_load(uint8_t** cursor, LayerInfo* info);
Layer* inputnormalize_load(uint8_t** cursor, LayerInfo* info);
int batchnormalize_forward(Layer* layer);
int inputnormalize_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
