// RNN, SVDRNN, GRU and LSTM layers.
#include "nn/layers/recurrent.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "nn/kernels/gemm.h"
#include "nn/layers/layer_access.h"
#include "nn/layers/quantize.h"
#include "nn/nn_assert.h"

namespace {

// For a large negative x expf overflows to infinity and the quotient is 0, so the result stays
// within 0 and 1 at both ends.
inline float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

inline float* fdata(const Tensor* t) { return static_cast<float*>(t->data); }

// Reads the 32-bit size stored at byte 4 of a serialised record, by memcpy because the cursor need
// not be aligned.
inline int32_t record_size_at(const uint8_t* p) {
    int32_t size;
    memcpy(&size, p + 4, 4);
    return size;
}

// The tensor holds n floats (n >= 0).
inline bool holds(const Tensor* t, int64_t n, bool need_data, bool log, const char* expr) {
    // A negative count is refused before it is turned into bytes, so callers may pass sizes
    // computed from unchecked record fields.
    return n >= 0 && nn_fits(t, nn_mul(n, 4), need_data, log, expr);
}

// A bias with elements must hold the product's M values.
inline bool bias_holds(const Tensor* bias, int64_t m, bool need_data, bool log) {
    // An absent or empty bias passes, as product_run then adds nothing. Both use the same
    // num_elems test, so a bias that gets added has been checked here.
    return bias == nullptr || bias->num_elems < 1 ||
           (nn_verify(bias->num_elems >= m, log, "bias->num_elems >= M") &&
            holds(bias, m, need_data, log, "tensor_size(bias) >= M * 4"));
}

// A one-dimensional weight counts as a single row.
inline int64_t rows_of(const Tensor* w) { return w->ndim >= 2 ? DIM_H(w) : 1; }

// One product C = W x (+ bias) of the recurrent layers.
struct Product {
    // w is an m x k matrix, x a vector of k values and c receives m values; bias may be null. The
    // tensors are borrowed from the layer, and m and k are taken from the weight's shape.
    const Tensor *w, *x, *bias;
    Tensor* c;
    int64_t m, k;
};

// Fills p and checks that every buffer covers the product. The checks stop at the first failure,
// so p may be passed to product_run only after a true result. A missing tensor gives false without
// a log line, while a null bias is accepted. Inits call it with need_data false and log true,
// forwards the other way round.
bool product_plan(const Tensor* w, const Tensor* x, const Tensor* bias, Tensor* c, bool need_data, bool log,
                  Product* p) {
    if (!w || !x || !c || w->ndim < 1) return false;
    p->w = w;
    p->x = x;
    p->bias = bias;
    p->c = c;
    p->m = rows_of(w);
    p->k = DIM_W(w);
    return nn_verify(c->elem_size == 4, log, "C->elem_size == 4") &&
           holds(w, nn_mul(p->m, p->k), need_data, log, "tensor_size(W) >= M * K * 4") &&
           holds(x, p->k, need_data, log, "tensor_size(x) >= K * 4") &&
           holds(c, p->m, need_data, log, "tensor_size(C) >= M * 4") && bias_holds(bias, p->m, need_data, log);
}

// Bits 1, 2 and 3 of the layer flags are the kernel's three transpose switches. The trailing 1 and
// 0 are the usual gemm alpha and beta: c is overwritten, not added to, so nothing of the previous
// step remains in it.
void product_run(uint32_t flags, const Product& p) {
    float* out = fdata(p.c);
    dw_sgemm((flags >> 1) & 1, (flags >> 2) & 1, (flags >> 3) & 1, (int)p.m, 1, (int)p.k,
             static_cast<const float*>(p.w->data), static_cast<const float*>(p.x->data), out, 1.0f, 0.0f);
    if (p.bias && p.bias->num_elems >= 1) {
        const float* b = static_cast<const float*>(p.bias->data);
        for (int64_t i = 0; i < p.m; ++i) out[i] += b[i];
    }
}

// Multiplies the first n values of v by its scale when `when` holds.
void apply_scale(Tensor* v, int64_t n, bool when) {
    // The scale belongs to the vector itself; callers decide from the scales whether the product
    // still has to be multiplied. Values past n are left as they are.
    if (!when) return;
    const float s = (float)v->scale;
    float* d = fdata(v);
    for (int64_t i = 0; i < n; ++i) d[i] *= s;
}

// A product checked for its shape (logged and refused at init) and extents.
bool weight_shape(const Tensor* w, int64_t rows, int64_t cols, bool log, const char* expr) {
    // Compares the weight with the sizes in the layer record. The forwards loop by those record
    // sizes while the product loops by the weight's own dimensions, so both must agree before
    // either runs. A null weight fails without a log line.
    return w != nullptr && nn_verify(w->ndim >= 1 && rows_of(w) == rows && DIM_W(w) == cols, log, expr);
}

// Clears a state or working vector (or asks for a cleared buffer).
inline void clear(Tensor* t) {
    // A binary tensor keeps its contents, so a state or buffer of that kind is not zeroed at init.
    if (t && !IS_BINARY_TENSOR(t)) tensor_set_zero(t);
}

inline void shape_vector(Tensor* t, int64_t n) {
    const int64_t dims[1] = {n};
    nn_shape_planned(t, 1, dims, nullptr);
}

inline void shape_output(Layer* layer, int64_t h) {
    const int64_t dims[2] = {1, h};
    nn_shape_planned(layer->output, 2, dims, nullptr);
}

// The RNN and SVDRNN activation on the new h.
void activate(Tensor* h, int32_t activation, int64_t n) {
    // Any activation code other than RELU runs tanh. RELU covers all elements of h, tanh the first
    // n, which is why activation_fits asks for more room in the RELU case.
    float* v = fdata(h);
    if (activation == RNN_ACTIVATION_RELU) {
        for (int64_t i = 0; i < h->num_elems; ++i)
            if (v[i] < 0.0f) v[i] = 0.0f;
    } else {
        for (int64_t i = 0; i < n; ++i) v[i] = tanhf(v[i]);
    }
}

bool activation_fits(const Tensor* h, int32_t activation, bool need_data, bool log) {
    // Tanh needs no check of its own, because the plans already require H floats in h.
    return activation != RNN_ACTIVATION_RELU || holds(h, h->num_elems, need_data, log, "tensor_size(h) >= h->num_elems * 4");
}

// The previous h at the front of a concat vector [h; x] from the second
// step on; the first step has none, so its H values are 0 (as init left
// them, even when the buffer was shared with other layers since).
void copy_previous_state(const Layer* layer, Tensor* concat, const Tensor* h, int64_t n) {
    // copy_tensor also rescales when the quantisation fields of h and concat differ. The input is
    // copied in behind these values afterwards, at element offset H.
    if (layer->frames >= 1)
        copy_tensor(concat, h, 0);
    else
        memset(concat->data, 0, (size_t)(n * 4));
}

// Slot k holds input entry k + 1, so tensors[0] is entry 1. The numbers passed to nn_input in this
// file are entry numbers, one higher than the slot.
void store_inputs(const Layer* layer, Tensor** slots, int32_t n) {
    for (int32_t k = 0; k < n; ++k) slots[k] = nn_input(layer, k + 1);
}

// ---- RNN ----

struct RnnConcat {
    // h is both the previous state and the target of prod. The old values therefore have to be in
    // concat before the product runs.
    Tensor *x, *w, *concat, *bias, *h;
    Product prod;
};

bool rnn_concat_plan(const Layer* layer, RnnConcat* p, bool need_data, bool log) {
    const RnnLayer* r = reinterpret_cast<const RnnLayer*>(layer);
    p->x = layer->input;
    p->w = nn_input(layer, 1);
    p->concat = nn_input(layer, 2);
    p->bias = nn_input(layer, 3);
    p->h = layer->output;
    if (!p->x || !p->w || !p->concat || !p->h) return false;
    const int64_t h = r->num_nodes, hi = (int64_t)r->num_nodes + r->num_inputs;
    return weight_shape(p->w, h, hi, log,
                        "DIM_H(weight) == rnn->num_nodes && DIM_W(weight) == rnn->num_nodes+rnn->num_inputs") &&
           h >= 0 && r->num_inputs >= 0 && holds(p->concat, hi, need_data, log, "tensor_size(concat) >= (H + I) * 4") &&
           product_plan(p->w, p->concat, p->bias, p->h, need_data, log, &p->prod) &&
           activation_fits(p->h, r->activation, need_data, log);
}

// Keeps two products: in is W x and st is R h, each with its own buffer and optional bias. h0 may
// be null.
struct RnnVanilla {
    Tensor *x, *w, *r, *bias_x, *bias_h, *h0, *in_prod, *st_prod, *h;
    Product in, st;
};

// The state product reads the layer's output h as its input vector, so h must hold the previous
// step's values when product st runs. The biases and h0 are left out of the null test because they
// are optional.
bool rnn_vanilla_plan(const Layer* layer, RnnVanilla* p, bool need_data, bool log) {
    const RnnLayer* r = reinterpret_cast<const RnnLayer*>(layer);
    p->x = layer->input;
    p->w = nn_input(layer, 1);
    p->r = nn_input(layer, 2);
    p->bias_x = nn_input(layer, 3);
    p->bias_h = nn_input(layer, 4);
    p->h0 = nn_input(layer, 5);
    p->in_prod = nn_input(layer, 6);
    p->st_prod = nn_input(layer, 8);
    p->h = layer->output;
    if (!p->x || !p->w || !p->r || !p->in_prod || !p->st_prod || !p->h) return false;
    const int64_t h = r->num_nodes;
    return weight_shape(p->w, h, r->num_inputs, log, "DIM_H(W) == rnn->num_nodes && DIM_W(W) == rnn->num_inputs") &&
           weight_shape(p->r, h, h, log, "DIM_H(R) == rnn->num_nodes && DIM_W(R) == rnn->num_nodes") &&
           product_plan(p->w, p->x, p->bias_x, p->in_prod, need_data, log, &p->in) &&
           product_plan(p->r, p->h, p->bias_h, p->st_prod, need_data, log, &p->st) &&
           holds(p->h, h, need_data, log, "tensor_size(h) >= H * 4") &&
           activation_fits(p->h, r->activation, need_data, log);
}

// Picks the init and forward that belong to the layout. A layout field that disagrees is logged,
// but the layer is still returned with the handlers of the loader that was called.
Layer* rnn_load_layout(uint8_t** cursor, LayerInfo* info, int32_t layout) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(RnnLayer),
                                    layout == RNN_LAYOUT_CONCAT ? rnn_init_concat : rnn_init_vanilla,
                                    layout == RNN_LAYOUT_CONCAT ? rnn_concat_forward : rnn_vanilla_forward);
    if (layer == nullptr) return nullptr;
    RnnLayer* r = reinterpret_cast<RnnLayer*>(layer);
    if (layout == RNN_LAYOUT_CONCAT)
        nn_check(r->layout_type == RNN_LAYOUT_CONCAT, "rnn->layout_type == RNN_LAYOUT_CONCAT");
    else
        nn_check(r->layout_type == RNN_LAYOUT_VANILLA, "rnn->layout_type == RNN_LAYOUT_VANILLA");
    store_inputs(layer, r->tensors, 16);
    return layer;
}

