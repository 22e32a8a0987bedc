// Framer and Accumulate layers.
#include "nn/layers/framer.h"

#include <stddef.h>
#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/layers/tensor_walk.h"
#include "nn/nn_assert.h"

namespace {

// ---- Framer ----

// The window geometry: T slots of one frame each. Frames as columns: the
// output holds F rows of T elements, the frame F elements; frames as rows:
// the output holds T rows of `row` bytes, the frame one such row.
struct FramerPlan {
    // Both pointers are borrowed from the layer. A plan is rebuilt on each call and does not
    // outlive it, so it follows the shapes and buffers of the moment.
    Tensor* x;
    Tensor* y;
    bool columns;
    // In order: T, F (0 and not read when frames are rows), the element size in bytes, and the
    // byte distance between output rows.
    int64_t t, f, es, row;
};

// Takes the geometry from the tensors, not from the window field, and establishes that
// framer_write stays inside both buffers. framer_init calls it with need_data false, before
// buffers have to exist, and with logging; the forwards do the reverse. A missing or
// zero-dimensional tensor gives false without a message.
bool framer_plan(const Layer* layer, FramerPlan* p, bool need_data, bool log) {
    const FramerLayer* fr = reinterpret_cast<const FramerLayer*>(layer);
    p->x = layer->input;
    p->y = layer->output;
    if (!p->x || !p->y || p->y->ndim < 1 || p->x->ndim < 1) return false;
    p->columns = fr->time_on_last_axis != 0;
    p->es = p->y->elem_size;
    if (p->columns) {
        p->t = DIM_W(p->y);
        p->f = DIM_W(p->x);
        // Output rows count as packed whatever strides the tensor has. With T = 4, F = 3 and
        // 4-byte elements a row is 16 bytes, the output needs 48, and element 2 of the frame for
        // slot 1 lands at byte 2 * 16 + 1 * 4 = 36.
        p->row = nn_mul(p->t, p->es);
        if (!nn_verify(p->x->elem_size == p->y->elem_size, log, "input->elem_size == output->elem_size")) return false;
        if (!nn_verify(p->t >= 1, log, "T >= 1")) return false;
        return nn_fits(p->y, nn_mul(p->f, p->row), need_data, log, "tensor_size(output) >= F * T * elem_size") &&
               nn_fits(p->x, nn_mul(p->f, p->es), need_data, log, "tensor_size(input) >= F * elem_size");
    }
    // A 1-D output is a window of one frame, and its single row is the whole tensor.
    p->t = p->y->ndim >= 2 ? DIM_H(p->y) : 1;
    p->f = 0;
    p->row = p->y->ndim >= 2 ? STRIDE_H(p->y) : tensor_size(p->y);
    if (!nn_verify(p->t >= 1 && p->row >= 0, log, "T >= 1")) return false;
    // The input must hold a whole output stride, padding included, because framer_write copies
    // that many bytes from it.
    return nn_fits(p->y, nn_mul(p->t, p->row), need_data, log, "tensor_size(output) >= T * STRIDE_H(output)") &&
           nn_fits(p->x, p->row, need_data, log, "tensor_size(input) >= STRIDE_H(output)");
}

// Writes the frame into slot `slot` (0 <= slot < T).
void framer_write(const FramerPlan& p, int64_t slot) {
    uint8_t* out = static_cast<uint8_t*>(p.y->data);
    const uint8_t* in = static_cast<const uint8_t*>(p.x->data);
    if (p.columns) {
        // The frame is scattered, one element to each output row. memmove keeps this defined even
        // if the frame and the output overlap.
        for (int64_t r = 0; r < p.f; ++r) memmove(out + r * p.row + slot * p.es, in + r * p.es, (size_t)p.es);
    } else if (p.row > 0) {
        memmove(out + slot * p.row, in, (size_t)p.row);
    }
}

// ---- Accumulate ----

// Both tensors ordinary with their buffers, of one shape and data type, and
// the walk over that shape inside both buffers.
bool same_walk(const Tensor* dst, const Tensor* src) {
    // The pointers come first because later lines read through them; accumulate() and
    // divide_by_scalar() pass theirs on untested.
    if (!dst || !src || IS_BINARY_TENSOR(dst) || IS_BINARY_TENSOR(src) || !dst->data || !src->data) return false;
    if (dst->ndim != src->ndim || dst->ndim < 1 || dst->ndim > MAX_NDIM) return false;
    if (dst->data_type != src->data_type || dst->elem_size != src->elem_size) return false;
    for (int32_t d = 0; d < src->ndim; ++d)
        if (dst->dims[d] != src->dims[d]) return false;
    // The dims are equal by now, so those of src serve both walks. Each tensor keeps its own
    // strides and is held against its own size, so a padded tensor can be combined with a packed
    // one.
    const int64_t rs = nn_walk_reach(src->ndim, src->dims, src->strides, src->elem_size);
    const int64_t rd = nn_walk_reach(src->ndim, src->dims, dst->strides, dst->elem_size);
    return rs >= 0 && rd >= 0 && rs <= tensor_size(src) && rd <= tensor_size(dst);
}

// Adds in place. A false result means dst was not touched.
bool accumulate_checked(Tensor* dst, const Tensor* src) {
    if (!same_walk(dst, src)) return false;
    uint8_t* d = static_cast<uint8_t*>(dst->data);
    const uint8_t* s = static_cast<const uint8_t*>(src->data);
    switch (src->data_type) {
        case DATATYPE_FLOAT32:
            nn_walk2(src->ndim, src->dims, dst->strides, src->strides, [&](int64_t a, int64_t b) {
                float x, y;
                memcpy(&x, d + a, 4);
                memcpy(&y, s + b, 4);
                x += y;
                memcpy(d + a, &x, 4);
            });
            break;
        case DATATYPE_INT32:
            nn_walk2(src->ndim, src->dims, dst->strides, src->strides, [&](int64_t a, int64_t b) {
                // Unsigned addition gives the wrap-around that signed overflow would leave
                // undefined: 2147483647 + 1 is stored as -2147483648.
                uint32_t x, y;
                memcpy(&x, d + a, 4);
                memcpy(&y, s + b, 4);
                x += y;
                memcpy(d + a, &x, 4);
            });
            break;
        case DATATYPE_INT8:
            // The cast keeps the low 8 bits, so 127 + 1 is stored as 0x80, which reads back as
            // -128.
            nn_walk2(src->ndim, src->dims, dst->strides, src->strides,
                     [&](int64_t a, int64_t b) { d[a] = (uint8_t)(d[a] + s[b]); });
            break;
        // Another data type leaves dst as it was and still counts as success, so
        // accumulate_forward goes on.
        default:
            break;
    }
    return true;
}

bool divide_checked(Tensor* dst, const Tensor* src, int32_t n) {
    if (!same_walk(dst, src)) return false;
    uint8_t* d = static_cast<uint8_t*>(dst->data);
    const uint8_t* s = static_cast<const uint8_t*>(src->data);
    switch (src->data_type) {
        case DATATYPE_FLOAT32: {
            // A zero n is not special here: the float division yields an infinity or NaN, where
            // the integer cases store 0.
            const float fn = (float)n;
            nn_walk2(src->ndim, src->dims, dst->strides, src->strides, [&](int64_t a, int64_t b) {
                float y;
                memcpy(&y, s + b, 4);
                y = y / fn;
                memcpy(d + a, &y, 4);
            });
            break;
        }
        case DATATYPE_INT32:
            nn_walk2(src->ndim, src->dims, dst->strides, src->strides, [&](int64_t a, int64_t b) {
                int32_t y;
                memcpy(&y, s + b, 4);
                // In 64 bits, so that INT32_MIN / -1 wraps instead of trapping.
                const uint32_t q = n == 0 ? 0u : (uint32_t)(int64_t)((int64_t)y / n);
                memcpy(d + a, &q, 4);
            });
            break;
        case DATATYPE_INT8:
            nn_walk2(src->ndim, src->dims, dst->strides, src->strides, [&](int64_t a, int64_t b) {
                // The cast restores the sign before the division: byte 0xF9 is -7, and -7 / 2
                // truncates to -3. For -128 / -1 the quotient 128 is stored as byte 0x80, again
                // -128.
                const int32_t y = (int8_t)s[b];
                d[a] = n == 0 ? 0 : (uint8_t)(uint32_t)(int32_t)((int64_t)y / n);
            });
            break;
        default:
            break;
    }
    return true;
}

// Gives a planned accumulator the input's shape and clears it.
void accumulator_reset(Tensor* t, const Tensor* in) {
    if (t == nullptr || IS_BINARY_TENSOR(t)) return;
    // A tensor that is not planned keeps its shape and is just cleared. Strides are byte
    // distances, so those of the input are passed on only when the element sizes agree.
    if (in && (t->flags & TENSOR_FLAG_PLANNED))
        tensor_set_dimension(t, in->ndim, in->dims, t->elem_size == in->elem_size ? in->strides : nullptr);
    tensor_set_zero(t);
    t->rows = 0;
}

}  // namespace

