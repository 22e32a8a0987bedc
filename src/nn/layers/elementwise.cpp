// Element-wise arithmetic layers.
#include "nn/layers/elementwise.h"

#include <math.h>
#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// Div writes this value wherever the divisor equals zero, negative zero included, whatever the
// dividend is; 6/0, -6/0 and 0/0 all give the same positive result instead of an infinity or NaN.
constexpr float kDivByZero = 2147483648.0f;

const char kTwoInputs[] = "info->inputs->count >= 2";
const char kInputFloat[] = "layer->input->data_type == DATATYPE_ACCU_TYPE";

// Accepts a null tensor and answers false, so the plans can pass operands here before testing
// them. The decision rests on the element size, not on data_type, which the loaders check
// separately.
bool is_float(const Tensor* t) { return t != nullptr && t->elem_size == 4 && !IS_BINARY_TENSOR(t); }

// Valid only for a record laid out as a BinaryLayer, so not for Max. The field is filled by
// binary_load and may be null; callers test it before they read through it.
Tensor* second_of(const Layer* layer) { return reinterpret_cast<const BinaryLayer*>(layer)->second; }

// Add and Sub read an input of another scale multiplied by its scale.
struct Scaled {
    bool on;
    float factor;
    float at(const float* p) const { return on ? *p * factor : *p; }
};

// The factor applies when the tensor's scale is not 1 or its step size differs from the output's.
// With scale 3 a stored 2.0 reads as 6.0; with scale 1 and only the step size different, the
// factor is 1 and the value is unchanged.
Scaled scaled(const Tensor* t, const Tensor* out) {
    const bool on = t->scale != 1 || t->step_size_q != static_cast<int16_t>(static_cast<uint16_t>(out->step_size_q));
    return {on, static_cast<float>(t->scale)};
}

// ---- right-aligned broadcasting over a walked shape (Mul, Sub, Pow, Max) ----

struct Shape {
    int32_t nd;
    int32_t ext[MAX_NDIM];
};

Shape shape_of(const Tensor* t) {
    Shape s;
    // The clamp keeps the copy below inside ext whatever ndim holds. A count of 0 gives a shape
    // without extents, which shape_count takes as one element.
    s.nd = t->ndim < 0 ? 0 : (t->ndim > MAX_NDIM ? MAX_NDIM : t->ndim);
    for (int32_t d = 0; d < s.nd; ++d) s.ext[d] = t->dims[d];
    return s;
}

int64_t shape_count(const Shape& s) {
    int64_t n = 1;
    for (int32_t d = 0; d < s.nd; ++d) n = nn_mul(n, s.ext[d]);
    return n;
}

// t broadcasts to s: no more dimensions, each aligned extent 1 or s's.
bool broadcasts_to(const Tensor* t, const Shape& s) {
    // Extents are compared from the last dimension backwards. A tensor [3, 1] broadcasts to [2, 3,
    // 4]: 1 passes against 4, 3 equals 3, and the missing leading dimension is not compared. A [4]
    // does not broadcast to [1], because only the tensor's own extent may be 1.
    if (t->ndim > s.nd) return false;
    for (int32_t k = 1; k <= t->ndim; ++k) {
        const int32_t e = t->dims[t->ndim - k];
        if (e != 1 && e != s.ext[s.nd - k]) return false;
    }
    return true;
}

// Bytes reached when s is walked with t's aligned strides (0 for extent 1).
int64_t reach(const Tensor* t, const Shape& s, const int32_t* strides) {
    // The result is the byte offset of the last element visited plus one element. For extents [2,
    // 3], strides [16, 4] and 4-byte elements that is 1*16 + 2*4 + 4 = 28. An empty shape reaches
    // nothing, and -1 reports a negative stride.
    if (shape_count(s) == 0) return 0;
    int64_t last = 0;
    for (int32_t d = 0; d < s.nd; ++d) {
        if (strides[d] < 0) return -1;
        last += nn_mul(s.ext[d] - 1, strides[d]);
    }
    return last < 0 ? -1 : last + t->elem_size;
}