// ---- SVDRNN ----

enum SvdInput {
    // The values are input entry numbers, counted from 1 in the order of the input list. Inserting
    // or removing a name shifts every later one onto another tensor.
    SVD_HIDDEN = 1,
    SVD_OUTPUT32,
    SVD_WEIGHT_H_P,
    SVD_BUF_H_P_32,
    SVD_BUF_H_P,
    SVD_BIAS_H_P,
    SVD_WEIGHT_H_Z,
    SVD_BUF_H_Z,
    SVD_BIAS_H_Z,
    SVD_WEIGHT_I_P,
    SVD_BUF_I_P_32,
    SVD_BUF_I_P,
    SVD_BIAS_I_P,
    SVD_WEIGHT_I_Z,
    SVD_BUF_I_Z,
    SVD_BIAS_I_Z
};

// Turns an entry number into a slot of tensors, which starts at entry 1.
inline Tensor* svd(const SvdRnnLayer* s, int k) { return s->tensors[k - 1]; }

// Optional tensors may be absent or empty; present ones hold `n` values.
inline bool optional_count(const Tensor* t, int64_t n, const char* expr) {
    // Unlike bias_holds, which accepts a longer bias, this asks for exactly n values.
    return t == nullptr || t->num_elems == 0 || nn_check(t->num_elems == n, expr);
}