// ---- Framer ----

extern "C" Layer* framer_new(void* buffer, uint32_t* size, uint32_t flags, int32_t window, int32_t shift,
                             uint32_t time_on_last_axis) {
    // The position is left alone here, since framer_init sets it before the first frame.
    Layer* layer = layer_new_record(buffer, size, sizeof(FramerLayer), flags, LAYER_TYPE_FRAMER);
    if (layer == nullptr) return nullptr;
    FramerLayer* fr = reinterpret_cast<FramerLayer*>(layer);
    fr->window = window;
    fr->shift = shift;
    fr->time_on_last_axis = time_on_last_axis;
    return layer;
}

extern "C" Layer* framer_load(uint8_t** cursor, LayerInfo* info) {
    // The flag is read from the record before it is loaded, because the forward function has to be
    // handed to the load itself.
    const bool incremental = cursor && *cursor && (reinterpret_cast<const Layer*>(*cursor)->flags & LAYER_FLAG_INCREMENTAL);
    Layer* layer = layer_load_sized(cursor, info, sizeof(FramerLayer), framer_init,
                                    incremental ? framer_incremental_forward : framer_forward);
    if (layer == nullptr) return nullptr;
    const Tensor* in = layer->input;
    // A mismatch is reported, but the layer is still returned.
    if (in && in->ndim >= 2) nn_check(DIM_H(in) == 1, "1 == DIM_H(framer->layer.input)");
    return layer;
}