// Visits every index tuple of s in row-major order with n byte pointers,
// each advanced by its own strides; fn receives the pointers.
template <int N, class F>
void walk(const Shape& s, uint8_t* const* base, const int32_t (*strides)[MAX_NDIM], F fn) {
    // An empty shape must leave here, because the loop calls fn before it compares an index with
    // its extent.
    if (shape_count(s) == 0) return;
    int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
    uint8_t* p[N];
    for (int k = 0; k < N; ++k) p[k] = base[k];
    for (;;) {
        fn(p);
        int32_t d = s.nd - 1;
        // Works like an odometer: the last dimension advances first, and a dimension that reaches
        // its extent is rewound and carries into the one before it. With extents [2, 3] and
        // strides [16, 4], three column steps add 12, the rewind takes 12 off, and the row step
        // adds 16.
        for (; d >= 0; --d) {
            for (int k = 0; k < N; ++k) p[k] += strides[k][d];
            if (++idx[d] < s.ext[d]) break;
            // The product is taken in 64 bits so that a large stride times its extent does not
            // overflow before the rewind.
            for (int k = 0; k < N; ++k) p[k] -= static_cast<int64_t>(strides[k][d]) * s.ext[d];
            idx[d] = 0;
        }
        // Every dimension has wrapped, so the last tuple is done. A shape with no dimensions also
        // ends here, after one call of fn.
        if (d < 0) return;
    }
}

// a (op) b into c over the walked shape, all three float.
struct Walk3 {
    Shape s;
    // In both arrays index 0 is the first input, 1 the second and 2 the output; the forward
    // lambdas rely on this order.
    int32_t strides[3][MAX_NDIM];
    uint8_t* base[3];
};

// Checks the operands against the walked shape s and fills w for walk. The initialisers call it
// with log on and need_data off; the forwards call it again with need_data on, because base takes
// the data pointers as they are at the time of the call. On false, w may be partly filled and must
// not be used.
bool plan3(const Layer* layer, const Shape& s, bool need_data, bool log, Walk3* w) {
    const Tensor* ops[3] = {layer->input, second_of(layer), layer->output};
    w->s = s;
    for (int k = 0; k < 3; ++k) {
        const Tensor* t = ops[k];
        if (!is_float(t)) return nn_verify(false, log, "elem_size == sizeof(float)");
        if (!nn_verify(broadcasts_to(t, s), log, "each extent 1 or the walked extent")) return false;
        expand_tensor_strides(t, s.nd, w->strides[k]);
        if (!nn_fits(t, reach(t, s, w->strides[k]), need_data, log, "tensor_size(t) >= the walked extent"))
            return false;
        w->base[k] = static_cast<uint8_t*>(t->data);
    }
    // The output is written once per walked element: it must have the shape.
    return nn_verify(layer->output->ndim == s.nd && shape_count(shape_of(layer->output)) == shape_count(s), log,
                     "c has the walked shape");
}

// True when rows follow one another without padding: a width of 8 floats needs a row stride of 32.
// A tensor of at most one dimension has no row stride to compare.
bool dense_rows(const Tensor* t) { return t->ndim <= 1 || STRIDE_H(t) == DIM_W(t) * t->elem_size; }

// Used by Sub and Pow. The results are not acted on here, and the walk that follows steps by the
// tensors' own strides rather than by packed rows.
void check_dense_rows(const Layer* layer) {
    nn_check(dense_rows(layer->input), "a->ndim == 1 || STRIDE_H(a) == DIM_W(a) * a->elem_size");
    nn_check(dense_rows(second_of(layer)), "b->ndim == 1 || STRIDE_H(b) == DIM_W(b) * b->elem_size");
    nn_check(dense_rows(layer->output), "c->ndim == 1 || STRIDE_H(c) == DIM_W(c) * c->elem_size");
}

// ---- the four-dimensional walk of Add and Div ----

struct View4 {
    // Width has no stride of its own: elements in a row are taken as 4 bytes apart, and walk4
    // handles an input of width 1 separately.
    int64_t n, c, h, w;
    int64_t sn, sc, sh;  // byte strides, 0 where the extent is 1
};

View4 view4(const Tensor* t) {
    View4 v;
    const int32_t nd = t->ndim;
    v.w = DIM_W(t);
    v.h = nn_dim_from_end(t, 2);
    v.c = nn_dim_from_end(t, 3);
    v.n = nn_leading_count(t, 3);
    // A stride of 0 makes the row loop read the same data again, which is how broadcasting works
    // here. An input [3, 1, 8] against an output [2, 3, 4, 8] has sh = 0 and sn = 0, so one row
    // serves all four heights and both outer steps. The nd tests keep the index into strides from
    // going below zero.
    v.sh = (nd >= 2 && v.h != 1) ? t->strides[nd - 2] : 0;
    v.sc = (nd >= 3 && v.c != 1) ? t->strides[nd - 3] : 0;
    v.sn = (nd >= 4 && v.n != 1) ? t->strides[nd - 4] : 0;
    return v;
}

struct Walk4 {
    View4 a, b, c;
    // Rows are written one after another at this distance, counted across all outer dimensions, so
    // the output's own sn, sc and sh take no part. It is 0 for a one-dimensional output.
    int64_t row_stride;  // output rows
};

