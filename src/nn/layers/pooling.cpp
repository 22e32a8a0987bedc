// Pooling, reduction and normalisation layers.
#include "nn/layers/pooling.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// Computes max pooling, axis reductions, per-channel scale and bias, and per-row mean subtraction
// on 4-byte float tensors. Pooling and reduction initialisers shape the planned output and then
// run the same plan function that their forwards run again, first against sizes and later against
// placed buffers, so the element loops rely on the plan for their bounds. Pooling and mean
// subtraction can stream: once the frame counter is past 0, a call handles one column of a ring
// and leaves the others from earlier calls. The counter therefore advances once per successful
// forward, and a refused forward leaves it alone.
bool is_float(const Tensor* t) { return t != nullptr && t->elem_size == 4 && !IS_BINARY_TENSOR(t); }

// ---- MaxPool ----

struct PoolPlan {
    int64_t n;           // flattened leading output index count (3-D)
    int64_t c;           // planes (2-D)
    int64_t d, h, w;     // input extents
    int64_t od, oh, ow;  // output extents
    int64_t s_n, s_d, s_h, s_w;  // input byte strides (3-D)
    bool step;                   // only the newest column
    int64_t start_col;           // first column of the newest window (before the wrap)
    int64_t out_col;             // the output column it fills
};

// Index of the last tap of the last window, counted from the first element, so callers require it
// to be below the input extent. Three outputs at stride 2 with kernel 3 and dilation 1 reach 2*2 +
// 2*1 = 6 and need an extent of at least 7.
int64_t window_reach(int64_t outputs, int64_t stride, int64_t kernel, int64_t dilation) {
    return nn_mul(outputs - 1, stride) + nn_mul(kernel - 1, dilation);
}

// Column of window tap j from a first column, brought back into the ring once.
inline int64_t wrap_once(int64_t col, int64_t w) { return col >= w ? col - w : col; }

