// Binary layers over packed bits: BinaryQuantize (147) packs a float tensor
// into a 1- or 2-bit binary tensor; BinaryIp (149) and BinaryConv2d (148)
// multiply 1-bit weights with 2-bit activations by XNOR and population count
// into float outputs; BinaryConcat (155) joins binary tensors along a
// byte-aligned axis.
//
// Every forward checks the extents it touches (packed bytes, rows of the
// product, the 512-bit patch) and returns 1 instead of reading or writing
// outside a buffer; the initialisers log what they find and refuse (1) what
// the forward could not run.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

// Bits of one convolution patch, and the widest kernel span (in input
// columns) whose taps one 64-bit read holds.
#define MAX_COL_SIZE 480
#define BINARY_PATCH_BITS 512
#define BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION 32

struct BinaryQuantizeLayer {
    Layer header;
    uint32_t bitsize;    // 1 or 2
    int32_t run_dim;     // runs start on whole bytes over dims 0..run_dim-1
    int32_t run_length;  // floats per run
    int32_t run_count;
};

struct BinaryIpLayer {
    Layer header;
    BinaryTensor* weight;  // input entry 1
    Tensor* bias;          // input entry 2 with three inputs, else none
};

struct BinaryConv2dLayer {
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
    uint64_t tap_mask;     // bits 0, dilation_w, ..., (kernel_w - 1) * dilation_w
    BinaryTensor* weight;  // set by the loader
    Tensor* bias;
    BinaryTensor* col;
};

struct BinaryConcatLayer {
    Layer header;
    int32_t axis;
    int32_t reserved;
};

static_assert(sizeof(BinaryQuantizeLayer) == 112 && offsetof(BinaryQuantizeLayer, run_count) == 108,
              "BinaryQuantize record");
static_assert(sizeof(BinaryIpLayer) == 112 && offsetof(BinaryIpLayer, bias) == 104, "BinaryIp record");
static_assert(sizeof(BinaryConv2dLayer) == 168 && offsetof(BinaryConv2dLayer, pad_bottom) == 132 &&
                  offsetof(BinaryConv2dLayer, tap_mask) == 136 && offsetof(BinaryConv2dLayer, col) == 160,
              "BinaryConv2d record");
static_assert(sizeof(BinaryConcatLayer) == 104, "BinaryConcat record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* binaryquantize_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t bitsize);
Layer* binaryquantize_load(uint8_t** cursor, LayerInfo* info);
int binaryquantize_init(Layer* layer);
int binaryquantize_forward(Layer* layer);

Layer* binaryip_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* binaryip_load(uint8_t** cursor, LayerInfo* info);
int binaryip_init(Layer* layer);
int binaryip_forward(Layer* layer);

// kernel, stride and dilation as (h, w); pads as (top, left, bottom, right).
Layer* binaryconv2d_new(void* buffer, uint32_t* size, uint32_t flags, const int32_t kernel[2],
                        const int32_t stride[2], const int32_t dilation[2], const int32_t pads[4]);
Layer* binaryconv2d_load(uint8_t** cursor, LayerInfo* info);
int binaryconv2d_init(Layer* layer);
int binaryconv2d_with_im2col_forward(Layer* layer);
int binaryconv2d_forward(Layer* layer);

Layer* binaryconcat_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis);
Layer* binaryconcat_load(uint8_t** cursor, LayerInfo* info);
int binaryconcat_init(Layer* layer);
int binaryconcat_forward(Layer* layer);

// Patch unfolding of a binary convolution (kernels/binary_im2col.cpp).
// One patch row per plane of the input at (row, col): the taps of every
// channel and kernel row, read from the 64-bit word that holds their first
// bit (taps past that word read as 0; words past the packed data too),
// appended to a zeroed 512-bit patch whose first col_w / 8 bytes go to
// dst_low (plane 0) and dst_high (plane 1, when given). Returns 0, or 1 when
// nothing was written (a bit count other than 1 or 2, a patch above 480 bits,
// col_w above 512, a dilation below 1).
int binary_copy_a_patch(uint8_t* dst_low, uint8_t* dst_high, const BinaryTensor* input, int32_t row, int32_t col,
                        int32_t kernel_h, int32_t kernel_w, int32_t dilation_h, int32_t dilation_w, uint64_t tap_mask,
                        int32_t col_w);
// Unfolds the patches of output rows 0..out_h-1 and columns start..end-1 of
// a 2-bit input into the two planes of a binary column tensor. Returns 0, or
// 1 when the input is not 2-bit or the column cannot hold the patches.
int binary_im2col(const BinaryTensor* input, BinaryTensor* column, const BinaryConv2dLayer* layer, int transposed,
                  int32_t col_w, int32_t out_h, int32_t start, int32_t end);

#ifdef __cplusplus
}
#endif