bool fits4(const Tensor* t, const View4& v, const View4& out, bool need_data, bool log) {
    if (!nn_verify((v.n == 1 || v.n == out.n) && (v.c == 1 || v.c == out.c) && (v.h == 1 || v.h == out.h) &&
                       (v.w == 1 || v.w == out.w),
                   log, "each extent 1 or the output's"))
        return false;
    if (v.sn < 0 || v.sc < 0 || v.sh < 0) return false;
    // Byte offset of the last row read; adding one row gives the reach. For extents [1, 3, 4, 8]
    // with sc = 128 and sh = 32 it is 2*128 + 3*32 = 352, and 32 more bytes make 384.
    const int64_t last = nn_mul(v.n - 1, v.sn) + nn_mul(v.c - 1, v.sc) + nn_mul(v.h - 1, v.sh);
    const int64_t row = nn_mul(v.w, 4);
    // With an empty output nothing is read, so the input needs no bytes. This also covers an input
    // extent of 0, which the check above lets through only where the output's is 0 too, and for
    // which the offset above would be meaningless.
    const bool empty = out.n == 0 || out.c == 0 || out.h == 0 || out.w == 0;
    return nn_fits(t, empty ? 0 : last + row, need_data, log, "tensor_size(t) >= the walked extent");
}

// The operands come as parameters and are checked against the output's extents, so either one may
// broadcast. As with plan3, initialisers ask for no data and forwards plan again with it.
bool plan4(const Layer* layer, const Tensor* a, const Tensor* b, bool need_data, bool log, Walk4* w) {
    const Tensor* c = layer->output;
    if (!is_float(a) || !is_float(b) || !is_float(c)) return nn_verify(false, log, "elem_size == sizeof(float)");
    // view4 reads the last dimension as the width, so at least one must exist.
    if (a->ndim < 1 || b->ndim < 1 || c->ndim < 1) return false;
    w->a = view4(a);
    w->b = view4(b);
    w->c = view4(c);
    w->row_stride = c->ndim >= 2 ? c->strides[c->ndim - 2] : 0;
    if (w->row_stride < 0) return false;
    const int64_t rows = nn_mul3(w->c.n, w->c.c, w->c.h);
    // The last row starts at (rows - 1) * row_stride. An output [2, 3, 4, 8] with a row stride of
    // 32 has 24 rows and reaches 23*32 + 32 = 768 bytes.
    const int64_t c_reach = rows == 0 || w->c.w == 0 ? 0 : nn_mul(rows - 1, w->row_stride) + nn_mul(w->c.w, 4);
    return fits4(a, w->a, w->c, need_data, log) && fits4(b, w->b, w->c, need_data, log) &&
           nn_fits(c, c_reach, need_data, log, "tensor_size(c) >= the output rows");
}

template <class Op>
void walk4(const Walk4& w, const uint8_t* a, const uint8_t* b, uint8_t* c, Op op) {
    // An input of width 1 is read at element 0 for the whole row. plan4 has already limited the
    // widths to 1 or the output's, so the checks below restate that rule for the inputs that do
    // advance.
    const bool wa = w.a.w != 1, wb = w.b.w != 1;
    if (wa && wb) nn_check(w.a.w == w.c.w && w.b.w == w.c.w, "DIM_W(a) == DIM_W(c) && DIM_W(b) == DIM_W(c)");
    else if (wa) nn_check(w.a.w == w.c.w, "DIM_W(a) == DIM_W(c)");
    else if (wb) nn_check(w.b.w == w.c.w, "DIM_W(b) == DIM_W(c)");
    // r runs on across all three loops and is not reset per channel, because output rows are
    // placed by their running number while input rows are placed by n, ch and h.
    int64_t r = 0;
    for (int64_t n = 0; n < w.c.n; ++n)
        for (int64_t ch = 0; ch < w.c.c; ++ch)
            for (int64_t h = 0; h < w.c.h; ++h, ++r) {
                const float* pa = reinterpret_cast<const float*>(a + n * w.a.sn + ch * w.a.sc + h * w.a.sh);
                const float* pb = reinterpret_cast<const float*>(b + n * w.b.sn + ch * w.b.sc + h * w.b.sh);
                float* pc = reinterpret_cast<float*>(c + r * w.row_stride);
                for (int64_t x = 0; x < w.c.w; ++x) pc[x] = op(pa + (wa ? x : 0), pb + (wb ? x : 0));
            }
}

// ---- Add ----