// Validates the layer and fills p for the forwards. The initialiser passes need_data false and log
// true, since buffers are not placed yet; the forwards pass the opposite. After a false result p
// may be half filled and must not be used.
bool pool_plan(const Layer* layer, PoolPlan* p, bool need_data, bool log) {
    const MaxPoolLayer* mp = reinterpret_cast<const MaxPoolLayer*>(layer);
    const Tensor *x = layer->input, *y = layer->output;
    if (!is_float(x) || !is_float(y) || x->ndim < 1 || y->ndim < 1 || x->ndim > MAX_NDIM || y->ndim > MAX_NDIM)
        return nn_verify(false, log, "float input and output");
    if (!nn_verify(mp->kernel_h >= 1 && mp->kernel_w >= 1 && mp->stride_h >= 0 && mp->stride_w >= 0, log,
                   "maxpool->kernel_h > 0 && maxpool->kernel_w > 0"))
        return false;
    if (!nn_verify(mp->dilation_h > 0, log, "maxpool->dilation_h > 0") ||
        !nn_verify(mp->dilation_w > 0, log, "maxpool->dilation_w > 0"))
        return false;
    // The two paths address the input differently: the 2-D forward indexes it as dense planes of h
    // rows by w floats, while the 3-D forward follows the tensor's own byte strides. The size
    // checks at the end differ for the same reason.
    const bool three = mp->spatial_dims >= 3;
    p->w = DIM_W(x);
    p->h = nn_dim_from_end(x, 2);
    p->ow = DIM_W(y);
    p->oh = nn_dim_from_end(y, 2);
    p->c = nn_dim_from_end(x, 3);
    p->d = p->od = p->n = 1;
    p->s_n = p->s_d = 0;
    if (three) {
        if (!nn_verify(mp->kernel_d >= 1 && mp->stride_d >= 0 && mp->dilation_d >= 1 && x->ndim >= 3 && y->ndim >= 3,
                       log, "maxpool->kernel_d > 0 && input->ndim >= 3"))
            return false;
        p->d = x->dims[x->ndim - 3];
        p->od = y->dims[y->ndim - 3];
        p->n = nn_leading_count(y, 3);
        p->s_d = x->strides[x->ndim - 3];
        // One stride steps through all flattened leading indices. With five dimensions the two
        // leading ones are walked as a single run at the inner one's stride, which matches the
        // layout when the outer dimension is dense over the inner.
        p->s_n = x->ndim >= 4 ? x->strides[x->ndim - 4] : 0;
        // Without a fourth input dimension s_n is 0 and every n would read the same volume, so a
        // leading count above 1 is refused.
        if (!nn_verify(p->n == 1 || x->ndim >= 4, log, "input->ndim >= output->ndim")) return false;
        if (!nn_verify(p->od >= 1 && window_reach(p->od, mp->stride_d, mp->kernel_d, mp->dilation_d) < p->d, log,
                       "(OD-1)*stride_d + (kernel_d-1)*dilation_d < D"))
            return false;
    }
    p->s_h = x->ndim >= 2 ? x->strides[x->ndim - 2] : 0;
    p->s_w = x->strides[x->ndim - 1];
    // Refused without a log entry. These tests also protect the modulo by w and ow further down
    // from a zero divisor; a plane count of 0 passes and simply gives the 2-D loops nothing to do.
    if (p->w < 1 || p->ow < 1 || p->oh < 1 || p->c < 0 || p->n < 0) return false;
    if (!nn_verify(window_reach(p->oh, mp->stride_h, mp->kernel_h, mp->dilation_h) < p->h, log,
                   "(OH-1)*stride_h + (kernel_h-1)*dilation_h < H"))
        return false;
    // A window column is brought back into the ring once, so every tap must
    // land inside two ring widths and come back inside one.
    const int64_t taps = nn_mul(mp->kernel_w - 1, mp->dilation_w);
    // The first incremental call, with the counter at 0, fills every output column; later calls
    // compute one. When the counter wraps round to 0, one full pass happens again.
    p->step = IS_INCREMENTAL(layer) && layer->frames != 0;
    const uint32_t frames = static_cast<uint32_t>(layer->frames);
    // After wrapping, frames % w is the oldest ring column, and the newest window starts stride_w
    // * (ow - 1) columns after it. With w 8, kernel 3, stride 1 and ow 6, frame 1 gives 1 + 5 = 6,
    // so the taps read columns 6, 7 and 0, and 0 is the newest.
    p->start_col = static_cast<int64_t>(frames % static_cast<uint64_t>(p->w)) + nn_mul(mp->stride_w, p->ow - 1);
    // The output is a ring as well: with ow 6, frame 1 fills column 0, frame 6 column 5 and frame
    // 7 column 0 again.
    p->out_col = static_cast<int64_t>((frames - 1u) % static_cast<uint64_t>(p->ow));
    // Largest start column before its own wrap. With w 8, stride 1 and ow 6 a streamed start can
    // be 7 + 5 = 12, below 16, so subtracting w once is enough.
    const int64_t first_max = IS_INCREMENTAL(layer) ? (p->w - 1) + nn_mul(mp->stride_w, p->ow - 1)
                                                    : nn_mul(mp->stride_w, p->ow - 1);
    // A streamed window starts anywhere in the ring once wrapped.
    const int64_t full_first = nn_mul(mp->stride_w, p->ow - 1);
    // Largest tap column once the start has been wrapped. In the same example it is 7 + 2 = 9,
    // which wraps to 1; a value of 2 * w or more would still lie outside the row after one
    // subtraction.
    const int64_t tap_max = (IS_INCREMENTAL(layer) && p->w - 1 > full_first ? p->w - 1 : full_first) + taps;
    if (!nn_verify(first_max < 2 * p->w && tap_max < 2 * p->w, log, "the window columns fit the input width"))
        return false;
    // Bytes reached in the input and written in the output.
    if (three) {
        // A negative stride would put elements below the start of the buffer, where the single
        // upper bound computed next could not cover them.
        if (p->s_n < 0 || p->s_d < 0 || p->s_h < 0 || p->s_w < 0) return false;
        // With non-negative strides the furthest element is the one with every index at its
        // maximum. This is its byte offset, and the 4 added in the check covers the float itself.
        const int64_t last = nn_mul(p->n - 1, p->s_n) + nn_mul(p->d - 1, p->s_d) + nn_mul(p->h - 1, p->s_h) +
                             nn_mul(p->w - 1, p->s_w);
        return nn_fits(x, last + 4, need_data, log, "tensor_size(input) >= the windows") &&
               nn_fits(y, nn_mul(nn_mul4(p->n, p->od, p->oh, p->ow), 4), need_data, log,
                       "tensor_size(output) >= N * OD * OH * OW * 4");
    }
    return nn_fits(x, nn_mul(nn_mul3(p->c, p->h, p->w), 4), need_data, log, "tensor_size(input) >= C * H * W * 4") &&
           nn_fits(y, nn_mul(nn_mul3(p->c, p->oh, p->ow), 4), need_data, log,
                   "tensor_size(output) >= C * OH * OW * 4");
}