// Each factor pair replaces one full matrix. With H = 64, I = 32 and rank 8 the state path is 8 x
// 64 followed by 64 x 8, which is 1024 weights instead of 4096. Every check stands to the left of
// "&& ok", so it still runs after an earlier failure and one load logs all mismatches.
bool svdrnn_shapes(const SvdRnnLayer* s) {
    const int64_t h = s->num_nodes, i = s->num_inputs, r = s->svd_rank;
    const Tensor* hidden = svd(s, SVD_HIDDEN);
    bool ok = hidden != nullptr && nn_check(hidden->ndim >= 1 && DIM_W(hidden) == h, "DIM_W(svdrnn->hidden) == svdrnn->num_nodes");
    ok = weight_shape(svd(s, SVD_WEIGHT_H_P), r, h, true,
                      "DIM_H(svdrnn->weight_h_p) == svdrnn->svd_rank && DIM_W(svdrnn->weight_h_p) == svdrnn->num_nodes") && ok;
    ok = weight_shape(svd(s, SVD_WEIGHT_H_Z), h, r, true,
                      "DIM_H(svdrnn->weight_h_z) == svdrnn->num_nodes && DIM_W(svdrnn->weight_h_z) == svdrnn->svd_rank") && ok;
    ok = weight_shape(svd(s, SVD_WEIGHT_I_P), r, i, true,
                      "DIM_H(svdrnn->weight_i_p) == svdrnn->svd_rank && DIM_W(svdrnn->weight_i_p) == svdrnn->num_inputs") && ok;
    ok = weight_shape(svd(s, SVD_WEIGHT_I_Z), h, r, true,
                      "DIM_H(svdrnn->weight_i_z) == svdrnn->num_nodes && DIM_W(svdrnn->weight_i_z) == svdrnn->svd_rank") && ok;
    const struct {
        int k;
        int64_t rows;
        const char* expr;
    } bufs[4] = {{SVD_BUF_H_P, r, "svdrnn->buf_h_p->dims[0] == svdrnn->svd_rank"},
                 {SVD_BUF_H_Z, h, "svdrnn->buf_h_z->dims[0] == svdrnn->num_nodes"},
                 {SVD_BUF_I_P, r, "svdrnn->buf_i_p->dims[0] == svdrnn->svd_rank"},
                 {SVD_BUF_I_Z, h, "svdrnn->buf_i_z->dims[0] == svdrnn->num_nodes"}};
    // The four work buffers are required, and their first dimension must equal the number of rows
    // of the product that writes them.
    for (const auto& b : bufs) {
        const Tensor* t = svd(s, b.k);
        ok = t != nullptr && nn_check(t->ndim >= 1 && t->dims[0] == b.rows, b.expr) && ok;
    }
    ok = optional_count(svd(s, SVD_BIAS_H_P), r, "svdrnn->bias_h_p->num_elems == svdrnn->svd_rank") && ok;
    ok = optional_count(svd(s, SVD_BIAS_H_Z), h, "svdrnn->bias_h_z->num_elems == svdrnn->num_nodes") && ok;
    ok = optional_count(svd(s, SVD_BIAS_I_P), r, "svdrnn->bias_i_p->num_elems == svdrnn->svd_rank") && ok;
    ok = optional_count(svd(s, SVD_BIAS_I_Z), h, "svdrnn->bias_i_z->num_elems == svdrnn->num_nodes") && ok;
    return ok;
}

// The products form two chains: hp feeds hz through buf_h_p, and ip feeds iz through buf_i_p. The
// ends of both chains, buf_h_z and buf_i_z, are added to give the new h.
struct SvdPlan {
    Tensor *x, *h, *hidden, *buf_h_p, *buf_h_z, *buf_i_p, *buf_i_z;
    Product hp, hz, ip, iz;
};

bool svdrnn_plan(const Layer* layer, SvdPlan* p, bool need_data, bool log) {
    const SvdRnnLayer* s = reinterpret_cast<const SvdRnnLayer*>(layer);
    p->x = layer->input;
    p->h = layer->output;
    p->hidden = svd(s, SVD_HIDDEN);
    p->buf_h_p = svd(s, SVD_BUF_H_P);
    p->buf_h_z = svd(s, SVD_BUF_H_Z);
    p->buf_i_p = svd(s, SVD_BUF_I_P);
    p->buf_i_z = svd(s, SVD_BUF_I_Z);
    if (!p->x || !p->h || !p->hidden || !p->buf_h_p || !p->buf_h_z || !p->buf_i_p || !p->buf_i_z) return false;
    const int64_t h = s->num_nodes, r = s->svd_rank;
    // The shapes were checked at load; the extents are checked here.
    return product_plan(svd(s, SVD_WEIGHT_H_P), p->hidden, svd(s, SVD_BIAS_H_P), p->buf_h_p, need_data, log, &p->hp) &&
           product_plan(svd(s, SVD_WEIGHT_H_Z), p->buf_h_p, svd(s, SVD_BIAS_H_Z), p->buf_h_z, need_data, log, &p->hz) &&
           product_plan(svd(s, SVD_WEIGHT_I_P), p->x, svd(s, SVD_BIAS_I_P), p->buf_i_p, need_data, log, &p->ip) &&
           product_plan(svd(s, SVD_WEIGHT_I_Z), p->buf_i_p, svd(s, SVD_BIAS_I_Z), p->buf_i_z, need_data, log, &p->iz) &&
           p->hp.m == r && p->hz.m == h && p->ip.m == r && p->iz.m == h &&
           holds(p->h, h, need_data, log, "tensor_size(h) >= H * 4") &&
           activation_fits(p->h, s->activation, need_data, log);
}

// ---- GRU ----

