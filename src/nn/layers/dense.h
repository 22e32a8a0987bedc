// Fully connected layers, all computed in single precision by dw_sgemm:
// InnerProduct (101) multiplies a weight with one input vector and adds a
// bias; MatMul (117) multiplies two tensors as matrices, batched over a
// channel dimension when the first operand has one, with an optional bias;
// Gemm (153) multiplies two 2-D tensors, each optionally transposed, and adds
// a third tensor.
//
// Every forward checks the extents it touches (operand sizes, inner sizes of
// both operands, bias and addend lengths) and returns 1 instead of reading or
// writing outside a buffer; the initialisers log what they find.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct InnerProductLayer {
    Layer header;
    Tensor* weight;  // input entry 1, set by the loader
    Tensor* bias;    // input entry 2, set by the loader
};

struct MatMulLayer {
    Layer header;
    Tensor* second;  // input entry 1, set by the loader
};

struct GemmLayer {
    Layer header;
    float alpha;  // carried, not applied
    float beta;   // carried, not applied
    int32_t transa;
    int32_t transb;
};

static_assert(sizeof(InnerProductLayer) == 112 && offsetof(InnerProductLayer, bias) == 104, "InnerProduct record");
static_assert(sizeof(MatMulLayer) == 104, "MatMul record");
static_assert(sizeof(GemmLayer) == 112 && offsetof(GemmLayer, transb) == 108, "Gemm record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* ip_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* ip_load(uint8_t** cursor, LayerInfo* info);
int ip_init(Layer* layer);
int ip_forward(Layer* layer);

Layer* matmul_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* matmul_load(uint8_t** cursor, LayerInfo* info);
int matmul_init(Layer* layer);
int matmul_forward(Layer* layer);
int matmul_broadcasting_forward(Layer* layer);

Layer* gemm_new(void* buffer, uint32_t* size, uint32_t flags, int32_t transa, int32_t transb, float alpha, float beta);
Layer* gemm_load(uint8_t** cursor, LayerInfo* info);
int gemm_init(Layer* layer);
int gemm_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
