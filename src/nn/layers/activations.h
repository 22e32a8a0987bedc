// Layers of one float input and one output of its shape: Relu (102), Tanh
// (133), Sigmoid (139), Log (142), Sqrt (143), Exp (150), HardTanh (113) and
// Clip (138), the row-wise Softmax (132) and LogSoftmax (103), and MaxOut
// (104), which halves the channels. HardTanh, Clip and MaxOut follow a
// streamed input column by column and read a channel-last input (left by a
// previous layer with flag 0x8) as [H][W][C], writing [C][H][W].
//
// The forwards refuse (1) buffers that do not hold what they touch; Softmax
// and LogSoftmax bring an input of another scale to the output's while
// reading it and never write their input.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct HardTanhLayer {
    Layer header;
    int32_t min;
    int32_t max;
};

struct ClipLayer {
    Layer header;
    float min;
    float max;
};

struct SoftmaxLayer {
    Layer header;
    int32_t axis;
    int32_t out_rows;  // input rows the output holds
};

static_assert(sizeof(HardTanhLayer) == 104 && sizeof(ClipLayer) == 104 && sizeof(SoftmaxLayer) == 104,
              "activation records");

#ifdef __cplusplus
extern "C" {
#endif

Layer* relu_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* tanh_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* sigmoid_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* log_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* sqrt_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* exp_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* maxout_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* hardtanh_new(void* buffer, uint32_t* size, uint32_t flags, int32_t min, int32_t max);
Layer* clip_new(void* buffer, uint32_t* size, uint32_t flags, float min, float max);
Layer* softmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows);
Layer* logsoftmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows);

Layer* relu_load(uint8_t** cursor, LayerInfo* info);
Layer* tanh_load(uint8_t** cursor, LayerInfo* info);
Layer* sigmoid_load(uint8_t** cursor, LayerInfo* info);
Layer* log_load(uint8_t** cursor, LayerInfo* info);
Layer* sqrt_load(uint8_t** cursor, LayerInfo* info);
Layer* exp_load(uint8_t** cursor, LayerInfo* info);
Layer* hardtanh_load(uint8_t** cursor, LayerInfo* info);
Layer* clip_load(uint8_t** cursor, LayerInfo* info);
Layer* maxout_load(uint8_t** cursor, LayerInfo* info);
Layer* softmax_load(uint8_t** cursor, LayerInfo* info);
Layer* logsoftmax_load(uint8_t** cursor, LayerInfo* info);

int softmax_init(Layer* layer);
int logsoftmax_init(Layer* layer);
int maxout_init(Layer* layer);

int relu_forward(Layer* layer);
int tanh_forward(Layer* layer);
int sigmoid_forward(Layer* layer);
int log_forward(Layer* layer);
int sqrt_forward(Layer* layer);
int exp_forward(Layer* layer);
int hardtanh_forward(Layer* layer);
int clip_forward(Layer* layer);
int maxout_forward(Layer* layer);
int softmax_forward(Layer* layer);
int logsoftmax_forward(Layer* layer);

// One row of n floats; softmax returns the row sum (0 for n < 1, nothing written).
float softmax(float* dst, const float* src, const void* ignored1, const void* ignored2, int32_t n);
void logsoftmax(float* dst, const float* src, const void* ignored1, const void* ignored2, int32_t n);

#ifdef __cplusplus
}
#endif
