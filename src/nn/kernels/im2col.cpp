// Patch unfolding of the convolutions into a column matrix.
#include "nn/kernels/im2col.h"

#include <stddef.h>
#include <string.h>

#include "nn/layers/conv.h"
#include "nn/layers/layer_access.h"

namespace {

// One patch of ES-byte elements (ES 0: the input's own element size). With
// WRAP, rows and columns past the input are reduced once, as in a ring.
template <int ES, bool WRAP>
void copy_patch(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows, int32_t taps,
                int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch, int32_t row_pitch) {
    if (input->ndim >= 3 && DIM_C(input) < 1) return;
    // A nonzero ES makes the copy size a compile-time constant; only ES 0 looks at elem_size.
    const ptrdiff_t es = ES ? ES : input->elem_size;
    const ptrdiff_t C = nn_dim_from_end(input, 3), H = nn_dim_from_end(input, 2), W = DIM_W(input);
    const uint8_t* base = static_cast<const uint8_t*>(input->data);
    for (ptrdiff_t c = 0; c < C; ++c) {
        for (ptrdiff_t i = 0; i < rows; ++i) {
            // Without WRAP the row must already be below H, since a larger one would address the
            // next channel's data. With it, H = 8 turns row 9 into row 1.
            ptrdiff_t row = top + i * dilation_h;
            if (WRAP && row >= H) row -= H;
            const uint8_t* src_row = base + ((c * H + row) * W) * es;
            // row_pitch is separate from taps so that a call copying only part of each kernel row
            // still steps by whole rows in the destination.
            uint8_t* dst_row = dst + ((c * rows + i) * row_pitch) * (ptrdiff_t)elem_pitch;
            for (ptrdiff_t j = 0; j < taps; ++j) {
                ptrdiff_t col = left + j * dilation_w;
                if (WRAP && col >= W) col -= W;
                memcpy(dst_row + j * elem_pitch, src_row + col * es, (size_t)es);
            }
        }
    }
}

}  // namespace

// The three fixed-size forms never wrap, so the caller passes only rows and columns that lie
// inside the input.
extern "C" void copy_a_kernel_byte(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows,
                                   int32_t taps, int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch,
                                   int32_t row_pitch) {
    copy_patch<1, false>(dst, input, top, left, rows, taps, dilation_h, dilation_w, elem_pitch, row_pitch);
}

extern "C" void copy_a_kernel_short(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows,
                                    int32_t taps, int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch,
                                    int32_t row_pitch) {
    copy_patch<2, false>(dst, input, top, left, rows, taps, dilation_h, dilation_w, elem_pitch, row_pitch);
}

extern "C" void copy_a_kernel_word(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows,
                                   int32_t taps, int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch,
                                   int32_t row_pitch) {
    copy_patch<4, false>(dst, input, top, left, rows, taps, dilation_h, dilation_w, elem_pitch, row_pitch);
}

// Slower general form for patches that cross the last row, and for element sizes without a
// fixed-size copy.
extern "C" void copy_a_kernel(uint8_t* dst, const Tensor* input, int32_t top, int32_t left, int32_t rows,
                              int32_t taps, int32_t dilation_h, int32_t dilation_w, int32_t elem_pitch,
                              int32_t row_pitch) {
    copy_patch<0, true>(dst, input, top, left, rows, taps, dilation_h, dilation_w, elem_pitch, row_pitch);
}

