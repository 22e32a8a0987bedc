// Float convolutions: Conv (type 100) over the last two dimensions of an
// [N, C, H, W] input and Conv1d (type 135) over the last dimension of an
// [N, C, L] input. Each runs either as a direct loop over output positions
// and taps with zero padding, or by unfolding the input patches into a column
// tensor and one matrix product. Conv also streams: with the incremental
// flag, every forward after the first computes only the newest output column
// of a ring.
//
// Tensors: input 0 X, input 1 weight, input 2 bias (optional), output 0 Y;
// the column tensor is output 1 (more than one output) or input 3, Conv's
// column scratch output 2 or input 4.
//
// Every forward checks the extents it touches (buffers, geometry, the
// column's rows against the weight, bias length) and returns 1 instead of
// reading or writing outside a buffer; the initialisers log what they find.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct ConvLayer {
    Layer header;
    int32_t kernel_h;
    int32_t kernel_w;
    int32_t stride_h;
    int32_t stride_w;
    int32_t dilation_h;
    int32_t dilation_w;
    int32_t pad_left;
    int32_t pad_top;
    int32_t pad_right;
    int32_t pad_bottom;
    uint32_t col_flags;  // bit 0: the column tensor already holds the unfolded input
    uint8_t reserved[28];
};

struct Conv1dLayer {
    Layer header;
    int32_t kernel;
    int32_t stride;
    int32_t dilation;
    int32_t pad_begin;
    int32_t pad_end;
    uint32_t reserved0;
    uint32_t col_flags;
    uint8_t reserved[28];
};

static_assert(sizeof(ConvLayer) == 168, "Conv record");
static_assert(offsetof(ConvLayer, kernel_h) == 96 && offsetof(ConvLayer, dilation_w) == 116, "Conv geometry");
static_assert(offsetof(ConvLayer, pad_left) == 120 && offsetof(ConvLayer, col_flags) == 136, "Conv record");
static_assert(sizeof(Conv1dLayer) == 152, "Conv1d record");
static_assert(offsetof(Conv1dLayer, pad_end) == 112 && offsetof(Conv1dLayer, col_flags) == 120, "Conv1d record");

#define CONV_COL_FLAG_PREFILLED 0x1u

#ifdef __cplusplus
extern "C" {
#endif

// Output size of one dimension: (pad_sum + in - (k - 1)*d - 1) / s + 1, the
// division truncating toward zero, a stride of 0 giving a quotient of 0.
int32_t conv_output_size(int32_t in, int32_t k, int32_t s, int32_t pad_sum, int32_t d);
int32_t binaryconv_output_size(int32_t in, int32_t k, int32_t s, int32_t pad_sum, int32_t d);

// kernel, stride and dilation as (h, w); pads as (top, left, bottom, right).
Layer* conv_new(void* buffer, uint32_t* size, uint32_t flags, const int32_t kernel[2], const int32_t stride[2],
                const int32_t dilation[2], const int32_t pads[4], uint32_t col_flags);
Layer* conv_load(uint8_t** cursor, LayerInfo* info);
int conv_init(Layer* layer);
int conv_with_im2col_forward(Layer* layer);
int conv_forward(Layer* layer);

// pads as (begin, end).
Layer* conv1d_new(void* buffer, uint32_t* size, uint32_t flags, int32_t kernel, int32_t stride, int32_t dilation,
                  const int32_t pads[2], uint32_t col_flags);
Layer* conv1d_load(uint8_t** cursor, LayerInfo* info);
int conv1d_init(Layer* layer);
int conv1d_with_im2col_forward(Layer* layer);
int conv1d_forward(Layer* layer);

#ifdef __cplusplus
}
#endif