// Maximum over taps in the order given; the first tap starts the running
// maximum, so a NaN there stays and a NaN later never wins.
struct RunningMax {
    bool started = false;
    // This start value is not returned by the pooling windows, because the plan demands at least
    // one tap in each kernel dimension used.
    float v = 0.0f;
    void take(float x) {
        if (!started) {
            v = x;
            started = true;
        } else if (x > v) {
            v = x;
        }
    }
};

// ---- reductions ----

struct ReducePlan {
    int32_t nd;
    int32_t ext[MAX_NDIM];
    int32_t in_strides[MAX_NDIM];   // 0 for extent 1
    int64_t out_strides[MAX_NDIM];  // 0 for reduced dimensions
    int64_t out_bytes;
    float count;  // elements folded into each output (ReduceMean)
};

// Bit d selects input dimension d, counted from the front, so axes 6 reduces dimensions 1 and 2. A
// mask of 0 stands for all dimensions.
bool reduces(uint32_t axes, int32_t d) { return axes == 0 || ((axes >> d) & 1u) != 0; }

// Shapes a planned output from the input's extents. For a 2x3x4 input and axes 2 the result is
// 2x4, or 2x1x4 with keepdims; with axes 0 it is a single dimension of 1 whatever keepdims says.
void shape_reduction(Layer* layer, uint32_t keepdims, uint32_t axes) {
    const Tensor* x = layer->input;
    Tensor* y = layer->output;
    if (!x || !y || x->ndim < 0 || x->ndim > MAX_NDIM) return;
    int64_t dims[MAX_NDIM];
    int32_t nd = 0;
    if (axes == 0) {
        dims[nd++] = 1;
    } else {
        for (int32_t d = 0; d < x->ndim; ++d) {
            if (!reduces(axes, d)) dims[nd++] = x->dims[d];
            else if (keepdims) dims[nd++] = 1;
        }
    }
    // When the mask names every dimension and keepdims is off, no dimension is left.
    // nn_shape_planned refuses a rank of 0, so the scalar shape is set directly, under the same
    // planned-flag condition.
    if (nd > 0) nn_shape_planned(y, nd, dims, nullptr);
    else if (y->flags & TENSOR_FLAG_PLANNED) tensor_set_dimension(y, 0, nullptr, nullptr);
}

// Builds the strides for one walk over the input that also moves through the output. For 2x3x4
// floats and axes 2, going from the last dimension to the first gives output strides 16, 0 and 4,
// 32 output bytes and a count of 3. The output is taken as dense; its own strides are not read.
bool reduce_plan(const Layer* layer, uint32_t axes, ReducePlan* r, bool need_data, bool log) {
    const Tensor *x = layer->input, *y = layer->output;
    if (!is_float(x) || !is_float(y) || x->ndim < 1 || x->ndim > MAX_NDIM) return nn_verify(false, log, "float input and output");
    r->nd = x->ndim;
    int64_t running = y->elem_size;
    r->count = 1.0f;
    for (int32_t d = r->nd - 1; d >= 0; --d) {
        r->ext[d] = x->dims[d];
        // A dimension of extent 1 is never stepped along, so its stored stride is ignored and
        // cannot cause a refusal in the next check.
        r->in_strides[d] = x->dims[d] == 1 ? 0 : x->strides[d];
        if (r->in_strides[d] < 0) return false;
        if (reduces(axes, d)) {
            r->out_strides[d] = 0;
            r->count *= static_cast<float>(x->dims[d]);
        } else {
            r->out_strides[d] = running;
            running = nn_mul(running, x->dims[d]);
        }
    }
    r->out_bytes = running;
    int64_t last = 0;
    // An extent of 0 makes nn_mul return -1, which spoils the offset sum. An empty input is
    // therefore asked for 0 bytes instead of last + 4.
    bool empty = false;
    for (int32_t d = 0; d < r->nd; ++d) {
        if (r->ext[d] < 1) empty = true;
        last += nn_mul(r->ext[d] - 1, r->in_strides[d]);
    }
    return nn_fits(x, empty ? 0 : last + 4, need_data, log, "tensor_size(input) >= the walked extent") &&
           nn_fits(y, running, need_data, log, "tensor_size(output) >= the kept extents");
}

