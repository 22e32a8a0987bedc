// Activation and single-input function layers.
#include "nn/layers/activations.h"

#include <math.h>

#include "nn/layers/layer_access.h"
#include "nn/layers/quantize.h"
#include "nn/nn_assert.h"

namespace {

const char kFloatInput[] = "layer->input->data_type == DATATYPE_ACCU_TYPE";

// The test goes by element size and the binary flag, not by data_type. Null gives false, so
// callers need no null check of their own.
bool is_float(const Tensor* t) { return t != nullptr && t->elem_size == 4 && !IS_BINARY_TENSOR(t); }

// Input and output of a value-by-value layer: the elements processed are the
// fewer of the two counts, and both buffers must hold them.
bool unary_plan(const Layer* layer, int64_t* n) {
    const Tensor *x = layer->input, *y = layer->output;
    if (!is_float(x) || !is_float(y)) return false;
    *n = x->num_elems < y->num_elems ? x->num_elems : y->num_elems;
    // A negative count is refused, and both sizes are tested in bytes, at 4 per element.
    return *n >= 0 && nn_holds(x, nn_mul(*n, 4)) && nn_holds(y, nn_mul(*n, 4));
}

// The plan is made again on every step, so a changed shape or buffer is noticed. Each value is
// read before the same index is written, so input and output may be the same buffer. A refused
// step leaves the frame counter alone.
template <class F>
int map_values(Layer* layer, F f) {
    int64_t n;
    if (!unary_plan(layer, &n)) return LAYER_RESULT_ERROR;
    const float* x = static_cast<const float*>(layer->input->data);
    float* y = static_cast<float*>(layer->output->data);
    for (int64_t i = 0; i < n; ++i) y[i] = f(x[i]);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// Tanh, Log, Sqrt and Exp: an input scale of 2 or more multiplies first.
template <class F>
int scaled_function(Layer* layer, F f) {
    if (!layer->input) return LAYER_RESULT_ERROR;
    nn_check(layer->input->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
    const int32_t s = layer->input->scale;
    // Scales of 1, 0 and below leave the input as it is. With a scale of 4, an input of 0.5
    // reaches f as 2.0.
    if (s < 2) return map_values(layer, f);
    const float fs = static_cast<float>(s);
    return map_values(layer, [&](float v) {
        const float scaled = v * fs;
        return f(scaled);
    });
}

// This is the shared loader of the header-only layers whose input must be float. A wrong data type
// is checked for but does not refuse the record: the layer is returned either way.
Layer* float_input_load(uint8_t** cursor, LayerInfo* info, LayerForwardFn forward) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(Layer), layer_init_with_same_output_type, forward);
    if (layer && layer->input) nn_check(layer->input->data_type == DATATYPE_ACCU_TYPE, kFloatInput);
    return layer;
}

// ---- streamed, possibly channel-last inputs (HardTanh, Clip, MaxOut) ----

struct Planes {
    // Channels, height and width come from the last three dimensions, so leading dimensions are
    // not part of the product c * h * w.
    int64_t c, h, w;
    // When set, the input is ordered height, width, channel. The output is written channel first
    // in both cases.
    bool channel_last;
    bool step;      // only the newest column
    int64_t column;  // that column
};

// This describes how the current step walks the input. It reads the frame counter, so it must run
// before the step is counted.
Planes planes_of(const Layer* layer) {
    const Tensor* x = layer->input;
    Planes p;
    p.c = nn_dim_from_end(x, 3);
    p.h = nn_dim_from_end(x, 2);
    p.w = x->ndim >= 1 ? DIM_W(x) : 1;
    // The layout comes from the preceding layer's flag, so prev has to be linked before forward
    // runs; without a preceding layer the input is taken as channel first.
    p.channel_last = layer->prev != nullptr && (layer->prev->flags & LAYER_FLAG_TRANSPOSE_OUTPUT) != 0;
    // The first step after init has frames at 0 and handles every column. The width test also
    // guards the modulo below against zero.
    p.step = IS_INCREMENTAL(layer) && layer->frames != 0 && p.w > 0;
    // The column cycles through the width: for w = 4, frames 1, 2 and 5 give columns 0, 1 and 0.
    // The unsigned cast keeps the result non-negative once the counter has wrapped into negative
    // values.
    p.column = p.step ? static_cast<int64_t>((static_cast<uint32_t>(layer->frames) - 1u) % static_cast<uint64_t>(p.w)) : 0;
    return p;
}

// HardTanh and Clip share this body. A step touches one column, a channel-last input is reordered
// while it is clamped, and the remaining case is a flat pass over the elements.
template <class Clamp>
int clamp_forward(Layer* layer, Clamp clamp) {
    const Tensor *xt = layer->input, *yt = layer->output;
    if (!is_float(xt) || !is_float(yt) || xt->ndim < 1) return LAYER_RESULT_ERROR;
    const Planes p = planes_of(layer);
    const int64_t chw = nn_mul3(p.c, p.h, p.w);
    const float* x = static_cast<const float*>(xt->data);
    float* y = static_cast<float*>(yt->data);
    if (p.step || p.channel_last) {
        // These paths index by c, h and w, so both buffers must hold the full product even when
        // only one column is touched.
        if (!nn_holds(xt, nn_mul(chw, 4)) || !nn_holds(yt, nn_mul(chw, 4))) return LAYER_RESULT_ERROR;
        if (p.step && !p.channel_last) {
            // Channels and heights are walked as one list of c * h rows, since the column index is
            // the same in each of them.
            for (int64_t r = 0; r < p.c * p.h; ++r) y[r * p.w + p.column] = clamp(x[r * p.w + p.column]);
        } else if (p.step) {
            // Source and target indices differ here. With c = 2, h = 3, w = 4 and column 1,
            // channel 1 at height 2 is read from x[(2 * 4 + 1) * 2 + 1] = x[19] and written to
            // y[(1 * 3 + 2) * 4 + 1] = y[21].
            for (int64_t h = 0; h < p.h; ++h)
                for (int64_t c = 0; c < p.c; ++c)
                    y[(c * p.h + h) * p.w + p.column] = clamp(x[(h * p.w + p.column) * p.c + c]);
        } else {
            // Height and width keep their order, so they are merged into one index k and only the
            // channel moves to the front. Input and output must not share memory, or values would
            // be overwritten before they are read.
            const int64_t hw = p.h * p.w;
            for (int64_t c = 0; c < p.c; ++c)
                for (int64_t k = 0; k < hw; ++k) y[c * hw + k] = clamp(x[k * p.c + c]);
        }
    } else {
        // With equal layouts the shape does not matter, so this path goes by element counts and
        // takes the smaller one.
        const int64_t n = xt->num_elems < yt->num_elems ? xt->num_elems : yt->num_elems;
        if (!nn_holds(xt, nn_mul(n, 4)) || !nn_holds(yt, nn_mul(n, 4))) return LAYER_RESULT_ERROR;
        for (int64_t i = 0; i < n; ++i) y[i] = clamp(x[i]);
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// A NaN fails both comparisons and passes through unchanged. The lower bound is tested first.
struct Clamp {
    float lo, hi;
    float operator()(float v) const { return v < lo ? lo : (v > hi ? hi : v); }
};

// ---- Softmax and LogSoftmax ----

// The shared first steps of a row: the row's maximum m (first element,
// replaced by every later one that is greater), dst = expf(x - m) and the
// sum of dst in order, from 0.
template <class Src>
float exp_shifted_row(float* dst, Src src, int64_t n, float* max_out) {
    // The first element is read without a test, so n must be at least 1; callers check that.
    float m = src(0);
    for (int64_t i = 1; i < n; ++i)
        if (src(i) > m) m = src(i);
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        // Subtracting the maximum keeps finite exponents at 0 or below, so expf cannot overflow,
        // and the largest element adds 1, so the sum cannot be 0. The row 1000, 999 gives 1 and
        // about 0.368, where expf(1000) alone would be infinite.
        float d = src(i) - m;
        d = expf(d);
        dst[i] = d;
        sum += d;
    }
    *max_out = m;
    return sum;
}

// One row through an accessor of the source values.
template <class Src>
float softmax_row(float* dst, Src src, int64_t n) {
    float m;
    const float sum = exp_shifted_row(dst, src, n, &m);
    // For the row 1000, 999 the sum is about 1.368 and the results are about 0.731 and 0.269. The
    // return value is this sum of shifted exponentials, not the sum of the results.
    for (int64_t i = 0; i < n; ++i) dst[i] = dst[i] / sum;
    return sum;
}

// Here dst first serves as scratch space for the exponentials, and src is read again after it has
// been filled, so the two must not overlap.
template <class Src>
void logsoftmax_row(float* dst, Src src, int64_t n) {
    float m;
    const float sum = exp_shifted_row(dst, src, n, &m);
    // The logarithm of exp(x - m) / sum equals x - (log(sum) + m), which avoids taking the log of
    // a tiny quotient. For 1000, 999 l is about 1000.313 and the results are about -0.313 and
    // -1.313.
    const float l = logf(sum) + m;
    for (int64_t i = 0; i < n; ++i) dst[i] = src(i) - l;
}

// Softmax and LogSoftmax records share one layout, so their loaders differ only in the functions
// and the message passed in.
Layer* softmax_like_load(uint8_t** cursor, LayerInfo* info, LayerInitFn init, LayerForwardFn forward,
                         const char* axis_check) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    Layer* layer = layer_load_sized(cursor, info, sizeof(SoftmaxLayer), init, forward);
    if (!layer) return nullptr;
    // A record shorter than SoftmaxLayer has been refused above; a longer one is checked for here
    // but still loaded.
    nn_check(layer->size == sizeof(SoftmaxLayer), "p == ((int8_t*)layer) + layer->size");
    const SoftmaxLayer* s = reinterpret_cast<const SoftmaxLayer*>(layer);
    // An axis equal to ndim is accepted: every value then forms a row of its own. Forward compares
    // dimension numbers with the axis and does not index by it.
    if (layer->input) nn_check(s->axis >= 0 && s->axis <= layer->input->ndim, axis_check);
    return layer;
}

int softmax_like_init(Layer* layer) {
    const SoftmaxLayer* s = reinterpret_cast<const SoftmaxLayer*>(layer);
    const Tensor* x = layer->input;
    if (x && layer->output && x->ndim >= 1) {
        int64_t dims[MAX_NDIM];
        for (int32_t d = 0; d < x->ndim && d < MAX_NDIM; ++d) dims[d] = x->dims[d];
        // The output gathers out_rows rows over several steps: an input of 1 x 40 with out_rows =
        // 8 asks for an output of 8 x 40. With out_rows = 1 the input's first dimension is kept.
        if (s->out_rows != 1) dims[0] = s->out_rows;
        nn_shape_planned(layer->output, x->ndim, dims, nullptr);
    }
    // This also sets the output's rows to 0, so the first step writes at the top.
    return layer_init(layer);
}

// Each step normalises the whole input row by row and writes the result at the output's current
// append position. The template flag chooses the row function.
template <bool Log>
int softmax_like_forward(Layer* layer) {
    const SoftmaxLayer* s = reinterpret_cast<const SoftmaxLayer*>(layer);
    Tensor *x = layer->input, *y = layer->output;
    if (!is_float(x) || !is_float(y) || x->ndim < 1 || x->ndim > MAX_NDIM) return LAYER_RESULT_ERROR;
    int64_t outer = 1, inner = 1;
    for (int32_t d = 0; d < x->ndim; ++d) {
        // Dimensions before the axis count the rows and the others form one row. A 2 x 3 x 4 input
        // with axis 1 gives 2 rows of 12 values.
        if (d < s->axis) outer = nn_mul(outer, x->dims[d]);
        else inner = nn_mul(inner, x->dims[d]);
    }
    const int64_t total = nn_mul(outer, inner);
    // Rows are appended until out_rows are filled, then written from row 0.
    const int64_t r = static_cast<int64_t>(y->rows) + x->dims[0] <= s->out_rows && y->rows >= 0 ? y->rows : 0;
    // This is the byte offset of row r, with the input's stride as the row size: row 3 with a
    // stride of 160 starts at byte 480.
    const int64_t start = nn_mul(r, x->strides[0] < 0 ? -1 : x->strides[0]);
    // The output has to hold the offset plus the whole step, not just the step.
    if (start < 0 || !nn_holds(x, nn_mul(total, 4)) || !nn_holds(y, start + nn_mul(total, 4)))
        return LAYER_RESULT_ERROR;
    const bool rescale = x->scale != 1 || x->step_size_q != y->step_size_q;
    const float factor = static_cast<float>(x->scale);
    const float* src = static_cast<const float*>(x->data);
    float* dst = reinterpret_cast<float*>(static_cast<uint8_t*>(y->data) + start);
    // The row functions read element 0 without a test, so empty rows must be skipped.
    if (inner > 0) {
        for (int64_t o = 0; o < outer; ++o) {
            const float* row = src + o * inner;
            // Scaling happens on each read, so the input buffer stays unchanged and the row
            // functions need not know about it.
            auto at = [&](int64_t i) { return rescale ? row[i] * factor : row[i]; };
            if (Log) logsoftmax_row(dst + o * inner, at, inner);
            else softmax_row(dst + o * inner, at, inner);
        }
    }
    // The count is not reset here. With out_rows = 8 and one row per step, rows 0 to 7 are filled,
    // and from then on row 0 is written until rows is lowered, as layer_init does. The unsigned
    // sum wraps instead of overflowing, and a negative count is treated as row 0 above.
    y->rows = static_cast<int32_t>(static_cast<uint32_t>(y->rows) + static_cast<uint32_t>(x->dims[0]));
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- MaxOut ----

struct MaxOutPlan {
    Planes p;
    // This is the output's channel count, which is also the distance between the two input
    // channels of a pair.
    int64_t co;
};

// Init calls this with log on and need_data off, forward the other way round, so each forward step
// tests the shapes again without asking for a log.
bool maxout_plan(const Layer* layer, MaxOutPlan* m, bool need_data, bool log) {
    const Tensor *x = layer->input, *y = layer->output;
    if (!x || !y || x->ndim < 1) return false;
    if (!nn_verify(x->elem_size == 4 && y->elem_size == 4, log, "input->elem_size==sizeof(accu_type)")) return false;
    m->p = planes_of(layer);
    m->co = nn_dim_from_end(y, 3);
    // The division rounds down: 5 input channels need 2 output channels, and the fifth channel is
    // not read.
    if (!nn_verify(m->co == m->p.c / 2, log, "num_output_channels == num_input_channels / 2")) return false;
    return nn_fits(x, nn_mul4(m->p.c, m->p.h, m->p.w, 4), need_data, log, "tensor_size(input) >= C * H * W * 4") &&
           nn_fits(y, nn_mul4(m->co, m->p.h, m->p.w, 4), need_data, log, "tensor_size(output) >= C/2 * H * W * 4");
}

}  // namespace

extern "C" {

// This record and the six below consist of the header alone, so there are no parameters to fill
// in. As in layer_new_record, a null result can mean that only the size was asked for.
Layer* relu_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_RELU);
}
Layer* tanh_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_TANH);
}
Layer* sigmoid_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_SIGMOID);
}
Layer* log_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_LOG);
}
Layer* sqrt_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_SQRT);
}
Layer* exp_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_EXP);
}
Layer* maxout_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_MAX_OUT);
}

