// Element-wise arithmetic over float tensors with broadcasting: Add (116),
// Sub (136), Mul (128), Div (118), Pow (137) and Max (129, any number of
// inputs), with the generic two-input record writer and loader.
//
// Every operand must broadcast to the walked shape (each extent 1 or the
// walked extent); the initialisers refuse (1) operands that do not, and the
// forwards refuse (1) buffers that do not hold what the walk reaches. Add and
// Sub bring inputs of another scale to the output's while reading them; the
// input tensors are never written.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct BinaryLayer {
    Layer header;
    Tensor* second;  // input entry 1, set by the loader
};

struct MaxLayer {
    Layer header;
    void* data;          // the walking-pointer list, set by the loader
    Int32List* strides;  // the broadcast-stride list, set by the loader
    // strides list (count 5n, then 5n i32), then the data list (count 5n,
    // 4 bytes padding, then 5n u64 slots)
};

static_assert(sizeof(BinaryLayer) == 104, "two-input record");
static_assert(sizeof(MaxLayer) == 112 && offsetof(MaxLayer, strides) == 104, "Max record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* binary_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t param);
Layer* binary_load(uint8_t** cursor, LayerInfo* info, LayerInitFn init, LayerForwardFn forward);

Layer* add_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* sub_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* mul_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* div_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* pow_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* max_new(void* buffer, uint32_t* size, uint32_t flags, int32_t n);

Layer* add_load(uint8_t** cursor, LayerInfo* info);
Layer* sub_load(uint8_t** cursor, LayerInfo* info);
Layer* mul_load(uint8_t** cursor, LayerInfo* info);
Layer* div_load(uint8_t** cursor, LayerInfo* info);
Layer* pow_load(uint8_t** cursor, LayerInfo* info);
Layer* max_load(uint8_t** cursor, LayerInfo* info);

int add_init(Layer* layer);
int sub_init(Layer* layer);
int mul_init(Layer* layer);
int div_init(Layer* layer);
int pow_init(Layer* layer);
int max_init(Layer* layer);

int add_forward(Layer* layer);
int add_scalar_forward(Layer* layer);
int add_broadcasting_forward(Layer* layer);
int sub_forward(Layer* layer);
int mul_forward(Layer* layer);
int div_broadcasting_forward(Layer* layer);
int pow_forward(Layer* layer);
int max_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