// Folds the input into a cleared output with acc(total, value), then optionally divides by the
// element count or takes the root. The accumulators can rely on a total that starts at 0.
template <class Acc>
int reduce_run(Layer* layer, uint32_t axes, Acc acc, bool mean, bool root) {
    Tensor* y = layer->output;
    if (!layer->input || !y) return LAYER_RESULT_ERROR;
    const Tensor* x = layer->input;
    nn_check(x->ndim <= 1 || STRIDE_H(x) == DIM_W(x) * x->elem_size,
             "a->ndim==1 || STRIDE_H(a) == DIM_W(a)*a->elem_size");
    nn_check(y->ndim <= 1 || STRIDE_H(y) == DIM_W(y) * y->elem_size,
             "c->ndim==1 || STRIDE_H(c) == DIM_W(c)*c->elem_size");
    // This has to come before reduce_plan, which also refuses a tensor without a buffer and would
    // return before the flag is set.
    if (y->data == nullptr) {
        // Nothing to accumulate into: the output is cleared once it gets a buffer.
        y->flags |= TENSOR_FLAG_ZERO_ON_ASSIGN;
        return LAYER_RESULT_ERROR;
    }
    ReducePlan r;
    if (!reduce_plan(layer, axes, &r, true, false)) return LAYER_RESULT_ERROR;
    const int64_t clear = tensor_size(y) > r.out_bytes ? r.out_bytes : tensor_size(y);
    // acc reads the old output value, so without this clear the results of the previous call would
    // be added in.
    memset(y->data, 0, static_cast<size_t>(clear));
    bool empty = false;
    // The walk below handles an element before it tests any index, so an input with an extent of 0
    // must skip it; the outputs then keep their zeros.
    for (int32_t d = 0; d < r.nd; ++d) empty = empty || r.ext[d] < 1;
    uint8_t* out = static_cast<uint8_t*>(y->data);
    if (!empty) {
        int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
        const uint8_t* px = static_cast<const uint8_t*>(x->data);
        uint8_t* py = out;
        // Steps like an odometer with the last dimension fastest. For 2x3x4 with axis 1 reduced,
        // four values move the output pointer 16 bytes forward, the carry takes it back, and the
        // stride of 0 leaves it there, so the next row adds onto the same four floats.
        for (;;) {
            float* o = reinterpret_cast<float*>(py);
            *o = acc(*o, *reinterpret_cast<const float*>(px));
            int32_t d = r.nd - 1;
            for (; d >= 0; --d) {
                px += r.in_strides[d];
                py += r.out_strides[d];
                if (++idx[d] < r.ext[d]) break;
                // The pointer has moved ext[d] strides along this dimension, so this returns it to
                // the dimension's start before the carry into d - 1.
                px -= static_cast<int64_t>(r.in_strides[d]) * r.ext[d];
                py -= r.out_strides[d] * r.ext[d];
                idx[d] = 0;
            }
            // A carry out of dimension 0 means every index combination has been visited.
            if (d < 0) break;
        }
    }
    float* o = reinterpret_cast<float*>(out);
    const int64_t n = r.out_bytes / 4;
    // Reducing a dimension of extent 0 gives a count of 0, so each mean becomes 0 / 0, which is
    // NaN.
    if (mean)
        for (int64_t i = 0; i < n; ++i) o[i] = o[i] / r.count;
    if (root)
        for (int64_t i = 0; i < n; ++i) o[i] = sqrtf(o[i]);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- normalisation ----

struct BatchPlan {
    // Extents of dimensions 0 and 1, and the number of elements in all later dimensions together,
    // which is 1 for a 2-D input.
    int64_t n, c, hw;
};

// Checks that each (n, c) pair owns a dense run of hw floats in both tensors. Only strides 0 and 1
// are used, which is why the output too needs two dimensions; the later ones must be contiguous.
bool batch_plan(const Layer* layer, BatchPlan* b) {
    const BatchNormLayer* bn = reinterpret_cast<const BatchNormLayer*>(layer);
    const Tensor *x = layer->input, *y = layer->output;
    if (!is_float(x) || !is_float(y) || !bn->scale || !bn->bias || x->ndim < 2 || x->ndim > MAX_NDIM) return false;
    if (y->ndim < 2) return false;
    b->n = x->dims[0];
    b->c = x->dims[1];
    b->hw = 1;
    for (int32_t d = 2; d < x->ndim; ++d) b->hw = nn_mul(b->hw, x->dims[d]);
    // A count of 0 in n or c, with the other not negative, is accepted without looking at buffers,
    // because the forward's loops then run zero times.
    if (b->n < 1 || b->c < 1 || b->hw < 0) return b->n >= 0 && b->c >= 0;
    for (const Tensor* t : {x, y}) {
        if (t->strides[0] < 0 || t->strides[1] < 0) return false;
        // Byte offset of the last run. For dense 2x3x4x5 floats the strides are 240 and 80, so it
        // is 240 + 160 = 400, and the 80 bytes of the run bring the need to 480.
        const int64_t last = nn_mul(b->n - 1, t->strides[0]) + nn_mul(b->c - 1, t->strides[1]);
        if (!nn_holds(t, last + nn_mul(b->hw, 4))) return false;
    }
    return nn_holds(bn->scale, nn_mul(b->c, 4)) && nn_holds(bn->bias, nn_mul(b->c, 4)) && bn->scale->num_elems >= b->c &&
           bn->bias->num_elems >= b->c;
}

}  // namespace

