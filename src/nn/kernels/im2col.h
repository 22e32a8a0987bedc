// Patch unfolding for the convolutions: im2col writes the input patches of
// a range of output positions into a column matrix, taking the geometry
// (kernel, stride, dilation) from a Conv record. For an incremental layer the
// input is a ring over its last dimension whose oldest column sits at
// (stride_w * frames) mod W, and taps past the ring end wrap to its start.
//
// The caller guarantees that the patches lie inside the input (rows below H,
// columns at most one ring width past the start) and that the destination
// holds every element written: the convolution layers check both.
#pragma once

#include <stdint.h>

#include "nn/layer.h"
#include "nn/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies one patch: for every channel c, row i < rows and tap j < taps, the
// input element at (c, top + i*dilation_h, left + j*dilation_w) goes to
// dst + ((c*rows + i)*row_pitch + j)*elem_pitch. The byte, short and word
// forms copy 1, 2 and 4 bytes; copy_a_kernel copies elem_size bytes and
// reduces a row >= H by H and a column >= W by W first.
typedef void (*PatchCopyFn)(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows, int32_t taps,
                            int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch, int32_t row_pitch);
void copy_a_kernel_byte(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows, int32_t taps,
                        int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch, int32_t row_pitch);
void copy_a_kernel_short(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows, int32_t taps,
                         int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch, int32_t row_pitch);
void copy_a_kernel_word(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows, int32_t taps,
                        int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch, int32_t row_pitch);
void copy_a_kernel(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows, int32_t taps,
                   int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch, int32_t row_pitch);

// Walks output rows 0..out_h-1 and columns start..end-1; the patch of
// position p = oh*(end - start) + (ow - start) goes to dst + p*pos_pitch.
void im2col_helper(const Tensor* input, uint8_t* dst, int32_t ring_offset, const Layer* layer, int32_t elem_pitch,
                   int32_t pos_pitch, int32_t W, int32_t out_h, int32_t start, int32_t end, PatchCopyFn copy);

// Unfolds into `col`: with `transposed` (bit 0) positions are rows of P
// elements, else patch elements are rows of P positions. Returns 0.
int im2col(const Tensor* input, Tensor* col, const Layer* layer, int transposed, int32_t P, int32_t out_h,
           int32_t start, int32_t end);

#ifdef __cplusplus
}
#endif