bool add_same_plan(const Layer* layer, bool need_data, bool log) {
    // The same-shape form treats the three tensors as flat float arrays of the output's element
    // count and does not consult strides. An input may hold more elements than that; the rest is
    // not read.
    const Tensor *a = layer->input, *b = second_of(layer), *c = layer->output;
    if (!is_float(a) || !is_float(b) || !is_float(c)) return nn_verify(false, log, "elem_size == sizeof(float)");
    const int64_t n = c->num_elems;
    return nn_verify(a->num_elems >= n && b->num_elems >= n, log, "binary->input->num_elems == layer->input->num_elems") &&
           nn_fits(a, nn_mul(n, 4), need_data, log, "tensor_size(a) >= c->num_elems * 4") &&
           nn_fits(b, nn_mul(n, 4), need_data, log, "tensor_size(b) >= c->num_elems * 4") &&
           nn_fits(c, nn_mul(n, 4), need_data, log, "tensor_size(c) >= c->num_elems * 4");
}

bool add_scalar_plan(const Layer* layer, bool need_data, bool log) {
    const Tensor *a = layer->input, *b = second_of(layer), *c = layer->output;
    if (!is_float(a) || !is_float(b) || !is_float(c)) return nn_verify(false, log, "elem_size == sizeof(float)");
    const int64_t n = c->num_elems;
    // Here the second operand needs just one float, so its element count is not compared. The
    // scalar must already be in second, which add_load arranges by swapping.
    return nn_verify(a->num_elems >= n, log, "a->num_elems >= c->num_elems") &&
           nn_fits(a, nn_mul(n, 4), need_data, log, "tensor_size(a) >= c->num_elems * 4") &&
           nn_fits(b, 4, need_data, log, "tensor_size(b) >= 4") &&
           nn_fits(c, nn_mul(n, 4), need_data, log, "tensor_size(c) >= c->num_elems * 4");
}

// Follows the forward chosen by add_load, so initialisation checks the same form that will run;
// changing layer->forward later means planning again. w is filled only for the broadcasting form.
bool add_plan(const Layer* layer, bool need_data, bool log, Walk4* w) {
    if (!layer->input || !second_of(layer) || !layer->output) return false;
    if (layer->forward == add_forward) return add_same_plan(layer, need_data, log);
    if (layer->forward == add_scalar_forward) return add_scalar_plan(layer, need_data, log);
    return plan4(layer, layer->input, second_of(layer), need_data, log, w);
}

// A single element with more dimensions, such as [1, 1], does not count and goes through the
// broadcasting form.
bool is_scalar(const Tensor* t) { return t->ndim == 1 && t->num_elems == 1; }

bool same_shape(const Tensor* a, const Tensor* b) {
    if (a->ndim != b->ndim || a->num_elems != b->num_elems) return false;
    for (int32_t d = 0; d < a->ndim && d < MAX_NDIM; ++d)
        if (a->dims[d] != b->dims[d]) return false;
    return true;
}

// Allowed for Add because the order of its operands does not matter; Sub, Div and Pow must not use
// it. Only the two pointers change places, and the layer's inputs list keeps its order.
void swap_operands(Layer* layer) {
    BinaryLayer* bl = reinterpret_cast<BinaryLayer*>(layer);
    Tensor* t = layer->input;
    layer->input = bl->second;
    bl->second = t;
}

// ---- Max ----

struct MaxLists {
    int32_t* strides;  // 5 slots per input
    uint8_t* data;     // 5 u64 slots per input
    int32_t count;     // slots in each list
};

MaxLists max_lists(const Layer* layer) {
    const MaxLayer* m = reinterpret_cast<const MaxLayer*>(layer);
    MaxLists l = {nullptr, nullptr, 0};
    // Until max_load has accepted the record both pointers are null and the count stays 0, which
    // makes max_plan refuse the layer.
    if (m->strides == nullptr || m->data == nullptr) return l;
    int32_t data_count;
    memcpy(&data_count, m->data, 4);
    // The smaller count bounds both lists, so one comparison in max_plan covers strides and
    // pointers alike. The data entries start 8 bytes in, after the 4-byte count and its padding.
    l.count = m->strides->count < data_count ? m->strides->count : data_count;
    l.strides = m->strides->items;
    l.data = static_cast<uint8_t*>(m->data) + 8;
    return l;
}

bool max_plan(const Layer* layer, bool need_data, bool log) {
    const Tensor* c = layer->output;
    const int32_t n = nn_list_count(layer->inputs);
    if (!is_float(c) || n < 1) return false;
    const MaxLists l = max_lists(layer);
    // Three inputs need 15 slots in each list. The product is taken in 64 bits, and longer lists
    // are accepted.
    if (!nn_verify(static_cast<int64_t>(n) * MAX_NDIM <= l.count, log, "layer->inputs->count * MAX_NDIM == max->data->count"))
        return false;
    const Shape s = shape_of(c);
    // Scratch space for the checks; the lists in the record are left alone until max_forward fills
    // them.
    int32_t strides[MAX_NDIM];
    for (int32_t k = 0; k < n; ++k) {
        const Tensor* t = nn_input(layer, k);
        if (!is_float(t)) return nn_verify(false, log, "elem_size == sizeof(float)");
        if (!nn_verify(broadcasts_to(t, s), log, "each extent 1 or the output's")) return false;
        expand_tensor_strides(t, s.nd, strides);
        if (!nn_fits(t, reach(t, s, strides), need_data, log, "tensor_size(t) >= the walked extent")) return false;
    }
    expand_tensor_strides(c, s.nd, strides);
    return nn_fits(c, reach(c, s, strides), need_data, log, "tensor_size(c) >= the walked extent");
}

}  // namespace