extern "C" {

// Each array given must hold three entries in the order depth, height, width, even for a 2-D pool.
// A null array leaves its fields as layer_new_record left them.
Layer* maxpool_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t spatial_dims, const int32_t* kernel,
                   const int32_t* stride, const int32_t* dilation) {
    Layer* layer = layer_new_record(buffer, size, sizeof(MaxPoolLayer), flags, LAYER_TYPE_MAX_POOL);
    if (!layer) return nullptr;
    MaxPoolLayer* mp = reinterpret_cast<MaxPoolLayer*>(layer);
    mp->spatial_dims = spatial_dims;
    if (kernel) {
        mp->kernel_d = kernel[0];
        mp->kernel_h = kernel[1];
        mp->kernel_w = kernel[2];
    }
    if (stride) {
        mp->stride_d = stride[0];
        mp->stride_h = stride[1];
        mp->stride_w = stride[2];
    }
    if (dilation) {
        mp->dilation_d = dilation[0];
        mp->dilation_h = dilation[1];
        mp->dilation_w = dilation[2];
    }
    return layer;
}

Layer* maxpool_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(MaxPoolLayer), maxpool_init, maxpool_2d_forward);
    // The choice has to wait until the record is loaded, since spatial_dims is read from it. One
    // and two spatial dimensions share the dense 2-D forward.
    if (layer && reinterpret_cast<MaxPoolLayer*>(layer)->spatial_dims >= 3) layer->forward = maxpool_forward;
    return layer;
}

int maxpool_init(Layer* layer) {
    layer_init(layer);
    const MaxPoolLayer* mp = reinterpret_cast<const MaxPoolLayer*>(layer);
    const Tensor* x = layer->input;
    if (x && layer->output && x->ndim >= 1 && x->ndim <= MAX_NDIM && mp->spatial_dims >= 1 && mp->spatial_dims <= 3) {
        int64_t dims[MAX_NDIM];
        // The output keeps the first two dimensions and adds one extent per spatial dimension:
        // 1x4x10x8 pooled 3 by 3 at stride 1 becomes 1x4x8x6.
        dims[0] = x->ndim >= 1 ? x->dims[0] : 1;
        dims[1] = x->ndim >= 2 ? x->dims[1] : 1;
        int32_t nd = 2;
        // Number of windows that fit without padding. An extent of 8 with kernel 3 and dilation 1
        // leaves 8 - 2 - 1 = 5, giving 6 windows at stride 1 and 3 at stride 2. Stride 0 means one
        // window and avoids the division.
        auto out = [](int64_t in, int64_t k, int64_t s, int64_t dl) {
            const int64_t num = in - dl * (k - 1) - 1;
            return (s == 0 ? 0 : num / s) + 1;
        };
        if (mp->spatial_dims >= 3) dims[nd++] = out(nn_dim_from_end(x, 3), mp->kernel_d, mp->stride_d, mp->dilation_d);
        if (mp->spatial_dims >= 2) dims[nd++] = out(nn_dim_from_end(x, 2), mp->kernel_h, mp->stride_h, mp->dilation_h);
        dims[nd++] = out(DIM_W(x), mp->kernel_w, mp->stride_w, mp->dilation_w);
        nn_shape_planned(layer->output, nd, dims, nullptr);
    }
    PoolPlan p;
    // Runs even when the shaping above was skipped or refused, so an output whose shape does not
    // suit the kernel is caught here.
    return pool_plan(layer, &p, false, true) ? 0 : 1;
}