// Handles each position in one of three ways: a single plain copy, two plain copies split at the
// ring end, or the wrapping copy when kernel rows pass the bottom of the input.
extern "C" void im2col_helper(const Tensor* input, uint8_t* dst, int32_t ring_offset, const Layer* layer,
                              int32_t elem_pitch, int32_t pos_pitch, int32_t W, int32_t out_h, int32_t start,
                              int32_t end, PatchCopyFn copy) {
    const ConvLayer* conv = reinterpret_cast<const ConvLayer*>(layer);
    const int32_t kh = conv->kernel_h, kw = conv->kernel_w;
    const int32_t dh = conv->dilation_h, dw = conv->dilation_w;
    const int64_t H = nn_dim_from_end(input, 2);
    const int64_t width = (int64_t)end - start;
    for (int32_t oh = 0; oh < out_h; ++oh) {
        const int32_t top = (int32_t)((int64_t)oh * conv->stride_h);
        for (int32_t ow = start; ow < end; ++ow) {
            const int64_t p = (int64_t)oh * width + (ow - start);
            uint8_t* d = dst + p * pos_pitch;
            int64_t left = ring_offset + (int64_t)ow * conv->stride_w;
            // Reduced only once, so ring_offset + ow * stride_w has to stay below 2 * W.
            if (left >= W) left -= W;
            // The last kernel row must lie inside the input for the plain
            // copies (a dilated kernel reaches past top + kernel_h).
            if (top + (int64_t)(kh - 1) * dh < H) {
                // True when the last tap still falls before the ring end: with W = 10, kw = 3 and
                // dw = 2, left = 5 ends at column 9 and fits, while left = 6 would need column 10.
                if ((int64_t)(kw - 1) * dw < W - left) {
                    copy(d, input, top, (int32_t)left, kh, kw, dh, dw, elem_pitch, kw);
                } else {
                    // Split at the ring end: m taps up to it, the rest from its start.
                    const int64_t span = W - left;
                    // Rounds up to count the taps before the ring end: W = 10, left = 7 and dw = 2
                    // give span 3 and m = 2, for columns 7 and 9. In this branch m is below kw, so
                    // the second copy has at least one tap.
                    const int32_t m = (int32_t)((span + dw - 1) / dw);
                    const int32_t rem = (int32_t)(span % dw);
                    copy(d, input, top, (int32_t)left, kh, m, dh, dw, elem_pitch, kw);
                    // Keeps the dilation phase across the wrap: in that example rem is 1, so the
                    // next tap starts at column 2 - 1 = 1, which is 11 mod 10. Both copies use kw
                    // as row pitch, so their taps join into complete kernel rows.
                    copy(d + (ptrdiff_t)m * elem_pitch, input, top, rem ? dw - rem : 0, kh, kw - m, dh, dw,
                         elem_pitch, kw);
                }
            } else {
                // The wrapping copy takes the unsplit patch, as it reduces columns as well as
                // rows.
                copy_a_kernel(d, input, top, (int32_t)left, kh, kw, dh, dw, elem_pitch, kw);
            }
        }
    }
}

extern "C" int im2col(const Tensor* input, Tensor* col, const Layer* layer, int transposed, int32_t P,
                      int32_t out_h, int32_t start, int32_t end) {
    const ConvLayer* conv = reinterpret_cast<const ConvLayer*>(layer);
    const int32_t es = input->elem_size;
    // The two pitches swap roles with the layout. For 4-byte elements in both tensors and P = 100,
    // transposed gives an element pitch of 4 and a position pitch of 400; otherwise they are 400
    // and 4.
    const int32_t elem_pitch = (transposed & 1) ? es : es * P;
    const int32_t pos_pitch = (transposed & 1) ? es * P : col->elem_size;
    const int32_t W = DIM_W(input);
    int32_t ring = 0;
    // W > 0 guards the modulo. The product is taken in 64 bits so that a large frame count does
    // not overflow: stride_w = 2, frames = 7 and W = 10 give 14 mod 10 = 4. Other layers keep
    // offset 0.
    if (IS_INCREMENTAL(layer) && W > 0) {
        // frames counts up from 0 and wraps as unsigned.
        ring = (int32_t)(((uint64_t)(uint32_t)conv->stride_w * (uint32_t)layer->frames) % (uint64_t)W);
    }
    // Stays selected for any element size other than 1, 2 or 4, as it reads the size from the
    // tensor.
    PatchCopyFn copy = copy_a_kernel;
    if (es == 1) copy = copy_a_kernel_byte;
    else if (es == 2) copy = copy_a_kernel_short;
    else if (es == 4) copy = copy_a_kernel_word;
    im2col_helper(input, static_cast<uint8_t*>(col->data), ring, layer, elem_pitch, pos_pitch, W, out_h, start, end,
                  copy);
    return 0;
}