extern "C" {

Layer* binary_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t param) {
    Layer* layer = layer_new_record(buffer, size, sizeof(BinaryLayer), flags, type);
    if (layer) layer->param = param;
    return layer;
}

// Shared by the two-operand layers. The second operand is cached from entry 1 of the inputs once
// the record is loaded, so later code need not search the list.
Layer* binary_load(uint8_t** cursor, LayerInfo* info, LayerInitFn init, LayerForwardFn forward) {
    nn_check(info != nullptr && nn_list_count(info->inputs) >= 2, kTwoInputs);
    Layer* layer = layer_load_sized(cursor, info, sizeof(BinaryLayer), init, forward);
    if (layer) reinterpret_cast<BinaryLayer*>(layer)->second = nn_input(layer, 1);
    return layer;
}

Layer* add_new(void* buffer, uint32_t* size, uint32_t flags) { return binary_new(buffer, size, flags, LAYER_TYPE_ADD, 0); }
Layer* sub_new(void* buffer, uint32_t* size, uint32_t flags) { return binary_new(buffer, size, flags, LAYER_TYPE_SUB, 0); }
Layer* mul_new(void* buffer, uint32_t* size, uint32_t flags) { return binary_new(buffer, size, flags, LAYER_TYPE_MUL, 0); }
Layer* div_new(void* buffer, uint32_t* size, uint32_t flags) { return binary_new(buffer, size, flags, LAYER_TYPE_DIV, 0); }
Layer* pow_new(void* buffer, uint32_t* size, uint32_t flags) { return binary_new(buffer, size, flags, LAYER_TYPE_POW, 0); }

Layer* max_new(void* buffer, uint32_t* size, uint32_t flags, int32_t n) {
    // The upper limit keeps the size arithmetic in 32 bits: 1000000 inputs give 5000000 slots at
    // 12 bytes each, about 60 MB.
    if (!nn_check(n >= 1 && n <= 1000000, "n >= 1")) return nullptr;
    const uint32_t slots = static_cast<uint32_t>(n) * MAX_NDIM;
    // The record is the MaxLayer, then an 8-byte head and 4-byte stride slots, then an 8-byte head
    // and 8-byte pointer slots, rounded up to 8. For n = 3 there are 15 slots, so the lists take 8
    // + 60 + 8 + 120 = 196 bytes before rounding. max_load checks this same layout.
    const uint32_t record = (sizeof(MaxLayer) + 8 + 4 * slots + 8 + 8 * slots + 7) / 8 * 8;
    Layer* layer = layer_new_record(buffer, size, record, flags, LAYER_TYPE_MAX);
    if (!layer) return nullptr;
    uint8_t* p = static_cast<uint8_t*>(buffer) + sizeof(MaxLayer);
    const int32_t count = static_cast<int32_t>(slots);
    memcpy(p, &count, 4);
    // The second list starts right after the strides. With an odd number of inputs that is not a
    // multiple of 8, so its contents are read and written with memcpy throughout.
    memcpy(p + 8 + 4 * slots, &count, 4);
    return layer;
}

Layer* add_load(uint8_t** cursor, LayerInfo* info) {
    // The broadcasting form is the default and stays in place when a tensor is missing; add_init
    // then refuses the layer.
    Layer* layer = binary_load(cursor, info, add_init, add_broadcasting_forward);
    if (!layer) return nullptr;
    const Tensor* c = layer->output;
    if (layer->input && c && second_of(layer)) {
        nn_check(layer->input->data_type == DATATYPE_ACCU_TYPE, "a->data_type == DATATYPE_ACCU_TYPE");
        const Tensor *a = layer->input, *b = second_of(layer);
        // Equal shapes are tested first, so two single-element operands take the flat form and are
        // not swapped.
        if (same_shape(a, b)) {
            layer->forward = add_forward;
        } else if (is_scalar(a)) {
            // add_scalar_forward reads the scalar from second, so a scalar first operand has to
            // trade places.
            swap_operands(layer);
            nn_check(layer->input->ndim == c->ndim, "b->ndim == c->ndim");
            layer->forward = add_scalar_forward;
        } else if (is_scalar(b)) {
            nn_check(a->ndim == c->ndim, "a->ndim == c->ndim");
            layer->forward = add_scalar_forward;
        } else if (a->ndim >= b->ndim) {
            nn_check(a->ndim == c->ndim, "a->ndim == c->ndim");
        } else {
            // Puts the operand with more dimensions first, which is the one compared with the
            // output's dimension count on the next line.
            swap_operands(layer);
            nn_check(layer->input->ndim == c->ndim, "b->ndim == c->ndim");
        }
    }
    return layer;
}

