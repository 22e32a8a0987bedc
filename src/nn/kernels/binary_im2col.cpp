// Patch unfolding of the binary convolution: patches of packed bits.
#include <string.h>

#include "nn/layers/binary.h"
#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// The 64-bit word at byte `off` of the packed data; bytes past the data read
// as 0.
uint64_t word_at(const uint8_t* data, int64_t size, int64_t off) {
    if (off < 0 || off >= size) return 0;
    uint64_t w = 0;
    // Clips the load at the last byte: with size 20 and off 16 only 4 bytes are copied, and the
    // rest of w keeps its zeros.
    const int64_t n = size - off < 8 ? size - off : 8;
    memcpy(&w, data + off, (size_t)n);
    return w;
}

// Bit 70 lands in word 1 at bit 6; the index must lie inside the patch array.
inline void set_bit(uint64_t* patch, int64_t bit) { patch[bit >> 6] |= (uint64_t)1 << (bit & 63); }

}  // namespace

// Gathers the taps of one position for each bit plane, ordered by channel, kernel row and tap, and
// packs them without gaps. A rejected argument returns 1 before anything is written.
extern "C" int binary_copy_a_patch(uint8_t* dst_low, uint8_t* dst_high, const BinaryTensor* input, int32_t row,
                                   int32_t col, int32_t kernel_h, int32_t kernel_w, int32_t dilation_h,
                                   int32_t dilation_w, uint64_t tap_mask, int32_t col_w) {
    if (input == nullptr || dst_low == nullptr || !IS_BINARY_TENSOR(input) || input->data == nullptr) return 1;
    const int32_t bits = -input->data_type;
    if (!nn_check(bits == 1 || bits == 2, "bitsize == 1 || bitsize == 2")) return 1;
    const int32_t nd = input->ndim;
    const int64_t c_count = nn_dim_from_end(reinterpret_cast<const Tensor*>(input), 3);
    if (!nn_check(nn_mul3(c_count, kernel_h, kernel_w) <= MAX_COL_SIZE && kernel_h >= 0 && kernel_w >= 0,
                  "im_c * kernel_h * kernel_w <= MAX_COL_SIZE"))
        return 1;
    if (!nn_check(dilation_h > 0 && dilation_w > 0, "dilation_h > 0 && dilation_w > 0")) return 1;
    if (!nn_check(col_w >= 0 && col_w <= BINARY_PATCH_BITS, "col_w <= 512")) return 1;
    const int64_t cs = nd >= 3 ? input->strides[nd - 3] : 0;
    const int64_t rs = nd >= 2 ? input->strides[nd - 2] : 0;
    int64_t nl = 1;
    // Product of the dimensions ahead of the last three, bit planes included: dims {2, C, H, W}
    // with 2 bits give nl / bits = 1, so plane 1 starts strides[0] bits in.
    for (int32_t d = 0; d + 3 < nd; ++d) nl = nn_mul(nl, input->dims[d]);
    const uint8_t* data = static_cast<const uint8_t*>(input->data);
    const int64_t size = input->data_bytes;
    for (int32_t p = 0; p < bits; ++p) {
        uint8_t* dst = p == 0 ? dst_low : dst_high;
        if (dst == nullptr) continue;
        const int64_t plane_bits = nn_mul3(nl / bits, p, input->strides[0]);
        nn_check(plane_bits % 64 == 0 && IS_ALIGNED(data, 8), "!((uint64_t)plane & 0x07)");
        const int64_t plane = plane_bits / 8;
        uint64_t patch[BINARY_PATCH_BITS / 64] = {0, 0, 0, 0, 0, 0, 0, 0};
        int64_t filled = 0;
        for (int64_t c = 0; c < c_count; ++c)
            for (int32_t i = 0; i < kernel_h; ++i) {
                // The strides count bits, and neighbouring columns are neighbouring bits, so col
                // is added unscaled.
                const int64_t pos = c * cs + ((int64_t)row + (int64_t)i * dilation_h) * rs + col;
                uint64_t taps = 0;
                if (pos >= 0) {
                    const unsigned shift = (unsigned)(pos & 63);
                    // For pos 70 this reads the word 8 bytes into the plane with shift 6; a
                    // tap_mask of binary 101 selects bits 6 and 8, which come back as bits 0 and
                    // 2.
                    taps = (word_at(data, size, plane + (pos >> 6) * 8) & (tap_mask << shift)) >> shift;
                }
                for (int32_t j = 0; j < kernel_w; ++j) {
                    const int64_t at = (int64_t)j * dilation_w;
                    // Undoes the dilation: with dilation_w 2, bits 0 and 2 become taps 0 and 1.
                    // The bound is tested first because shifting a 64-bit value by 64 or more is
                    // undefined.
                    if (at < 64 && ((taps >> at) & 1)) set_bit(patch, filled + j);
                }
                // Advances even where taps were clear, so each kernel row keeps its fixed slot.
                filled += kernel_w;
            }
        nn_check(filled <= MAX_COL_SIZE, "filled_bits <= MAX_COL_SIZE");
        // Bits past filled are still 0 from the initialiser and pad the patch up to col_w.
        memcpy(dst, patch, (size_t)(col_w / 8));
    }
    return 0;
}