int maxpool_2d_forward(Layer* layer) {
    PoolPlan p;
    if (!pool_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const MaxPoolLayer* mp = reinterpret_cast<const MaxPoolLayer*>(layer);
    const float* x = static_cast<const float*>(layer->input->data);
    float* y = static_cast<float*>(layer->output->data);
    auto window = [&](int64_t c, int64_t oh, int64_t first) {
        RunningMax m;
        for (int64_t i = 0; i < mp->kernel_h; ++i) {
            // Start of one input row; the column is added per tap so that it can wrap on its own
            // without moving into the next row.
            const float* row = x + (c * p.h + oh * mp->stride_h + i * mp->dilation_h) * p.w;
            for (int64_t j = 0; j < mp->kernel_w; ++j) m.take(row[wrap_once(first + j * mp->dilation_w, p.w)]);
        }
        return m.v;
    };
    if (p.step) {
        // Wrapping the start first brings it below w, so each tap needs at most one more wrap.
        const int64_t s0 = wrap_once(p.start_col, p.w);
        // Just one column per row is written. The other columns still hold results of earlier
        // calls, so the output buffer must keep its content between streamed forwards.
        for (int64_t c = 0; c < p.c; ++c)
            for (int64_t oh = 0; oh < p.oh; ++oh) y[(c * p.oh + oh) * p.ow + p.out_col] = window(c, oh, s0);
    } else {
        for (int64_t c = 0; c < p.c; ++c)
            for (int64_t oh = 0; oh < p.oh; ++oh)
                for (int64_t ow = 0; ow < p.ow; ++ow) y[(c * p.oh + oh) * p.ow + ow] = window(c, oh, ow * mp->stride_w);
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// Same windows as the 2-D forward with a depth loop added, but reading through byte strides. Taps
// go depth, height, width, and that order decides whether a NaN is met first and kept.
int maxpool_forward(Layer* layer) {
    PoolPlan p;
    if (!pool_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const MaxPoolLayer* mp = reinterpret_cast<const MaxPoolLayer*>(layer);
    const uint8_t* x = static_cast<const uint8_t*>(layer->input->data);
    float* y = static_cast<float*>(layer->output->data);
    auto window = [&](int64_t n, int64_t od, int64_t oh, int64_t first) {
        RunningMax m;
        for (int64_t a = 0; a < mp->kernel_d; ++a)
            for (int64_t b = 0; b < mp->kernel_h; ++b) {
                const uint8_t* row = x + n * p.s_n + (od * mp->stride_d + a * mp->dilation_d) * p.s_d +
                                     (oh * mp->stride_h + b * mp->dilation_h) * p.s_h;
                for (int64_t e = 0; e < mp->kernel_w; ++e) {
                    float v;
                    // Strides are arbitrary byte counts, so the address may not be aligned for a
                    // float; memcpy reads it without that requirement.
                    memcpy(&v, row + wrap_once(first + e * mp->dilation_w, p.w) * p.s_w, 4);
                    m.take(v);
                }
            }
        return m.v;
    };
    // Counts rows across n, od and oh, so the output is written densely in that order and its own
    // strides play no part.
    int64_t r = 0;
    for (int64_t n = 0; n < p.n; ++n)
        for (int64_t od = 0; od < p.od; ++od)
            for (int64_t oh = 0; oh < p.oh; ++oh, ++r) {
                float* out = y + r * p.ow;
                if (p.step) {
                    out[p.out_col] = window(n, od, oh, wrap_once(p.start_col, p.w));
                } else {
                    for (int64_t ow = 0; ow < p.ow; ++ow) out[ow] = window(n, od, oh, ow * mp->stride_w);
                }
            }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

Layer* reducemean_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t keepdims, uint32_t axes_flags) {
    Layer* layer = layer_new_record(buffer, size, sizeof(ReduceMeanLayer), flags, LAYER_TYPE_REDUCE_MEAN);
    if (layer) {
        reinterpret_cast<ReduceMeanLayer*>(layer)->keepdims = keepdims;
        reinterpret_cast<ReduceMeanLayer*>(layer)->axes_flags = axes_flags;
    }
    return layer;
}

Layer* reduce_new(void* buffer, uint32_t* size, uint32_t flags, int32_t op, uint32_t keepdims, uint32_t axes_flags) {
    Layer* layer = layer_new_record(buffer, size, sizeof(ReduceLayer), flags, LAYER_TYPE_REDUCE);
    if (layer) {
        ReduceLayer* r = reinterpret_cast<ReduceLayer*>(layer);
        r->op = op;
        r->keepdims = keepdims;
        r->axes_flags = axes_flags;
    }
    return layer;
}

Layer* reducemean_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(ReduceMeanLayer), reducemean_init, reducemean_forward);
    // reduce_run folds the whole input on each call and has no path for a single new column.
    if (layer) nn_check(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(reducemean)");
    return layer;
}

Layer* reduce_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(ReduceLayer), reduce_init, reduce_forward);
    if (layer) nn_check(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(reduce)");
    return layer;
}

int reducemean_init(Layer* layer) {
    const ReduceMeanLayer* r = reinterpret_cast<const ReduceMeanLayer*>(layer);
    // The planned output needs its shape before reduce_plan compares its size with the kept
    // extents.
    shape_reduction(layer, r->keepdims, r->axes_flags);
    layer_init(layer);
    ReducePlan p;
    return reduce_plan(layer, r->axes_flags, &p, false, true) ? 0 : 1;
}

int reduce_init(Layer* layer) {
    const ReduceLayer* r = reinterpret_cast<const ReduceLayer*>(layer);
    shape_reduction(layer, r->keepdims, r->axes_flags);
    layer_init(layer);
    ReducePlan p;
    return reduce_plan(layer, r->axes_flags, &p, false, true) ? 0 : 1;
}

int reducemean_forward(Layer* layer) {
    const ReduceMeanLayer* r = reinterpret_cast<const ReduceMeanLayer*>(layer);
    return reduce_run(layer, r->axes_flags, [](float s, float v) { return s + v; }, true, false);
}

int reduce_forward(Layer* layer) {
    const ReduceLayer* r = reinterpret_cast<const ReduceLayer*>(layer);
    // Over the inputs 3 and 4, ops 1 and 3 give the sum 7, op 2 the root of the summed squares 5,
    // and op 4 the summed squares 25.
    switch (r->op) {
        case 1:
        case 3:
            return reduce_run(layer, r->axes_flags, [](float s, float v) { return s + v; }, false, false);
        case 2:
            return reduce_run(layer, r->axes_flags, [](float s, float v) { return s + v * v; }, false, true);
        case 4:
            return reduce_run(layer, r->axes_flags, [](float s, float v) { return s + v * v; }, false, false);
        default:
            // The accumulator hands back its total unchanged, so another op value yields zeros and
            // still reports success.
            return reduce_run(layer, r->axes_flags, [](float s, float) { return s; }, false, false);
    }
}

Layer* batchnormalize_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(BatchNormLayer), flags, LAYER_TYPE_BATCH_NORMALIZATION);
}