// The bounds are stored as integers and become floats in hardtanh_forward. They are written only
// when a record was built, since a size query returns null.
Layer* hardtanh_new(void* buffer, uint32_t* size, uint32_t flags, int32_t min, int32_t max) {
    Layer* layer = layer_new_record(buffer, size, sizeof(HardTanhLayer), flags, LAYER_TYPE_HARD_TANH);
    if (layer) {
        reinterpret_cast<HardTanhLayer*>(layer)->min = min;
        reinterpret_cast<HardTanhLayer*>(layer)->max = max;
    }
    return layer;
}

Layer* clip_new(void* buffer, uint32_t* size, uint32_t flags, float min, float max) {
    Layer* layer = layer_new_record(buffer, size, sizeof(ClipLayer), flags, LAYER_TYPE_CLIP);
    if (layer) {
        reinterpret_cast<ClipLayer*>(layer)->min = min;
        reinterpret_cast<ClipLayer*>(layer)->max = max;
    }
    return layer;
}

// Both softmax types store the same two fields, so only the type id tells their records apart.
static Layer* softmax_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, int32_t axis,
                             int32_t out_rows) {
    Layer* layer = layer_new_record(buffer, size, sizeof(SoftmaxLayer), flags, type);
    if (layer) {
        reinterpret_cast<SoftmaxLayer*>(layer)->axis = axis;
        reinterpret_cast<SoftmaxLayer*>(layer)->out_rows = out_rows;
    }
    return layer;
}