extern "C" int binary_im2col(const BinaryTensor* input, BinaryTensor* column, const BinaryConv2dLayer* layer,
                             int transposed, int32_t col_w, int32_t out_h, int32_t start, int32_t end) {
    if (input == nullptr || column == nullptr || layer == nullptr) return 1;
    nn_check(col_w % 64 == 0, "col_w % 64 == 0");
    if (!transposed) nn_assert_failed("transpose");
    const int64_t pitch = transposed ? col_w / 8 : 1;
    if (!IS_BINARY_TENSOR(input) || input->data_type != DATATYPE_2BIT || input->data == nullptr) return 1;
    if (!IS_BINARY_TENSOR(column) || column->data == nullptr || column->ndim < 2) return 1;
    // An empty range counts as success; leaving here also keeps positions at 1 or more for the
    // reach below.
    if (out_h < 1 || end <= start) return 0;
    const int32_t nd = column->ndim;
    // The low plane fills the first half of the rows and the high plane the second: 8 rows with a
    // stride of 128 bits put mid at 64 bytes.
    const int64_t mid = nn_mul(column->strides[nd - 2], column->dims[nd - 2] / 2) / 8;
    const int64_t positions = nn_mul(out_h, (int64_t)end - start);
    const int64_t reach = nn_mul(positions - 1, pitch) + col_w / 8;
    // reach is the end of the last patch within a plane. It may not run into the high plane, nor
    // may the high plane's patches run past the buffer.
    if (!nn_check(col_w >= 0 && mid >= 0 && reach <= mid && mid <= column->data_bytes - reach,
                  "column holds out_h * (end - start) patches in each plane"))
        return 1;
    const int64_t w = DIM_W(input);
    uint8_t* low = static_cast<uint8_t*>(column->data);
    uint8_t* high = low + mid;
    for (int64_t oh = 0; oh < out_h; ++oh)
        for (int64_t ow = start; ow < end; ++ow) {
            const int64_t p = oh * (end - start) + (ow - start);
            int64_t c = ow * layer->stride_w;
            // One reduction at the ring end: w = 10, ow = 6 and stride_w = 2 turn column 12 into
            // 2.
            if (c >= w) c -= w;
            const int64_t r = oh * layer->stride_h;
            if (r > INT32_MAX || c > INT32_MAX || c < INT32_MIN) return 1;
            if (binary_copy_a_patch(low + p * pitch, high + p * pitch, input, (int32_t)r, (int32_t)c, layer->kernel_h,
                                    layer->kernel_w, layer->dilation_h, layer->dilation_w, layer->tap_mask, col_w))
                return 1;
        }
    return 0;
}