struct GruPlan {
    // g computes the 2H gate values and c the H candidate values. Both read the same concat
    // vector, whose front part changes between them.
    Tensor *x, *h, *cand, *gates, *concat;
    Product g, c;
};

bool gru_plan(const Layer* layer, GruPlan* p, bool need_data, bool log) {
    const GruLayer* g = reinterpret_cast<const GruLayer*>(layer);
    p->x = layer->input;
    p->h = layer->output;
    Tensor* gate_w = g->tensors[0];
    Tensor* cand_w = g->tensors[2];
    p->cand = g->tensors[4];
    p->gates = g->tensors[5];
    p->concat = g->tensors[6];
    if (!p->x || !p->h || !gate_w || !cand_w || !p->cand || !p->gates || !p->concat) return false;
    const int64_t h = g->num_nodes, hi = (int64_t)g->num_nodes + g->num_inputs;
    return h >= 0 && g->num_inputs >= 0 &&
           weight_shape(gate_w, 2 * h, hi, log,
                        "DIM_H(gate_weight) == 2*gru->num_nodes && DIM_W(gate_weight) == gru->num_nodes+gru->num_inputs") &&
           weight_shape(cand_w, h, hi, log,
                        "DIM_H(candidate_weight) == gru->num_nodes && DIM_W(candidate_weight) == gru->num_nodes+gru->num_inputs") &&
           product_plan(gate_w, p->concat, g->tensors[1], p->gates, need_data, log, &p->g) &&
           product_plan(cand_w, p->concat, g->tensors[3], p->cand, need_data, log, &p->c) &&
           holds(p->h, h, need_data, log, "tensor_size(h) >= H * 4");
}

// ---- LSTM ----

// The gate vector keeps the raw gates (12H values).
inline bool twelve_rows(const Tensor* gates, int64_t h) { return h > 0 && gates->num_elems == 12 * h; }

// c is the cell state, which has to survive between steps like h. twelve says that gates has room
// for the intermediate values behind the 4H raw ones.
struct LstmConcat {
    Tensor *x, *h, *c, *gates, *concat;
    bool twelve;
    Product prod;
};

bool lstm_concat_plan(const Layer* layer, LstmConcat* p, bool need_data, bool log) {
    const LstmLayer* l = reinterpret_cast<const LstmLayer*>(layer);
    p->x = layer->input;
    p->h = layer->output;
    Tensor* w = nn_input(layer, 1);
    p->c = nn_input(layer, 3);
    p->gates = nn_input(layer, 4);
    p->concat = nn_input(layer, 5);
    if (!p->x || !p->h || !w || !p->c || !p->gates || !p->concat) return false;
    const int64_t h = l->num_nodes, hi = (int64_t)l->num_nodes + l->num_inputs;
    // With H = 2, a gates tensor of 24 elements selects the twelve-block form; any other count is
    // handled in place and needs room for 8 floats.
    p->twelve = twelve_rows(p->gates, h);
    return h >= 0 && l->num_inputs >= 0 &&
           weight_shape(w, 4 * h, hi, log,
                        "DIM_H(weight) == 4*lstm->num_nodes && DIM_W(weight) == lstm->num_nodes+lstm->num_inputs") &&
           holds(p->concat, hi, need_data, log, "tensor_size(concat) >= (H + I) * 4") &&
           product_plan(w, p->concat, nn_input(layer, 2), p->gates, need_data, log, &p->prod) &&
           holds(p->gates, (p->twelve ? 12 : 4) * h, need_data, log, "tensor_size(gates) >= 4 * H * 4") &&
           holds(p->c, h, need_data, log, "tensor_size(c) >= H * 4") &&
           holds(p->h, h, need_data, log, "tensor_size(h) >= H * 4");
}

// pin is the input product into in, pst the state product into st. sum is optional and selects the
// form that keeps the intermediate values; h0 and c0 are optional initial states.
struct LstmVanilla {
    Tensor *x, *h, *h0, *c0, *c, *in, *st, *sum;
    Product pin, pst;
};

bool lstm_vanilla_plan(const Layer* layer, LstmVanilla* p, bool need_data, bool log) {
    const LstmLayer* l = reinterpret_cast<const LstmLayer*>(layer);
    p->x = layer->input;
    p->h = layer->output;
    Tensor* w = nn_input(layer, 1);
    Tensor* r = nn_input(layer, 2);
    p->h0 = nn_input(layer, 5);
    p->c0 = nn_input(layer, 6);
    p->c = nn_input(layer, 8);
    p->in = nn_input(layer, 9);
    p->st = nn_input(layer, 10);
    p->sum = nn_input(layer, 12);
    // h0, c0 and sum are missing from this test on purpose: the forward has a branch for the
    // absence of each.
    if (!p->x || !p->h || !w || !r || !p->c || !p->in || !p->st) return false;
    const int64_t h = l->num_nodes;
    return h >= 0 && nn_verify(nn_dim_from_end(w, 3) == 1, log, "DIM_C(W) == 1") &&
           weight_shape(w, 4 * h, l->num_inputs, log,
                        "DIM_H(W) == 4*lstm->num_nodes && DIM_W(W) == lstm->num_inputs") &&
           nn_verify(nn_dim_from_end(r, 3) == 1, log, "DIM_C(R) == 1") &&
           weight_shape(r, 4 * h, h, log, "DIM_H(R) == 4*lstm->num_nodes && DIM_W(R) == lstm->num_nodes") &&
           product_plan(w, p->x, nn_input(layer, 3), p->in, need_data, log, &p->pin) &&
           product_plan(r, p->h, nn_input(layer, 4), p->st, need_data, log, &p->pst) &&
           (p->sum == nullptr || holds(p->sum, 12 * h, need_data, log, "tensor_size(sum) >= 12 * H * 4")) &&
           holds(p->c, h, need_data, log, "tensor_size(c) >= H * 4") &&
           holds(p->h, h, need_data, log, "tensor_size(h) >= H * 4");
}