// The type check comes after loading because it needs the resolved input tensor, and its result
// does not change what is returned.
static Layer* float_binary_load(uint8_t** cursor, LayerInfo* info, LayerInitFn init, LayerForwardFn forward) {
    Layer* layer = binary_load(cursor, info, init, forward);
    if (layer && layer->input) nn_check(layer->input->data_type == DATATYPE_ACCU_TYPE, kInputFloat);
    return layer;
}

Layer* sub_load(uint8_t** cursor, LayerInfo* info) { return float_binary_load(cursor, info, sub_init, sub_forward); }
Layer* mul_load(uint8_t** cursor, LayerInfo* info) { return float_binary_load(cursor, info, mul_init, mul_forward); }
Layer* pow_load(uint8_t** cursor, LayerInfo* info) { return float_binary_load(cursor, info, pow_init, pow_forward); }

Layer* div_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = binary_load(cursor, info, div_init, div_broadcasting_forward);
    if (layer && layer->input && layer->output) {
        // Div divides the stored values without applying a scale, so its operands and output are
        // expected to share one step size. Add and Sub rescale instead and have no such check.
        nn_check(layer->input->step_size_q == layer->output->step_size_q,
                 "layer->input->step_size_q == layer->output->step_size_q");
        const Tensor* b = second_of(layer);
        nn_check(b == nullptr || layer->input->step_size_q == b->step_size_q,
                 "layer->input->step_size_q == layer->inputs->plist[1]->tensor->step_size_q");
        nn_check(layer->input->data_type == DATATYPE_ACCU_TYPE, kInputFloat);
    }
    return layer;
}

Layer* max_load(uint8_t** cursor, LayerInfo* info) {
    // The minimum size leaves room for the two 8-byte list heads, so the first count can be read
    // before any list length is known.
    Layer* layer = layer_load_sized(cursor, info, sizeof(MaxLayer) + 16, max_init, max_forward);
    if (!layer) return nullptr;
    MaxLayer* m = reinterpret_cast<MaxLayer*>(layer);
    uint8_t* const base = reinterpret_cast<uint8_t*>(layer);
    const int64_t size = layer->size;
    // Pointers loaded with the record mean nothing here. Clearing them first means that an early
    // return leaves the layer without lists, and both max_init and max_forward then fail.
    m->strides = nullptr;
    m->data = nullptr;
    // Both lists must lie inside the record before anything trusts them.
    int32_t sc, dc;
    memcpy(&sc, base + sizeof(MaxLayer), 4);
    // A negative count is taken as 0 only to keep the offset meaningful; the test below still
    // rejects it. The extra 8 bytes make sure the second head lies inside the record before its
    // count is read.
    const int64_t data_at = sizeof(MaxLayer) + 8 + 4 * static_cast<int64_t>(sc < 0 ? 0 : sc);
    if (sc < 0 || data_at + 8 > size) {
        nn_assert_failed("p == ((int8_t*)layer) + layer->size");
        return layer;
    }
    memcpy(&dc, base + data_at, 4);
    const int64_t end = data_at + 8 + 8 * static_cast<int64_t>(dc < 0 ? 0 : dc);
    // The lists should fill the record exactly, up to rounding. A mismatch is reported, but the
    // layer keeps its lists as long as they end within the record; only a negative count or an
    // overrun leaves them unset.
    if (dc < 0 || (end + 7) / 8 * 8 != size) {
        nn_assert_failed("p == ((int8_t*)layer) + layer->size");
        if (dc < 0 || end > size) return layer;
    }
    m->strides = reinterpret_cast<Int32List*>(base + sizeof(MaxLayer));
    m->data = base + data_at;
    const int64_t want = static_cast<int64_t>(nn_list_count(layer->inputs)) * MAX_NDIM;
    nn_check(want == dc, "layer->inputs->count * MAX_NDIM == max->data->count");
    nn_check(want == sc, "layer->inputs->count * MAX_NDIM == max->strides->count");
    return layer;
}

int add_init(Layer* layer) {
    layer_init_with_same_output_type(layer);
    Walk4 w;
    // The walk is thrown away: initialisation only wants the verdict, and add_broadcasting_forward
    // builds its own from the current data pointers.
    return add_plan(layer, false, true, &w) ? 0 : 1;
}

