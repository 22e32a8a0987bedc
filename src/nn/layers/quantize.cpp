// Quantize layer and copy_tensor.
#include "nn/layers/quantize.h"

#include <stddef.h>
#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// Truncation toward zero, saturating at the 32-bit range; NaN gives 0.
inline int32_t float_to_i32(float v) {
    if (!(v == v)) return 0;
    // INT32_MAX has no exact float, so the test uses 2^31, the first float past the range. Casting
    // a float outside the range is undefined, so both ends are caught before the cast.
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int32_t)v;
}

// Stores the low bytes of v in an element of `width` bytes (2, else 1).
inline void store_narrow(uint8_t* out, int64_t index, int32_t width, int32_t v) {
    // The casts keep the low bits in two's complement: -3 is stored as 0xFD or 0xFFFD, and 300 in
    // one byte becomes 44. Nothing saturates here, so callers clamp v first.
    if (width == 2) {
        const uint16_t u = (uint16_t)(uint32_t)v;
        memcpy(out + index * 2, &u, 2);
    } else {
        out[index] = (uint8_t)(uint32_t)v;
    }
}

// v = x*factor - zero, clamped to [min, max] as a float, then truncated.
inline int32_t quantize_value(const QuantizeLayer* q, float x) {
    // With factor 64, zero 10 and range -128 to 127, 1.5 gives 96 - 10 = 86 and 3.0 gives 182,
    // clamped to 127. NaN fails both comparisons and ends as 0, even when 0 lies outside the
    // range.
    float v = x * (float)q->factor - (float)q->zero;
    if (v < (float)q->min) v = (float)q->min;
    else if (v > (float)q->max) v = (float)q->max;
    return float_to_i32(v);
}

// The tensors and extents of one forward. c, h and w are set for a streamed step only; the
// whole-tensor path runs over num_elems instead.
struct QuantizePlan {
    const Tensor* x;
    Tensor* y;
    int64_t c, h, w;
};

// Whole tensor: every input element has its output element. Streamed step:
// the C x H x W planes of both, and a step of at most one ring width.
bool quantize_plan(const Layer* layer, QuantizePlan* p, bool streamed, bool need_data, bool log) {
    const QuantizeLayer* q = reinterpret_cast<const QuantizeLayer*>(layer);
    p->x = layer->input;
    p->y = layer->output;
    if (!p->x || !p->y) return false;
    if (!streamed) {
        const int64_t n = p->x->num_elems;
        const int32_t width = p->y->elem_size == 2 ? 2 : 1;
        return nn_verify(p->y->num_elems >= n, log, "output->num_elems >= input->num_elems") &&
               nn_fits(p->x, nn_mul(n, 4), need_data, log, "tensor_size(input) >= input->num_elems * 4") &&
               nn_fits(p->y, nn_mul(n, width), need_data, log, "tensor_size(output) >= input->num_elems * elem_size");
    }
    p->c = nn_dim_from_end(p->x, 3);
    p->h = nn_dim_from_end(p->x, 2);
    p->w = DIM_W(p->x);
    const int64_t plane = nn_mul3(p->c, p->h, p->w);
    const int32_t width = p->y->elem_size == 2 ? 2 : 1;
    // A step no wider than W lets the forward wrap a column with one subtraction and keeps it from
    // visiting a column twice.
    return nn_verify(q->frames_per_step <= p->w, log, "quantize->frames_per_step <= DIM_W(input)") &&
           nn_fits(p->x, nn_mul(plane, 4), need_data, log, "tensor_size(input) >= C * H * W * 4") &&
           nn_fits(p->y, nn_mul(plane, width), need_data, log, "tensor_size(output) >= C * H * W * elem_size");
}

}  // namespace

extern "C" Layer* quantize_new(void* buffer, uint32_t* size, uint32_t flags, int32_t zero, int32_t factor,
                               int32_t reserved, int32_t frames_per_step, int32_t min, int32_t max) {
    Layer* layer = layer_new_record(buffer, size, sizeof(QuantizeLayer), flags, LAYER_TYPE_QUANTIZE);
    if (layer == nullptr) return nullptr;
    QuantizeLayer* q = reinterpret_cast<QuantizeLayer*>(layer);
    q->zero = zero;
    q->factor = factor;
    q->reserved = reserved;
    q->frames_per_step = frames_per_step;
    q->min = min;
    q->max = max;
    return layer;
}

extern "C" Layer* quantize_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, sizeof(QuantizeLayer), quantize_init, quantize_forward);
}

// The plan results are not returned: at init the checks serve to log a mismatch, and
// quantize_forward refuses the tensors when it runs.
extern "C" int quantize_init(Layer* layer) {
    layer_init_with_same_output_type(layer);
    QuantizePlan p;
    quantize_plan(layer, &p, false, false, true);
    if (IS_INCREMENTAL(layer)) quantize_plan(layer, &p, true, false, true);
    return 0;
}