Layer* softmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows) {
    return softmax_record(buffer, size, flags, LAYER_TYPE_SOFTMAX, axis, out_rows);
}
Layer* logsoftmax_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t out_rows) {
    return softmax_record(buffer, size, flags, LAYER_TYPE_LOG_SOFTMAX, axis, out_rows);
}

// Unlike float_input_load, this compares the two shapes instead of the data type. A difference
// does not refuse the layer.
Layer* relu_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(Layer), layer_init_with_same_output_type, relu_forward);
    if (layer && layer->input && layer->output)
        nn_check(is_same_dimension(layer->input, layer->output), "is_same_dimension(layer->input, layer->output)");
    return layer;
}
Layer* tanh_load(uint8_t** cursor, LayerInfo* info) { return float_input_load(cursor, info, tanh_forward); }
Layer* sigmoid_load(uint8_t** cursor, LayerInfo* info) { return float_input_load(cursor, info, sigmoid_forward); }
Layer* log_load(uint8_t** cursor, LayerInfo* info) { return float_input_load(cursor, info, log_forward); }
Layer* sqrt_load(uint8_t** cursor, LayerInfo* info) { return float_input_load(cursor, info, sqrt_forward); }
Layer* exp_load(uint8_t** cursor, LayerInfo* info) { return float_input_load(cursor, info, exp_forward); }