Layer* lstm_load_layout(uint8_t** cursor, LayerInfo* info, int32_t layout) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(LstmLayer),
                                    layout == RNN_LAYOUT_CONCAT ? lstm_init_concat : lstm_init_vanilla,
                                    layout == RNN_LAYOUT_CONCAT ? lstm_concat_forward : lstm_vanilla_forward);
    if (layer == nullptr) return nullptr;
    // This check and the entry counts below only log; the layer is loaded all the same, and the
    // plan made at init decides whether it can run.
    if (layer->input) nn_check(layer->input->ndim >= 1 && layer->input->dims[0] == 1, "layer->layer.input->dims[0] == 1");
    const int32_t n = nn_list_count(layer->inputs);
    if (layout == RNN_LAYOUT_CONCAT)
        nn_check(n == 6 || n == 10, "(info->inputs->count == 6) || (info->inputs->count == 10)");
    else
        nn_check(n == 13, "info->inputs->count == 13");
    // Four slots are filled here. The LSTM plans fetch their tensors through nn_input and do not
    // read these slots.
    store_inputs(layer, reinterpret_cast<LstmLayer*>(layer)->tensors, 4);
    return layer;
}

// Loads an RNN or LSTM record with the loader of its layout field; another
// layout logs `unknown` and gives no layer. A record too short for the field
// goes to the concat loader, which refuses it.
Layer* load_by_layout(uint8_t** cursor, LayerInfo* info, uint32_t record_size, size_t offset, LayerLoader concat,
                      LayerLoader vanilla, const char* unknown) {
    // The size is read from the record before the layout field is touched, so a short record is
    // not read past its end. Nothing here moves the cursor; that is left to the chosen loader.
    if (cursor == nullptr || *cursor == nullptr || record_size_at(*cursor) < (int32_t)record_size)
        return concat(cursor, info);
    int32_t layout;
    memcpy(&layout, *cursor + offset, 4);
    if (layout == RNN_LAYOUT_CONCAT) return concat(cursor, info);
    if (layout == RNN_LAYOUT_VANILLA) return vanilla(cursor, info);
    nn_assert_failed(unknown);
    return nullptr;
}

}  // namespace

// ---- shared ----

extern "C" int rnn_do_gemm(int transA, int transB, int transC, const Tensor* W, const Tensor* x, const Tensor* bias,
                           Tensor* C) {
    // Logs a wrong element size; the plan below checks it again without logging and makes the call
    // return 1.
    if (C) nn_check(C->elem_size == 4, "C->elem_size == 4");
    Product p;
    if (!product_plan(W, x, bias, C, true, false, &p)) return 1;
    // Packs the switches into the bit positions that product_run unpacks. transA = 1 and transC =
    // 1 give 2 + 8 = 10; just the lowest bit of each argument counts.
    const uint32_t flags = ((transA & 1u) << 1) | ((transB & 1u) << 2) | ((transC & 1u) << 3);
    product_run(flags, p);
    return 0;
}

// Refuses (1) a layer whose state lies in a planned buffer. Such a buffer may be shared with other
// layers between steps, which would overwrite the values that the next step reads. Vectors rebuilt
// in each step, such as concat, are not examined.
extern "C" int recurrent_check_stored_state(const Layer* layer) {
    if (layer == nullptr) return 0;
    const Tensor* states[2] = {layer->output, nullptr};
    switch (layer->type) {
        case LAYER_TYPE_RNN:
        case LAYER_TYPE_SVDRNN:
        case LAYER_TYPE_GRU:
            break;
        case LAYER_TYPE_LSTM:
            // The cell state is entry 8 in the vanilla layout and entry 3 in the concat layout;
            // the installed forward tells which one applies.
            states[1] = nn_input(layer, layer->forward == lstm_vanilla_forward ? 8 : 3);
            break;
        default:
            return 0;
    }
    for (const Tensor* t : states)
        if (t && !nn_check(!(t->flags & TENSOR_FLAG_PLANNED), "!(state->flags & TENSOR_FLAG_PLANNED)")) return 1;
    return 0;
}

// ---- RNN ----

extern "C" Layer* rnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                          int32_t activation, int32_t layout) {
    Layer* layer = layer_new_record(buffer, size, sizeof(RnnLayer), flags, LAYER_TYPE_RNN);
    if (layer == nullptr) return nullptr;
    RnnLayer* r = reinterpret_cast<RnnLayer*>(layer);
    r->num_nodes = num_nodes;
    r->num_inputs = num_inputs;
    r->activation = activation;
    r->layout_type = layout;
    return layer;
}

extern "C" Layer* rnn_load(uint8_t** cursor, LayerInfo* info) {
    return load_by_layout(cursor, info, sizeof(RnnLayer), offsetof(RnnLayer, layout_type), rnn_load_concat,
                          rnn_load_vanilla, "0 && \"unexpect RNN layout type\"");
}

extern "C" Layer* rnn_load_concat(uint8_t** cursor, LayerInfo* info) {
    return rnn_load_layout(cursor, info, RNN_LAYOUT_CONCAT);
}

extern "C" Layer* rnn_load_vanilla(uint8_t** cursor, LayerInfo* info) {
    return rnn_load_layout(cursor, info, RNN_LAYOUT_VANILLA);
}

// Sets the shapes, clears the tensors and then plans, in that order, because the plan measures the
// tensors with the shapes given here. A failed plan makes the init return 1.
extern "C" int rnn_init_concat(Layer* layer) {
    const RnnLayer* r = reinterpret_cast<const RnnLayer*>(layer);
    layer_init(layer);
    if (nn_list_count(layer->inputs) < 5) {
        nn_assert_failed("0 && \"unexpect number of input tensors\"");
        return 1;
    }
    RnnConcat p;
    p.concat = nn_input(layer, 2);
    shape_output(layer, r->num_nodes);
    shape_vector(p.concat, (int64_t)r->num_nodes + r->num_inputs);
    clear(layer->output);
    clear(p.concat);
    return rnn_concat_plan(layer, &p, false, true) ? 0 : 1;
}