extern "C" int framer_init(Layer* layer) {
    FramerLayer* fr = reinterpret_cast<FramerLayer*>(layer);
    fr->position = 0;
    if (layer->input && layer->input->ndim >= 1) {
        const int64_t f = DIM_W(layer->input);
        // The last two entries are what framer_plan reads back as DIM_H and DIM_W. An input 40
        // wide with a window of 10 gives {1, 10, 40} for rows and {1, 40, 10} for columns.
        const int64_t dims[3] = {1, fr->time_on_last_axis ? f : fr->window, fr->time_on_last_axis ? fr->window : f};
        nn_shape_planned(layer->output, 3, dims, nullptr);
    }
    layer_init(layer);
    FramerPlan p;
    // Findings are logged and the result stays 0; framer_forward repeats the tests and fails
    // there. The incremental form is exempt because it gives a shift of 0 a meaning of its own.
    if (framer_plan(layer, &p, false, true) && !IS_INCREMENTAL(layer))
        nn_verify(fr->shift >= 1 && fr->shift <= p.t, true, "framer->shift >= 1 && framer->shift <= T");
    return 0;
}

extern "C" int framer_forward(Layer* layer) {
    FramerLayer* fr = reinterpret_cast<FramerLayer*>(layer);
    FramerPlan p;
    if (!framer_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    // A position equal to T is valid: the window was output by the last call and has not slid yet.
    if (fr->shift < 1 || fr->shift > p.t || fr->position < 0 || fr->position > p.t) return LAYER_RESULT_ERROR;
    if (fr->position == p.t) {
        // The window is full: it slides by `shift` frames.
        uint8_t* out = static_cast<uint8_t*>(p.y->data);
        // Sliding waits for the next frame so that the finished window stays readable between
        // calls. With T = 4 and shift = 2, the fourth call returns OK; the fifth moves slots 2 and
        // 3 to 0 and 1, writes slot 2 and needs more; the sixth fills slot 3 and returns OK.
        const int64_t keep = p.t - fr->shift;
        if (p.columns) {
            for (int64_t r = 0; r < p.f; ++r)
                memmove(out + r * p.row, out + r * p.row + fr->shift * p.es, (size_t)(keep * p.es));
        } else {
            memmove(out, out + fr->shift * p.row, (size_t)(keep * p.row));
        }
        fr->position -= fr->shift;
    }
    framer_write(p, fr->position);
    fr->position += 1;
    if (fr->position < p.t) return LAYER_RESULT_NEED_MORE;
    // This form counts completed windows, whereas the incremental one counts every input frame.
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// Overwrites the oldest slot instead of moving data, so the output is in ring order: once the ring
// is full, the oldest frame sits at the position left after the call.
extern "C" int framer_incremental_forward(Layer* layer) {
    FramerLayer* fr = reinterpret_cast<FramerLayer*>(layer);
    FramerPlan p;
    if (!framer_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    if (fr->position < 0 || fr->position >= p.t) return LAYER_RESULT_ERROR;
    framer_write(p, fr->position);
    fr->position += 1;
    if (fr->position >= p.t) fr->position = 0;
    nn_count_frame(layer);
    // The count includes the frame just written and decides when a window is due. With T = 4 and
    // shift = 2, OK comes at frames 4, 6 and 8.
    const int64_t n = layer->frames;
    if (n < p.t) return LAYER_RESULT_NEED_MORE;
    // Without a shift the window is reported once, when it first fills; this test also keeps the
    // remainder below from dividing by zero.
    if (fr->shift == 0) return n == p.t ? LAYER_RESULT_OK : LAYER_RESULT_NEED_MORE;
    return (n - p.t) % fr->shift == 0 ? LAYER_RESULT_OK : LAYER_RESULT_NEED_MORE;
}

// ---- Accumulate ----

extern "C" Layer* accumulate_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(AccumulateLayer), flags, LAYER_TYPE_ACCUMULATE);
}

extern "C" Layer* accumulate_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(AccumulateLayer), accumulate_init, accumulate_forward);
    if (layer == nullptr) return nullptr;
    AccumulateLayer* acc = reinterpret_cast<AccumulateLayer*>(layer);
    // The pointer is derived from the output list on each load; null turns the mean off.
    acc->mean_output = nn_list_count(layer->outputs) >= 2 ? nn_output(layer, 1) : nullptr;
    if (layer->input && layer->output)
        nn_check(layer->input->num_elems == layer->output->num_elems,
                 "layer->input->num_elems == layer->output->num_elems");
    return layer;
}