Layer* inputnormalize_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(InputNormLayer), flags, LAYER_TYPE_INPUT_NORM);
}

Layer* batchnormalize_load(uint8_t** cursor, LayerInfo* info) {
    nn_check(info != nullptr && nn_list_count(info->inputs) == 3, "info->inputs->count == 3");
    Layer* layer = layer_load_sized(cursor, info, sizeof(BatchNormLayer), layer_init_with_same_output_type,
                                    batchnormalize_forward);
    if (layer) {
        BatchNormLayer* bn = reinterpret_cast<BatchNormLayer*>(layer);
        // Both tensors stay owned by the layer's input list; the record just keeps pointers. An
        // absent entry gives null, which batch_plan refuses.
        bn->scale = nn_input(layer, 1);
        bn->bias = nn_input(layer, 2);
    }
    return layer;
}

Layer* inputnormalize_load(uint8_t** cursor, LayerInfo* info) {
    nn_check(info != nullptr && nn_list_count(info->inputs) >= 2, "info->inputs->count >= 2");
    Layer* layer = layer_load_sized(cursor, info, sizeof(InputNormLayer), layer_init_with_same_output_type,
                                    inputnormalize_forward);
    if (layer) {
        InputNormLayer* in = reinterpret_cast<InputNormLayer*>(layer);
        // The pointer is null when the entry is absent, and the forward then returns an error
        // through is_float.
        in->mean = nn_input(layer, 1);
        if (in->mean) nn_check(in->mean->ndim == 1, "mean->ndim == 1");
    }
    return layer;
}