Layer* hardtanh_load(uint8_t** cursor, LayerInfo* info) {
    // Asking for the full HardTanhLayer size ensures that min and max lie inside the record before
    // forward reads them.
    return layer_load_sized(cursor, info, sizeof(HardTanhLayer), layer_init_with_same_output_type, hardtanh_forward);
}
Layer* clip_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, sizeof(ClipLayer), layer_init_with_same_output_type, clip_forward);
}
Layer* maxout_load(uint8_t** cursor, LayerInfo* info) {
    // MaxOut needs its own init because its output has half the input's channels, so the input's
    // shape cannot simply be copied.
    return layer_load_sized(cursor, info, sizeof(Layer), maxout_init, maxout_forward);
}
Layer* softmax_load(uint8_t** cursor, LayerInfo* info) {
    return softmax_like_load(cursor, info, softmax_init, softmax_forward,
                             "softmax->axis >= 0 && softmax->axis <= layer->input->ndim");
}
Layer* logsoftmax_load(uint8_t** cursor, LayerInfo* info) {
    return softmax_like_load(cursor, info, logsoftmax_init, logsoftmax_forward,
                             "logsoftmax->axis >= 0 && logsoftmax->axis <= layer->input->ndim");
}

int softmax_init(Layer* layer) { return softmax_like_init(layer); }
int logsoftmax_init(Layer* layer) { return softmax_like_init(layer); }