extern "C" int accumulate_init(Layer* layer) {
    AccumulateLayer* acc = reinterpret_cast<AccumulateLayer*>(layer);
    const Tensor* in = layer->input;
    Tensor* outs[2] = {layer->output, acc->mean_output};
    int rc = 0;
    for (Tensor* t : outs) {
        // A binary output fails the initialisation, but the loop goes on so that the other output
        // is still cleared.
        if (t && !nn_check(!IS_BINARY_TENSOR(t), "!(out->flags & TENSOR_FLAG_BINARY_TENSOR)")) {
            rc = 1;
            continue;
        }
        accumulator_reset(t, in);
        if (t && in)
            nn_verify(t->data_type == in->data_type && is_same_dimension(t, in), true,
                      "out->data_type == in->data_type && is_same_dimension(out, in)");
    }
    layer_init(layer);
    return rc;
}

extern "C" int accumulate_forward(Layer* layer) {
    AccumulateLayer* acc = reinterpret_cast<AccumulateLayer*>(layer);
    if (!accumulate_checked(layer->output, layer->input)) return LAYER_RESULT_ERROR;
    // The mean is taken after the sum is updated and before the frame is counted, hence the + 1:
    // on the third input frames is 2 and the sum is divided by 3.
    if (acc->mean_output &&
        !divide_checked(acc->mean_output, layer->output, (int32_t)((uint32_t)layer->frames + 1u)))
        return LAYER_RESULT_ERROR;
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// The result is dropped, so a refused pair leaves dst unchanged without a report.
extern "C" void accumulate(Tensor* dst, const Tensor* src) { accumulate_checked(dst, src); }

extern "C" void divide_by_scalar(Tensor* dst, const Tensor* src, int32_t n) { divide_checked(dst, src, n); }