// Applies one scale and one bias per channel; no statistics are computed here. With scale 2 and
// bias 1 an input of 3 becomes 7. Each value is read before its result is written, so input and
// output may share a buffer of the same layout.
int batchnormalize_forward(Layer* layer) {
    const BatchNormLayer* bn = reinterpret_cast<const BatchNormLayer*>(layer);
    const Tensor *x = layer->input, *y = layer->output;
    if (x && bn->scale)
        nn_check(x->ndim > 2 && x->ndim >= 2 && x->dims[1] == bn->scale->num_elems,
                 "input->ndim > 2 && c == batchnorm->scale->num_elems");
    BatchPlan b;
    if (!batch_plan(layer, &b)) return LAYER_RESULT_ERROR;
    const float* scale = static_cast<const float*>(bn->scale->data);
    const float* bias = static_cast<const float*>(bn->bias->data);
    for (int64_t n = 0; n < b.n; ++n)
        for (int64_t c = 0; c < b.c; ++c) {
            const float* in = reinterpret_cast<const float*>(static_cast<const uint8_t*>(x->data) +
                                                             n * x->strides[0] + c * x->strides[1]);
            float* out = reinterpret_cast<float*>(static_cast<uint8_t*>(y->data) + n * y->strides[0] + c * y->strides[1]);
            for (int64_t k = 0; k < b.hw; ++k) {
                float v = scale[c] * in[k];
                v = v + bias[c];
                out[k] = v;
            }
        }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int inputnormalize_forward(Layer* layer) {
    const Tensor *x = layer->input, *y = layer->output;
    const Tensor* mean = reinterpret_cast<const InputNormLayer*>(layer)->mean;
    if (!is_float(x) || !is_float(y) || !is_float(mean) || x->ndim < 1) return LAYER_RESULT_ERROR;
    // Rows come from the second dimension from the end, so a 1-D input counts as one row and uses
    // only the first mean.
    const int64_t rows = nn_dim_from_end(x, 2), w = DIM_W(x);
    const int64_t n = nn_mul(rows, w);
    // Refusing w below 1 here also keeps the modulo by w in the streamed branch from dividing by
    // zero.
    if (rows < 0 || w < 1 || mean->num_elems < rows || !nn_holds(mean, nn_mul(rows, 4)) || !nn_holds(x, nn_mul(n, 4)) ||
        !nn_holds(y, nn_mul(n, 4)))
        return LAYER_RESULT_ERROR;
    const float* in = static_cast<const float*>(x->data);
    const float* m = static_cast<const float*>(mean->data);
    float* out = static_cast<float*>(y->data);
    if (IS_INCREMENTAL(layer) && layer->frames != 0) {
        // Column of the newest frame in both rings: with w 5, frame 1 gives 0, frame 5 gives 4 and
        // frame 6 gives 0 again. The other output columns keep their earlier results.
        const int64_t q = static_cast<int64_t>((static_cast<uint32_t>(layer->frames) - 1u) % static_cast<uint64_t>(w));
        for (int64_t r = 0; r < rows; ++r) out[r * w + q] = in[r * w + q] - m[r];
    } else {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t t = 0; t < w; ++t) out[r * w + t] = in[r * w + t] - m[r];
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

}  // extern "C"