extern "C" int rnn_init_vanilla(Layer* layer) {
    const RnnLayer* r = reinterpret_cast<const RnnLayer*>(layer);
    layer_init(layer);
    // Entry 8, the state product, is the highest one used, so the list needs nine entries.
    if (nn_list_count(layer->inputs) < 9) {
        nn_assert_failed("0 && \"unexpect number of input tensors\"");
        return 1;
    }
    shape_output(layer, r->num_nodes);
    shape_vector(nn_input(layer, 6), r->num_nodes);
    shape_vector(nn_input(layer, 8), r->num_nodes);
    clear(layer->output);
    clear(nn_input(layer, 6));
    clear(nn_input(layer, 8));
    RnnVanilla p;
    return rnn_vanilla_plan(layer, &p, false, true) ? 0 : 1;
}

extern "C" int rnn_concat_forward(Layer* layer) {
    const RnnLayer* r = reinterpret_cast<const RnnLayer*>(layer);
    RnnConcat p;
    if (!rnn_concat_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    // The old h must be saved first: the product below writes its result straight into h. The
    // input then fills concat from element H on, completing [h; x].
    copy_previous_state(layer, p.concat, p.h, r->num_nodes);
    copy_tensor(p.concat, p.x, r->num_nodes);
    product_run(layer->flags, p.prod);
    activate(p.h, r->activation, r->num_nodes);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

extern "C" int rnn_vanilla_forward(Layer* layer) {
    const RnnLayer* r = reinterpret_cast<const RnnLayer*>(layer);
    RnnVanilla p;
    if (!rnn_vanilla_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const int64_t h = r->num_nodes;
    bool state = true;
    // With an initial state h0, the first step copies it into h and continues like any later step.
    // Without one, the state product is skipped and its buffer zeroed, so whatever init left in h
    // has no influence.
    if (layer->frames == 0) {
        if (p.h0) {
            copy_tensor(p.h, p.h0, 0);
        } else {
            // No previous state: the state product is 0 for this step.
            memset(p.st_prod->data, 0, (size_t)(h * 4));
            state = false;
        }
    }
    if (state) {
        product_run(layer->flags, p.st);
        // The product is brought to the scale of h only when the two differ, so that both addends
        // match in the sum below.
        apply_scale(p.st_prod, h, p.st_prod->scale != p.h->scale);
    }
    product_run(layer->flags, p.in);
    apply_scale(p.in_prod, h, p.in_prod->scale != p.h->scale);
    float* out = fdata(p.h);
    const float* a = fdata(p.in_prod);
    const float* b = fdata(p.st_prod);
    // This is the first write to h in the step, apart from the h0 copy; the state product has
    // already read the old values.
    for (int64_t j = 0; j < h; ++j) out[j] = a[j] + b[j];
    activate(p.h, r->activation, h);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- SVDRNN ----

extern "C" Layer* svdrnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                             int32_t activation, int32_t rank) {
    Layer* layer = layer_new_record(buffer, size, sizeof(SvdRnnLayer), flags, LAYER_TYPE_SVDRNN);
    if (layer == nullptr) return nullptr;
    SvdRnnLayer* s = reinterpret_cast<SvdRnnLayer*>(layer);
    s->num_nodes = num_nodes;
    s->num_inputs = num_inputs;
    s->activation = activation;
    s->svd_rank = rank;
    return layer;
}

extern "C" Layer* svdrnn_load(uint8_t** cursor, LayerInfo* info) {
    // Remembers where the record starts, so that a shape mismatch can put the cursor back and
    // leave it where it was before the call.
    uint8_t* rec = cursor ? *cursor : nullptr;
    Layer* layer = layer_load_sized(cursor, info, sizeof(SvdRnnLayer), svdrnn_init, svdrnn_forward);
    if (layer == nullptr) return nullptr;
    nn_check(nn_list_count(layer->inputs) == 17, "info->inputs->count == 17");
    SvdRnnLayer* s = reinterpret_cast<SvdRnnLayer*>(layer);
    store_inputs(layer, s->tensors, 16);
    // Unlike the entry count above, a wrong shape refuses the layer.
    if (!svdrnn_shapes(s)) {
        *cursor = rec;
        return nullptr;
    }
    return layer;
}

// Works on the slots that svdrnn_load filled, so it must run after the load. The five vectors get
// their sizes from the record before the plan checks their extents.
extern "C" int svdrnn_init(Layer* layer) {
    const SvdRnnLayer* s = reinterpret_cast<const SvdRnnLayer*>(layer);
    layer_init(layer);
    shape_output(layer, s->num_nodes);
    const struct {
        int k;
        int64_t n;
    } vectors[5] = {{SVD_HIDDEN, s->num_nodes},
                    {SVD_BUF_H_P, s->svd_rank},
                    {SVD_BUF_H_Z, s->num_nodes},
                    {SVD_BUF_I_P, s->svd_rank},
                    {SVD_BUF_I_Z, s->num_nodes}};
    for (const auto& v : vectors) {
        shape_vector(svd(s, v.k), v.n);
        clear(svd(s, v.k));
    }
    clear(layer->output);
    SvdPlan p;
    return svdrnn_plan(layer, &p, false, true) ? 0 : 1;
}

extern "C" int svdrnn_forward(Layer* layer) {
    const SvdRnnLayer* s = reinterpret_cast<const SvdRnnLayer*>(layer);
    SvdPlan p;
    if (!svdrnn_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    // From the second step on, hidden receives a copy of the previous h, and hp and hz carry it
    // through the rank-sized buffer. hz reads what hp wrote, so the two cannot be swapped.
    if (layer->frames >= 1) {
        copy_tensor(p.hidden, p.h, 0);
        product_run(layer->flags, p.hp);
        product_run(layer->flags, p.hz);
    } else {
        // No previous state: the hidden path adds nothing.
        memset(p.buf_h_z->data, 0, (size_t)(s->num_nodes * 4));
    }
    // The same chain for the input: iz reads the buf_i_p that ip has just written.
    product_run(layer->flags, p.ip);
    product_run(layer->flags, p.iz);
    float* out = fdata(p.h);
    const float* a = fdata(p.buf_i_z);
    const float* b = fdata(p.buf_h_z);
    for (int64_t j = 0; j < s->num_nodes; ++j) out[j] = a[j] + b[j];
    activate(p.h, s->activation, s->num_nodes);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- GRU ----

extern "C" Layer* gru_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs) {
    Layer* layer = layer_new_record(buffer, size, sizeof(GruLayer), flags, LAYER_TYPE_GRU);
    if (layer == nullptr) return nullptr;
    GruLayer* g = reinterpret_cast<GruLayer*>(layer);
    g->num_nodes = num_nodes;
    g->num_inputs = num_inputs;
    return layer;
}

extern "C" Layer* gru_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(GruLayer), gru_init, gru_forward);
    if (layer == nullptr) return nullptr;
    // The list has eight entries, of which entries 1 to 7 go into the slots; a different count is
    // logged only.
    nn_check(nn_list_count(layer->inputs) == 8, "info->inputs->count == 8");
    store_inputs(layer, reinterpret_cast<GruLayer*>(layer)->tensors, 7);
    return layer;
}

extern "C" int gru_init(Layer* layer) {
    const GruLayer* g = reinterpret_cast<const GruLayer*>(layer);
    layer_init(layer);
    const int64_t h = g->num_nodes;
    if (layer->input) {
        // The output keeps three dimensions, with the state size H last.
        const int64_t dims[3] = {1, nn_leading_count(layer->input, 3), h};
        nn_shape_planned(layer->output, 3, dims, nullptr);
    }
    shape_vector(g->tensors[4], h);
    shape_vector(g->tensors[5], 2 * h);
    shape_vector(g->tensors[6], h + g->num_inputs);
    clear(layer->output);
    for (int k = 4; k < 7; ++k) clear(g->tensors[k]);
    GruPlan p;
    return gru_plan(layer, &p, false, true) ? 0 : 1;
}

extern "C" int gru_forward(Layer* layer) {
    const GruLayer* g = reinterpret_cast<const GruLayer*>(layer);
    GruPlan p;
    if (!gru_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const int64_t h = g->num_nodes;
    // There is no special first step here: it reads h as gru_init cleared it. This is why h must
    // keep its contents between calls.
    copy_tensor(p.concat, p.h, 0);
    copy_tensor(p.concat, p.x, g->num_nodes);
    product_run(layer->flags, p.g);
    float* gates = fdata(p.gates);
    float* concat = fdata(p.concat);
    float* hv = fdata(p.h);
    for (int64_t j = 0; j < h; ++j) {
        // The first H gates scale the old state, and the result replaces the front of concat. The
        // candidate product thus sees [r * h; x], with the input part still in place from the copy
        // above. h itself is not changed, as the blend below needs the old values.
        concat[j] = hv[j] * sigmoid(gates[j]);
        gates[h + j] = sigmoid(gates[h + j]);
    }
    // Must come after the loop, since it reads the rescaled concat.
    product_run(layer->flags, p.c);
    const float* cand = fdata(p.cand);
    for (int64_t j = 0; j < h; ++j) {
        const float z = gates[h + j];
        // z is the share of the old state that is kept. With z = 0.75, h = 0.4 and a candidate of
        // 0.8 after tanh, the new h is 0.3 + 0.2 = 0.5.
        hv[j] = z * hv[j] + (1.0f - z) * tanhf(cand[j]);
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- LSTM ----

extern "C" Layer* lstm_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                           int32_t layout) {
    Layer* layer = layer_new_record(buffer, size, sizeof(LstmLayer), flags, LAYER_TYPE_LSTM);
    if (layer == nullptr) return nullptr;
    LstmLayer* l = reinterpret_cast<LstmLayer*>(layer);
    l->num_nodes = num_nodes;
    l->num_inputs = num_inputs;
    l->layout_type = layout;
    return layer;
}

extern "C" Layer* lstm_load(uint8_t** cursor, LayerInfo* info) {
    return load_by_layout(cursor, info, sizeof(LstmLayer), offsetof(LstmLayer, layout_type), lstm_load_concat,
                          lstm_load_vanilla, "0 && \"unexpect LSTM layout type\"");
}

extern "C" Layer* lstm_load_concat(uint8_t** cursor, LayerInfo* info) {
    return lstm_load_layout(cursor, info, RNN_LAYOUT_CONCAT);
}

extern "C" Layer* lstm_load_vanilla(uint8_t** cursor, LayerInfo* info) {
    return lstm_load_layout(cursor, info, RNN_LAYOUT_VANILLA);
}

// Shapes the output, cell, gates and concat, clears them and then plans. The cell starts from this
// clearing, because the concat forward never resets it.
extern "C" int lstm_init_concat(Layer* layer) {
    const LstmLayer* l = reinterpret_cast<const LstmLayer*>(layer);
    layer_init(layer);
    const int64_t h = l->num_nodes;
    Tensor* gates = nn_input(layer, 4);
    shape_output(layer, h);
    shape_vector(nn_input(layer, 3), h);
    // The form is read from the element count before the vector is reshaped. Shaping it to 4H
    // first would lose the twelve-block form for good.
    if (gates) shape_vector(gates, (twelve_rows(gates, h) ? 12 : 4) * h);
    shape_vector(nn_input(layer, 5), h + l->num_inputs);
    clear(layer->output);
    for (int k = 3; k <= 5; ++k) clear(nn_input(layer, k));
    LstmConcat p;
    return lstm_concat_plan(layer, &p, false, true) ? 0 : 1;
}

extern "C" int lstm_init_vanilla(Layer* layer) {
    const LstmLayer* l = reinterpret_cast<const LstmLayer*>(layer);
    layer_init(layer);
    const int64_t h = l->num_nodes;
    const Tensor* x = layer->input;
    const Tensor* w = nn_input(layer, 1);
    // The output shape is built from dimensions of x and W, so both must exist and have at least
    // one dimension.
    if (x && w && x->ndim >= 1 && w->ndim >= 1) {
        const int64_t dims[4] = {x->dims[0], w->dims[0], x->ndim >= 2 ? x->dims[1] : 1, h};
        nn_shape_planned(layer->output, 4, dims, nullptr);
    }
    shape_vector(nn_input(layer, 8), h);
    shape_vector(nn_input(layer, 9), 4 * h);
    shape_vector(nn_input(layer, 10), 4 * h);
    shape_vector(nn_input(layer, 12), 12 * h);
    clear(layer->output);
    const int cleared[4] = {8, 9, 10, 12};
    for (int k : cleared) clear(nn_input(layer, k));
    LstmVanilla p;
    return lstm_vanilla_plan(layer, &p, false, true) ? 0 : 1;
}

extern "C" int lstm_concat_forward(Layer* layer) {
    const LstmLayer* l = reinterpret_cast<const LstmLayer*>(layer);
    LstmConcat p;
    if (!lstm_concat_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const int64_t h = l->num_nodes;
    // Only h goes through the concat vector; the cell state is read directly from c in the loops
    // below.
    copy_previous_state(layer, p.concat, p.h, l->num_nodes);
    copy_tensor(p.concat, p.x, l->num_nodes);
    product_run(layer->flags, p.prod);
    // Only the 4H raw values are scaled; in the twelve-block form the other 8H are computed from
    // them later.
    apply_scale(p.gates, 4 * h, p.gates->scale != 1);
    float* G = fdata(p.gates);
    float* c = fdata(p.c);
    float* hv = fdata(p.h);
    // The weight's rows hold the blocks in the order g, i, o, f, which differs from the vanilla
    // layout.
    float *g = G, *i = G + h, *o = G + 2 * h, *f = G + 3 * h;
    if (!p.twelve) {
        for (int64_t j = 0; j < h; ++j) {
            g[j] = tanhf(g[j]);
            i[j] = sigmoid(i[j]);
            o[j] = sigmoid(o[j]);
            // Uses the old cell value, so it has to stand before the assignment to c[j]. With f =
            // 0.8, c = 0.5, i = 0.5 and g = 0.6 the new cell is 0.4 + 0.3 = 0.7. The gate blocks
            // are reused for the intermediate results, so the raw values are gone after this loop.
            f[j] = sigmoid(f[j]) * c[j];
            i[j] = g[j] * i[j];
            c[j] = f[j] + i[j];
            f[j] = tanhf(c[j]);
            hv[j] = o[j] * f[j];
        }
    } else {
        // Same arithmetic with a block for each result. Blocks 0 to 3 keep the raw gates, 4 to 7
        // their activated values, 8 the old cell, 9 and 10 the kept and added parts, and 11 the
        // tanh of the new cell.
        float* B[12];
        for (int b = 0; b < 12; ++b) B[b] = G + b * h;
        for (int64_t j = 0; j < h; ++j) {
            B[4][j] = tanhf(B[0][j]);
            B[5][j] = sigmoid(B[1][j]);
            B[6][j] = sigmoid(B[2][j]);
            B[7][j] = sigmoid(B[3][j]);
            B[8][j] = c[j];
            B[9][j] = B[7][j] * B[8][j];
            B[10][j] = B[5][j] * B[4][j];
            c[j] = B[9][j] + B[10][j];
            B[11][j] = tanhf(c[j]);
            hv[j] = B[6][j] * B[11][j];
        }
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

extern "C" int lstm_vanilla_forward(Layer* layer) {
    const LstmLayer* l = reinterpret_cast<const LstmLayer*>(layer);
    LstmVanilla p;
    if (!lstm_vanilla_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const int64_t h = l->num_nodes;
    // Only the first step sets the states, from h0 and c0 or to 0. Later steps go on from the h
    // and c of the previous one, so both must stay untouched between calls.
    if (layer->frames == 0) {
        if (p.h0) copy_tensor(p.h, p.h0, 0);
        else memset(p.h->data, 0, (size_t)(h * 4));
        if (p.c0) copy_tensor(p.c, p.c0, 0);
        else memset(p.c->data, 0, (size_t)(h * 4));
    }
    // Reads the previous h, so it has to run before the loops below write the new one.
    product_run(layer->flags, p.pst);
    apply_scale(p.st, 4 * h, p.st->scale != 1);
    product_run(layer->flags, p.pin);
    apply_scale(p.in, 4 * h, p.in->scale != 1);
    float* in = fdata(p.in);
    const float* st = fdata(p.st);
    float* c = fdata(p.c);
    float* hv = fdata(p.h);
    if (p.sum == nullptr) {
        // The sum replaces the input product, so in serves as the gate vector from here on; st is
        // left as it is.
        for (int64_t e = 0; e < 4 * h; ++e) in[e] += st[e];
        // Block order in the vanilla weights is i, o, f, g, so the pointers differ from those in
        // lstm_concat_forward.
        float *i = in, *o = in + h, *f = in + 2 * h, *g = in + 3 * h;
        for (int64_t j = 0; j < h; ++j) {
            i[j] = sigmoid(i[j]);
            o[j] = sigmoid(o[j]);
            f[j] = sigmoid(f[j]) * c[j];
            g[j] = tanhf(g[j]);
            i[j] = g[j] * i[j];
            c[j] = f[j] + i[j];
            hv[j] = o[j] * tanhf(c[j]);
        }
    } else {
        float* S = fdata(p.sum);
        float* B[12];
        // sum holds 12H values: the first four blocks receive the raw sums, and the loop fills the
        // other eight. The in and st products stay readable.
        for (int b = 0; b < 12; ++b) B[b] = S + b * h;
        for (int64_t e = 0; e < 4 * h; ++e) S[e] = in[e] + st[e];
        for (int64_t j = 0; j < h; ++j) {
            // Block 3 is g in this layout, so tanh is applied to it and sigmoid to blocks 0 to 2.
            B[4][j] = tanhf(B[3][j]);
            B[5][j] = sigmoid(B[0][j]);
            B[6][j] = sigmoid(B[1][j]);
            B[7][j] = sigmoid(B[2][j]);
            // Saved before c[j] is overwritten three lines further down; the forget product reads
            // this copy.
            B[8][j] = c[j];
            B[9][j] = B[7][j] * B[8][j];
            B[10][j] = B[5][j] * B[4][j];
            c[j] = B[9][j] + B[10][j];
            B[11][j] = tanhf(c[j]);
            hv[j] = B[6][j] * B[11][j];
        }
    }
    // Reached only on success. A refused step leaves frames as it was, so a refused first step is
    // still treated as the first when it is repeated.
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}