int sub_init(Layer* layer) {
    layer_init_with_same_output_type(layer);
    Walk3 w;
    // The walked shape is the first input's, so only the second operand can broadcast. [3, 4] -
    // [4] is accepted, while [1, 4] - [3, 1] is refused because the 3 does not fit the walked 1.
    return layer->input && plan3(layer, shape_of(layer->input), false, true, &w) ? 0 : 1;
}

// Pow walks the first input's shape as Sub does, so the same plan serves both.
int pow_init(Layer* layer) { return sub_init(layer); }

int mul_init(Layer* layer) {
    layer_init_with_same_output_type(layer);
    Walk3 w;
    // Mul walks the output's shape, so both inputs may broadcast at once: [1, 4] * [3, 1] into [3,
    // 4] is accepted.
    return layer->output && plan3(layer, shape_of(layer->output), false, true, &w) ? 0 : 1;
}

int div_init(Layer* layer) {
    layer_init_with_same_output_type(layer);
    Walk4 w;
    return layer->input && second_of(layer) && layer->output &&
                   plan4(layer, layer->input, second_of(layer), false, true, &w)
               ? 0
               : 1;
}

int max_init(Layer* layer) {
    layer_init_with_same_output_type(layer);
    return max_plan(layer, false, true) ? 0 : 1;
}