int maxout_init(Layer* layer) {
    const Tensor* x = layer->input;
    if (x && layer->output && x->ndim >= 1 && x->ndim <= MAX_NDIM) {
        int64_t dims[MAX_NDIM];
        for (int32_t d = 0; d < x->ndim; ++d) dims[d] = x->dims[d];
        // The channel dimension is index 1 with four dimensions and index 0 with three, matching
        // the count from the end in maxout_plan. An input of 1 x 64 x 20 x 8 gives 1 x 32 x 20 x
        // 8.
        dims[x->ndim > 3 ? 1 : 0] /= 2;
        nn_shape_planned(layer->output, x->ndim, dims, nullptr);
    }
    // The counters are reset first, so the plan below sees frames at 0 and describes a full pass.
    layer_init(layer);
    MaxOutPlan m;
    // Shapes that do not fit make init return 1, whereas the softmax init ends in layer_init,
    // which returns 0.
    return maxout_plan(layer, &m, false, true) ? 0 : 1;
}

int relu_forward(Layer* layer) {
    // Unequal counts do not stop the step; map_values then handles the smaller count.
    if (layer->input && layer->output)
        nn_check(layer->input->num_elems == layer->output->num_elems, "input->num_elems == output->num_elems");
    // The IEEE maximum with +0: NaN stays, -0 becomes +0.
    return map_values(layer, [](float v) { return v != v ? v : (v > 0.0f ? v : 0.0f); });
}

int tanh_forward(Layer* layer) {
    return scaled_function(layer, [](float v) { return tanhf(v); });
}
// The input range is not tested: 0 gives minus infinity and negative values give NaN.
int log_forward(Layer* layer) {
    return scaled_function(layer, [](float v) { return logf(v); });
}
// Negative inputs are not tested for and give NaN.
int sqrt_forward(Layer* layer) {
    return scaled_function(layer, [](float v) { return sqrtf(v); });
}
int exp_forward(Layer* layer) {
    return scaled_function(layer, [](float v) { return expf(v); });
}