extern "C" int quantize_forward(Layer* layer) {
    const QuantizeLayer* q = reinterpret_cast<const QuantizeLayer*>(layer);
    // The first forward (frames still 0) converts the whole tensor; later ones convert just the
    // columns of their own step.
    const bool streamed = IS_INCREMENTAL(layer) && layer->frames != 0;
    QuantizePlan p;
    if (!quantize_plan(layer, &p, streamed, true, false)) return LAYER_RESULT_ERROR;
    const float* x = static_cast<const float*>(p.x->data);
    uint8_t* y = static_cast<uint8_t*>(p.y->data);
    const int32_t width = p.y->elem_size == 2 ? 2 : 1;
    if (streamed) {
        const int64_t f = q->frames_per_step;
        // Ring position of this step, multiplied in 64 bits so it cannot overflow. With W = 10 and
        // 4 columns per step, frames 1, 2 and 3 start at columns 0, 4 and 8, and the last one
        // covers 8, 9, 0 and 1.
        const int64_t q0 = (int64_t)(((uint64_t)(uint32_t)q->frames_per_step * ((uint32_t)layer->frames - 1u)) %
                                     (uint64_t)(p.w > 0 ? p.w : 1));
        for (int64_t row = 0; row < p.c * p.h; ++row)
            for (int64_t k = 0; k < f; ++k) {
                int64_t col = q0 + k;
                if (col >= p.w) col -= p.w;
                const int64_t i = row * p.w + col;
                store_narrow(y, i, width, quantize_value(q, x[i]));
            }
    } else if (p.y->elem_size == 1 || p.y->elem_size == 2) {
        for (int64_t i = 0; i < p.x->num_elems; ++i) store_narrow(y, i, width, quantize_value(q, x[i]));
    } else {
        nn_assert_failed("0");
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

extern "C" void copy_tensor(Tensor* dst, const Tensor* src, int32_t dst_offset) {
    if (dst == nullptr || src == nullptr) return;
    // A copy that is too long is logged here but not refused; n is cut down below.
    nn_check((int64_t)dst->num_elems >= (int64_t)dst_offset + src->num_elems,
             "dst->num_elems >= dst_offset + src->num_elems");
    if (!nn_check(dst_offset >= 0, "dst_offset >= 0")) return;
    const int64_t des = dst->elem_size, ses = src->elem_size;
    if (des > ses) {
        nn_assert_failed("dst->elem_size <= src->elem_size");
        return;
    }
    const bool narrowing = des < ses;
    if (narrowing) {
        nn_check(ses == 4, "src->elem_size == 4");
        if (des != 1 && des != 2) {
            nn_assert_failed("0");
            return;
        }
    }
    // des is a divisor below, so it must be at least 1.
    if (!nn_holds(dst, 1) || !nn_holds(src, 1) || des < 1) return;
    // What fits: the source's elements, the destination's room behind the
    // offset, and both buffers (a narrowing copy reads floats).
    const int64_t read_es = narrowing ? 4 : ses;
    int64_t n = src->num_elems;
    if (n > tensor_size(src) / read_es) n = tensor_size(src) / read_es;
    const int64_t room = dst->num_elems < tensor_size(dst) / des ? dst->num_elems : tensor_size(dst) / des;
    // For example, 16 source elements at offset 12 of a 20-element destination leave n = 8.
    if (n > room - dst_offset) n = room - dst_offset;
    if (n <= 0) return;
    uint8_t* out = static_cast<uint8_t*>(dst->data);
    if (!narrowing) {
        // Four-byte elements with differing quantisation fields are taken as floats and multiplied
        // by the source's scale; the destination's own scale is only compared.
        if (des == 4 && (dst->step_size_q != src->step_size_q || dst->scale != src->scale)) {
            const float scale = (float)src->scale;
            const float* in = static_cast<const float*>(src->data);
            float* o = reinterpret_cast<float*>(out) + dst_offset;
            for (int64_t i = 0; i < n; ++i) o[i] = in[i] * scale;
        } else {
            // memmove, so the two buffers may overlap.
            memmove(out + des * dst_offset, src->data, (size_t)(n * des));
        }
        return;
    }
    // The factor is the integer product of the two scales, wrapping.
    const float f = (float)(int32_t)((uint32_t)src->scale * (uint32_t)dst->multiplier);
    const float* in = static_cast<const float*>(src->data);
    for (int64_t i = 0; i < n; ++i) {
        // Unlike quantize_value, this truncates before clamping, so the 0 that NaN gives is also
        // brought into the destination's range.
        int32_t v = float_to_i32(in[i] * f - (float)dst->zero);
        if (v < dst->min_value) v = dst->min_value;
        else if (v > dst->max_value) v = dst->max_value;
        store_narrow(out, dst_offset + i, (int32_t)des, v);
    }
}