int add_forward(Layer* layer) {
    // Repeats the initialiser's checks on every run, now requiring data and without logging. A
    // refusal returns before any output is written or the frame is counted.
    if (!add_same_plan(layer, true, false)) return LAYER_RESULT_ERROR;
    const Tensor *a = layer->input, *b = second_of(layer), *c = layer->output;
    nn_check(b->num_elems == a->num_elems, "binary->input->num_elems == layer->input->num_elems");
    const Scaled sa = scaled(a, c), sb = scaled(b, c);
    const float* pa = static_cast<const float*>(a->data);
    const float* pb = static_cast<const float*>(b->data);
    float* pc = static_cast<float*>(c->data);
    for (int32_t i = 0; i < c->num_elems; ++i) pc[i] = sa.at(pa + i) + sb.at(pb + i);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int add_scalar_forward(Layer* layer) {
    if (!add_scalar_plan(layer, true, false)) return LAYER_RESULT_ERROR;
    const Tensor *a = layer->input, *b = second_of(layer), *c = layer->output;
    nn_check(b->ndim == 1, "binary->input->ndim == 1");
    const Scaled sa = scaled(a, c), sb = scaled(b, c);
    const float* pa = static_cast<const float*>(a->data);
    // The scalar is read and scaled once, before the first output element is written.
    const float bv = sb.at(static_cast<const float*>(b->data));
    float* pc = static_cast<float*>(c->data);
    for (int32_t i = 0; i < c->num_elems; ++i) pc[i] = sa.at(pa + i) + bv;
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int add_broadcasting_forward(Layer* layer) {
    Walk4 w;
    if (!layer->input || !second_of(layer) || !layer->output ||
        !plan4(layer, layer->input, second_of(layer), true, false, &w))
        return LAYER_RESULT_ERROR;
    // The scales are settled once per call. If add_load swapped the operands, sa belongs to the
    // tensor now in layer->input, in step with the pointers passed below.
    const Scaled sa = scaled(layer->input, layer->output), sb = scaled(second_of(layer), layer->output);
    walk4(w, static_cast<const uint8_t*>(layer->input->data), static_cast<const uint8_t*>(second_of(layer)->data),
          static_cast<uint8_t*>(layer->output->data), [&](const float* x, const float* y) { return sa.at(x) + sb.at(y); });
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int div_broadcasting_forward(Layer* layer) {
    Walk4 w;
    if (!layer->input || !second_of(layer) || !layer->output ||
        !plan4(layer, layer->input, second_of(layer), true, false, &w))
        return LAYER_RESULT_ERROR;
    // Stored values are divided as they are. A NaN divisor does not equal zero, so it takes the
    // ordinary division and gives NaN.
    walk4(w, static_cast<const uint8_t*>(layer->input->data), static_cast<const uint8_t*>(second_of(layer)->data),
          static_cast<uint8_t*>(layer->output->data),
          [](const float* x, const float* y) { return *y == 0.0f ? kDivByZero : *x / *y; });
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int sub_forward(Layer* layer) {
    Walk3 w;
    // The shape passed here must stay the one sub_init planned with, or a layer could pass
    // initialisation and fail on every run.
    if (!layer->input || !plan3(layer, shape_of(layer->input), true, false, &w)) return LAYER_RESULT_ERROR;
    check_dense_rows(layer);
    const Scaled sa = scaled(layer->input, layer->output), sb = scaled(second_of(layer), layer->output);
    walk<3>(w.s, w.base, w.strides, [&](uint8_t* const* p) {
        *reinterpret_cast<float*>(p[2]) = sa.at(reinterpret_cast<const float*>(p[0])) -
                                          sb.at(reinterpret_cast<const float*>(p[1]));
    });
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int mul_forward(Layer* layer) {
    Walk3 w;
    if (!layer->output || !plan3(layer, shape_of(layer->output), true, false, &w)) return LAYER_RESULT_ERROR;
    // Multiplies the stored values without Scaled, so a scale on either input has no effect on the
    // result.
    walk<3>(w.s, w.base, w.strides, [](uint8_t* const* p) {
        *reinterpret_cast<float*>(p[2]) = *reinterpret_cast<const float*>(p[0]) * *reinterpret_cast<const float*>(p[1]);
    });
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int pow_forward(Layer* layer) {
    Walk3 w;
    if (!layer->input || !plan3(layer, shape_of(layer->input), true, false, &w)) return LAYER_RESULT_ERROR;
    check_dense_rows(layer);
    nn_check(layer->input->data_type == DATATYPE_FLOAT32, "a->data_type == DATATYPE_FLOAT32");
    // powf sets the edge cases: an exponent of 0 gives 1, and a negative base with a fractional
    // exponent gives NaN.
    walk<3>(w.s, w.base, w.strides, [](uint8_t* const* p) {
        *reinterpret_cast<float*>(p[2]) =
            powf(*reinterpret_cast<const float*>(p[0]), *reinterpret_cast<const float*>(p[1]));
    });
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int max_forward(Layer* layer) {
    if (!max_plan(layer, true, false)) return LAYER_RESULT_ERROR;
    const MaxLists l = max_lists(layer);
    const int32_t n = nn_list_count(layer->inputs);
    const Tensor* c = layer->output;
    const Shape s = shape_of(c);
    // The record's lists hold every input's strides and walking pointer.
    for (int32_t k = 0; k < n; ++k) {
        const Tensor* t = nn_input(layer, k);
        // The walking state is rebuilt from the tensors on each call, so moved buffers are picked
        // up. It lives in the layer's record, so two runs of one layer must not overlap.
        expand_tensor_strides(t, s.nd, l.strides + k * MAX_NDIM);
        // Clears the slots past the output's dimensions so that strides from an earlier call do
        // not remain.
        for (int32_t d = s.nd; d < MAX_NDIM; ++d) l.strides[k * MAX_NDIM + d] = 0;
        const uint64_t p = reinterpret_cast<uintptr_t>(t->data);
        memcpy(l.data + 8 * k, &p, 8);
    }
    int32_t c_strides[MAX_NDIM];
    expand_tensor_strides(c, s.nd, c_strides);
    if (shape_count(s) > 0) {
        int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
        uint8_t* pc = static_cast<uint8_t*>(c->data);
        for (;;) {
            uint64_t p0;
            memcpy(&p0, l.data, 8);
            // Starting from the first input rather than a constant lets the result be right for
            // values of any size or sign.
            float v = *reinterpret_cast<const float*>(static_cast<uintptr_t>(p0));
            for (int32_t k = 0; k < n; ++k) {
                uint64_t pk;
                memcpy(&pk, l.data + 8 * k, 8);
                const float x = *reinterpret_cast<const float*>(static_cast<uintptr_t>(pk));
                // The comparison is false for NaN, so input order matters: 1 then NaN gives 1,
                // while NaN then 1 stays NaN.
                if (v < x) v = x;
            }
            *reinterpret_cast<float*>(pc) = v;
            int32_t d = s.nd - 1;
            for (; d >= 0; --d) {
                // One factor covers both moves. With an extent of 4, indices 0 to 2 step by 1, and
                // from index 3 the step is -3, which brings the pointers back to index 0 before
                // the next dimension advances. An extent of 1 gives a step of 0.
                const int32_t step = ++idx[d] < s.ext[d] ? 1 : 1 - s.ext[d];
                if (step != 1) idx[d] = 0;
                pc += static_cast<int64_t>(c_strides[d]) * step;
                for (int32_t k = 0; k < n; ++k) {
                    uint64_t pk;
                    memcpy(&pk, l.data + 8 * k, 8);
                    // A negative step becomes a large unsigned value, and the addition wraps
                    // modulo 2^64 to the lower address.
                    pk += static_cast<uint64_t>(static_cast<int64_t>(l.strides[k * MAX_NDIM + d]) * step);
                    memcpy(l.data + 8 * k, &pk, 8);
                }
                if (step == 1) break;
            }
            // No dimension could advance, so the last element has been written. A shape without
            // dimensions ends here after its single element.
            if (d < 0) break;
        }
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

}  // extern "C"