// The input is first copied into the output tensor and the function then runs in place there, so
// only the output has to pass the float test.
int sigmoid_forward(Layer* layer) {
    if (!layer->input || !is_float(layer->output)) return LAYER_RESULT_ERROR;
    nn_check(layer->input->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
    Tensor* y = layer->output;
    // The output's size must be tested before the copy and the loop write to it.
    if (!nn_holds(y, nn_mul(y->num_elems, 4))) return LAYER_RESULT_ERROR;
    copy_tensor(y, layer->input, 0);
    float* p = static_cast<float*>(y->data);
    // Large inputs need no special case: for -100, expf(100) overflows to infinity and the result
    // is 0; for 100 the result is 1.
    for (int32_t i = 0; i < y->num_elems; ++i) p[i] = 1.0f / (1.0f + expf(-p[i]));
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int hardtanh_forward(Layer* layer) {
    const HardTanhLayer* h = reinterpret_cast<const HardTanhLayer*>(layer);
    return clamp_forward(layer, Clamp{static_cast<float>(h->min), static_cast<float>(h->max)});
}

int clip_forward(Layer* layer) {
    const ClipLayer* c = reinterpret_cast<const ClipLayer*>(layer);
    return clamp_forward(layer, Clamp{c->min, c->max});
}

// Each output value is the larger of input channels c and c + co at the same position. With 4
// input channels, channel 0 pairs with 2 and channel 1 with 3.
int maxout_forward(Layer* layer) {
    MaxOutPlan m;
    if (!maxout_plan(layer, &m, true, false)) return LAYER_RESULT_ERROR;
    const Planes& p = m.p;
    const float* x = static_cast<const float*>(layer->input->data);
    float* y = static_cast<float*>(layer->output->data);
    // The comparison is false when either side is NaN, so b is returned: a NaN survives only if it
    // is in the second channel of the pair.
    auto pick = [](float a, float b) { return a > b ? a : b; };
    const int64_t hw = p.h * p.w, co = m.co;
    if (p.step) {
        const int64_t q = p.column;
        for (int64_t c = 0; c < co; ++c)
            for (int64_t h = 0; h < p.h; ++h) {
                // This index serves the output and also the first channel of a channel-first
                // input. With co = 2, h = 3, w = 5 and column 1, channel 0 at height 2 gives o =
                // 11, and its partner in channel 2 is at 41.
                const int64_t o = (c * p.h + h) * p.w + q;
                y[o] = p.channel_last ? pick(x[(h * p.w + q) * p.c + c], x[(h * p.w + q) * p.c + c + co])
                                      : pick(x[o], x[((c + co) * p.h + h) * p.w + q]);
            }
    } else {
        // The full pass merges height and width into k. A channel-last input keeps the two values
        // of a pair co elements apart, a channel-first one co * hw apart.
        for (int64_t c = 0; c < co; ++c)
            for (int64_t k = 0; k < hw; ++k)
                y[c * hw + k] = p.channel_last ? pick(x[k * p.c + c], x[k * p.c + c + co])
                                               : pick(x[c * hw + k], x[(c + co) * hw + k]);
    }
    // Counting comes last, because the column of this step was derived from the earlier count.
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int softmax_forward(Layer* layer) { return softmax_like_forward<false>(layer); }
int logsoftmax_forward(Layer* layer) { return softmax_like_forward<true>(layer); }

// This is the row function on plain arrays. Null pointers or n below 1 return 0 and write nothing.
// The array dst may be the same as src, because each value is read before its slot is overwritten
// and is not needed again.
float softmax(float* dst, const float* src, const void* ignored1, const void* ignored2, int32_t n) {
    (void)ignored1;
    (void)ignored2;
    if (n < 1 || dst == nullptr || src == nullptr) return 0.0f;
    return softmax_row(dst, [src](int64_t i) { return src[i]; }, n);
}

// Unlike softmax, this needs a dst separate from src, since the source values are read a second
// time after dst has been written.
void logsoftmax(float* dst, const float* src, const void* ignored1, const void* ignored2, int32_t n) {
    (void)ignored1;
    (void)ignored2;
    if (n < 1 || dst == nullptr || src == nullptr) return;
    logsoftmax_row(dst, [src](int64_t i) { return src[i]; }, n);
}

}  // extern "C"
