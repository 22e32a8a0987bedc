// Float to small-integer conversions: the Quantize layer (115) maps a float
// tensor into an 8- or 16-bit tensor with its own factor, zero point and
// range (on a streamed input, the newest columns only), and copy_tensor
// copies one tensor into another at an element offset, rescaling a float
// copy or narrowing floats with the destination's quantisation fields.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct QuantizeLayer {
    Layer header;
    int32_t zero;             // subtracted after scaling
    int32_t factor;           // multiplies every input value
    int32_t reserved;         // written, never read
    int32_t frames_per_step;  // columns a streamed input gains per forward
    int32_t min;
    int32_t max;
};

static_assert(sizeof(QuantizeLayer) == 120 && offsetof(QuantizeLayer, max) == 116, "Quantize record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* quantize_new(void* buffer, uint32_t* size, uint32_t flags, int32_t zero, int32_t factor, int32_t reserved,
                    int32_t frames_per_step, int32_t min, int32_t max);
Layer* quantize_load(uint8_t** cursor, LayerInfo* info);
int quantize_init(Layer* layer);
int quantize_forward(Layer* layer);

// Copies src's elements into dst from element dst_offset on. Only what fits
// in both buffers is copied; a negative offset copies nothing. Float-to-
// integer conversions truncate toward zero and saturate, NaN giving 0.
void copy_tensor(Tensor* dst, const Tensor* src, int32_t dst_offset);

#ifdef __cplusplus
}
#endif
