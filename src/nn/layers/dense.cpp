// InnerProduct, MatMul and Gemm layers.
#include "nn/layers/dense.h"

#include <stddef.h>

#include "nn/kernels/gemm.h"
#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// Called after a plan has been accepted and before the first write, because the products and bias
// loops below store 4-byte floats whatever element size the output tensor states.
void check_float_output(const Tensor* c) { nn_check(c->elem_size == 4, "C->elem_size == 4"); }

// ---- InnerProduct ----

struct IpPlan {
    // Input vector, weight matrix, bias and output, in that order; b is present even for a layer
    // without a bias.
    Tensor *x, *w, *b, *y;
    // m is the number of weight rows and so of outputs; k is the number of weight columns and so
    // of inputs.
    int64_t m, k;
};

// Shared by ip_init, which logs and does not ask for data, and ip_forward, which asks for data and
// stays silent. The fields are filled as the tests go, so after a false result the plan may be
// half set and must not be used.
bool ip_plan(const Layer* layer, IpPlan* p, bool need_data, bool log) {
    const InnerProductLayer* ip = reinterpret_cast<const InnerProductLayer*>(layer);
    p->x = layer->input;
    p->w = ip->weight;
    p->b = ip->bias;
    p->y = layer->output;
    // The bias tensor has to exist even when nothing is to be added; one with num_elems 0 stands
    // for no bias.
    if (!p->x || !p->w || !p->b || !p->y) return false;
    if (!nn_verify(p->w->ndim == 2, log, "weight->ndim == 2")) return false;
    p->m = p->w->dims[0];
    p->k = p->w->dims[1];
    // An input longer than k is accepted, and only its first k values take part.
    if (!nn_verify(p->x->num_elems >= p->k, log, "input->num_elems >= weight->dims[1]")) return false;
    // A 3 x 4 weight needs 48 bytes of weight, 16 of input and 12 of output; a non-empty bias is
    // tested against the 3 rows.
    return nn_fits(p->w, nn_mul3(p->m, p->k, 4), need_data, log, "tensor_size(weight) >= M * K * 4") &&
           nn_fits(p->x, nn_mul(p->k, 4), need_data, log, "tensor_size(input) >= K * 4") &&
           nn_fits(p->y, nn_mul(p->m, 4), need_data, log, "tensor_size(output) >= M * 4") &&
           (p->b->num_elems == 0 || nn_bias_fits(p->b, p->m, need_data, log, "bias->num_elems == weight->dims[0]"));
}

// ---- MatMul ----

struct MatMulPlan {
    // Operands, optional bias and output; bias is null when the layer has fewer than three inputs.
    Tensor *a, *b, *bias, *c;
    // One batch multiplies an m x k matrix by a k x n matrix into an m x n matrix.
    int64_t m, k, n;
    int64_t bias_count;  // elements added: min(bias, output)
};

// Byte offsets of batch (outer, channel) of a MatMul operand; a stride of 0
// repeats the same matrix (broadcasting).
struct BatchStrides {
    // Both are in bytes, since the forward adds them to byte pointers.
    int64_t outer, channel;
};

// For packed floats of shape [2, 3, 4, 5] the result is channel 80 and outer 240. A 2-D operand
// gets 0 for both, so its one matrix serves every batch.
BatchStrides batch_strides(const Tensor* t) {
    BatchStrides s = {0, 0};
    if (t->ndim >= 3 && t->dims[t->ndim - 3] != 1) s.channel = t->strides[t->ndim - 3];
    if (t->ndim >= 4 && nn_leading_count(t, 3) != 1) s.outer = t->strides[t->ndim - 4];
    return s;
}

// Bytes reached by `count_outer` x `count_channel` batches of `matrix`
// bytes each at the given strides.
int64_t batch_reach(BatchStrides s, int64_t count_outer, int64_t count_channel, int64_t matrix) {
    // A count below 1 has no last batch to measure, so it yields -1, as does a negative stride.
    if (s.outer < 0 || s.channel < 0 || count_outer < 1 || count_channel < 1) return -1;
    // The reach is the offset of the last batch plus one matrix. With 2 x 3 batches, strides 240
    // and 80 and matrices of 80 bytes, that is 240 + 160 + 80 = 480.
    const int64_t last = nn_mul(count_outer - 1, s.outer) + nn_mul(count_channel - 1, s.channel);
    // The limit is compared before adding, so the final sum cannot overflow.
    return last < 0 || matrix < 0 || last > INT64_MAX - matrix ? -1 : last + matrix;
}

// The broadcasting argument must match the forward that will run, because it decides whether one
// matrix or all batches are measured. The bias test at the end is common to both cases.
bool matmul_plan(const Layer* layer, MatMulPlan* p, bool broadcasting, bool need_data, bool log) {
    const MatMulLayer* mm = reinterpret_cast<const MatMulLayer*>(layer);
    p->a = layer->input;
    p->b = mm->second;
    p->c = layer->output;
    p->bias = nn_list_count(layer->inputs) >= 3 ? nn_input(layer, 2) : nullptr;
    if (!p->a || !p->b || !p->c) return false;
    p->m = nn_dim_from_end(p->a, 2);
    p->k = DIM_W(p->a);
    p->n = DIM_W(p->b);
    // A 4 x 5 matrix can be multiplied by a 5 x 6 one, giving 4 x 6; any other row count in b is
    // refused.
    if (!nn_verify(nn_dim_from_end(p->b, 2) == p->k, log, "b->dims[b->ndim-2] == a->dims[a->ndim-1]")) return false;
    const int64_t a_bytes = nn_mul3(p->m, p->k, 4), b_bytes = nn_mul3(p->k, p->n, 4), c_bytes = nn_mul3(p->m, p->n, 4);
    // The output sets the number of batches, nc outer times cc channels, and a and b are measured
    // over the same counts with their own strides. The output itself is taken as one flat run of
    // nc * cc matrices a channel stride apart, hence its outer stride of 0.
    if (broadcasting) {
        const int64_t cc = nn_dim_from_end(p->c, 3), nc = nn_leading_count(p->c, 3);
        const BatchStrides cs = {0, p->c->ndim >= 3 ? (int64_t)p->c->strides[p->c->ndim - 3] : 0};
        // Every batch must start on a float.
        const BatchStrides as = batch_strides(p->a), bs = batch_strides(p->b);
        // Or-ing the strides tests them together: the low two bits of the result are clear only if
        // they are clear in each stride. One stride of 6 among multiples of 4 is enough to fail.
        if (!nn_verify((as.outer | as.channel | bs.outer | bs.channel | cs.channel) % 4 == 0, log,
                       "batch strides % sizeof(float) == 0"))
            return false;
        if (!nn_fits(p->a, batch_reach(as, nc, cc, a_bytes), need_data, log, "tensor_size(a) >= the batches of a") ||
            !nn_fits(p->b, batch_reach(bs, nc, cc, b_bytes), need_data, log,
                     "tensor_size(b) >= the batches of b") ||
            !nn_fits(p->c, batch_reach(cs, 1, nn_mul(nc, cc), c_bytes), need_data, log,
                     "tensor_size(c) >= the batches of c"))
            return false;
    } else if (!nn_fits(p->a, a_bytes, need_data, log, "tensor_size(a) >= M * K * 4") ||
               !nn_fits(p->b, b_bytes, need_data, log, "tensor_size(b) >= K * N * 4") ||
               !nn_fits(p->c, c_bytes, need_data, log, "tensor_size(c) >= M * N * 4")) {
        return false;
    }
    // Stays 0 without a bias, so the plan never holds an unset count.
    p->bias_count = 0;
    if (p->bias) {
        // A bias of another size than the output is added over the shorter
        // of the two.
        p->bias_count = p->bias->num_elems < p->c->num_elems ? p->bias->num_elems : p->c->num_elems;
        // The output is measured again because the bias runs over num_elems, which may count more
        // than the single m x n product tested above.
        if (!nn_fits(p->bias, nn_mul(p->bias_count, 4), need_data, log, "tensor_size(bias) >= bias->num_elems * 4") ||
            !nn_fits(p->c, nn_mul(p->bias_count, 4), need_data, log, "tensor_size(c) >= c->num_elems * 4"))
            return false;
    }
    return true;
}

// Both MatMul forwards call this once, after the whole product is written. The loop follows
// storage order and uses bias_count: with 6 bias values and 8 outputs, the first 6 outputs change.
void matmul_add_bias(const MatMulPlan& p) {
    if (!p.bias) return;
    nn_check(p.bias->num_elems == p.c->num_elems, "bias->num_elems == c->num_elems");
    float* out = static_cast<float*>(p.c->data);
    const float* bias = static_cast<const float*>(p.bias->data);
    for (int64_t i = 0; i < p.bias_count; ++i) out[i] += bias[i];
}

// ---- Gemm ----

struct GemmPlan {
    // Two operands, the tensor added to their product, and the output; all four are required.
    Tensor *a, *b, *addend, *y;
    // Sizes after the transpositions have been applied, not the stored ones.
    int64_t m, k, n;
};

// The operands are looked up in the input list on each call, as the record keeps no pointers to
// them.
bool gemm_plan(const Layer* layer, GemmPlan* p, bool need_data, bool log) {
    const GemmLayer* g = reinterpret_cast<const GemmLayer*>(layer);
    p->a = nn_input(layer, 0);
    p->b = nn_input(layer, 1);
    p->addend = nn_input(layer, 2);
    p->y = layer->output;
    if (!p->a || !p->b || !p->addend || !p->y) return false;
    if (!nn_verify(p->a->ndim == 2 && p->b->ndim == 2, log, "a->ndim==2 && b->ndim==2")) return false;
    // A stored 5 x 4 first operand with transa set counts as 4 x 5, so m is 4 and k is 5.
    p->m = g->transa ? p->a->dims[1] : p->a->dims[0];
    p->k = g->transa ? p->a->dims[0] : p->a->dims[1];
    p->n = g->transb ? p->b->dims[0] : p->b->dims[1];
    // The addend must match the output element for element; a single row or scalar is not
    // repeated.
    if (!nn_verify(p->k == (g->transb ? p->b->dims[1] : p->b->dims[0]), log,
                   "k==(gemm->transb ? b->dims[1] : b->dims[0])") ||
        !nn_verify(p->addend->num_elems == p->y->num_elems, log, "c->num_elems == y->num_elems"))
        return false;
    // The output is measured twice, once for the m x n product and once for num_elems, which
    // bounds the addend loop in gemm_forward.
    return nn_fits(p->a, nn_mul3(p->m, p->k, 4), need_data, log, "tensor_size(a) >= M * K * 4") &&
           nn_fits(p->b, nn_mul3(p->k, p->n, 4), need_data, log, "tensor_size(b) >= K * N * 4") &&
           nn_fits(p->y, nn_mul3(p->m, p->n, 4), need_data, log, "tensor_size(y) >= M * N * 4") &&
           nn_fits(p->y, nn_mul(p->y->num_elems, 4), need_data, log, "tensor_size(y) >= y->num_elems * 4") &&
           nn_fits(p->addend, nn_mul(p->addend->num_elems, 4), need_data, log,
                   "tensor_size(c) >= c->num_elems * 4");
}

}  // namespace

// ---- InnerProduct ----

extern "C" Layer* ip_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(InnerProductLayer), flags, LAYER_TYPE_INNER_PRODUCT);
}

// Weight and bias pointers are stored in the record here, so ip_init and ip_forward depend on the
// layer having come through this loader.
extern "C" Layer* ip_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(InnerProductLayer), ip_init, ip_forward);
    if (layer == nullptr) return nullptr;
    nn_check(nn_list_count(layer->inputs) == 3, "info->inputs->count == 3");
    InnerProductLayer* ip = reinterpret_cast<InnerProductLayer*>(layer);
    ip->weight = nn_input(layer, 1);
    ip->bias = nn_input(layer, 2);
    return layer;
}

extern "C" int ip_init(Layer* layer) {
    const InnerProductLayer* ip = reinterpret_cast<const InnerProductLayer*>(layer);
    // A 10 x 64 weight plans an output of [1, 10]. Without a weight no shape is planned.
    if (ip->weight) {
        const int64_t dims[2] = {1, ip->weight->dims[0]};
        nn_shape_planned(layer->output, 2, dims, nullptr);
    }
    layer_init(layer);
    IpPlan p;
    // Called for its log lines only: the result is not used, and ip_forward repeats the tests on
    // each run.
    ip_plan(layer, &p, false, true);
    return 0;
}

extern "C" int ip_forward(Layer* layer) {
    IpPlan p;
    if (!ip_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    check_float_output(p.y);
    float* out = static_cast<float*>(p.y->data);
    // With n fixed at 1 the input acts as one column of k values and the output as one column of
    // m. Flag bit 1 goes in the place where gemm_forward passes its first transpose switch.
    dw_sgemm((layer->flags >> 1) & 1, 1, (layer->flags >> 3) & 1, (int)p.m, 1, (int)p.k,
             static_cast<const float*>(p.w->data), static_cast<const float*>(p.x->data), out, 1.0f, 0.0f);
    // The plan has shown that a non-empty bias covers the m rows, so the loop needs no test of its
    // own.
    if (p.b->num_elems > 0) {
        const float* bias = static_cast<const float*>(p.b->data);
        for (int64_t i = 0; i < p.m; ++i) out[i] += bias[i];
    }
    // Refused runs return earlier and are not counted.
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- MatMul ----

extern "C" Layer* matmul_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(MatMulLayer), flags, LAYER_TYPE_MAT_MUL);
}

extern "C" Layer* matmul_load(uint8_t** cursor, LayerInfo* info) {
    const Tensor* a = info ? tensor_info_p_get(info->inputs, 0) : nullptr;
    // Only the third dimension from the end decides: [8, 4, 5] selects the batched forward, while
    // [4, 5] and [1, 4, 5] select the plain one, which computes a single matrix. A null info also
    // leads to the plain one.
    const bool broadcasting = a && a->ndim >= 3 && a->dims[a->ndim - 3] >= 2;
    Layer* layer = layer_load_sized(cursor, info, sizeof(MatMulLayer), matmul_init,
                                    broadcasting ? matmul_broadcasting_forward : matmul_forward);
    if (layer == nullptr) return nullptr;
    nn_check(nn_list_count(layer->inputs) >= 2, "info->inputs->count >= 2");
    reinterpret_cast<MatMulLayer*>(layer)->second = nn_input(layer, 1);
    return layer;
}

extern "C" int matmul_init(Layer* layer) {
    layer_init(layer);
    const Tensor* a = layer->input;
    const Tensor* b = reinterpret_cast<const MatMulLayer*>(layer)->second;
    // The output takes its shape from the first operand with the last size replaced: [8, 4, 5]
    // times [5, 6] plans [8, 4, 6]. The rank test keeps the index of the last dimension from going
    // below 0.
    if (a && b && a->ndim >= 1) {
        int64_t dims[MAX_NDIM];
        for (int32_t d = 0; d < a->ndim; ++d) dims[d] = a->dims[d];
        dims[a->ndim - 1] = DIM_W(b);
        nn_shape_planned(layer->output, a->ndim, dims, nullptr);
    }
    MatMulPlan p;
    // The forward pointer chosen at load time tells which extents to report, so a change of that
    // pointer also changes this check.
    matmul_plan(layer, &p, layer->forward == matmul_broadcasting_forward, false, true);
    return 0;
}

extern "C" int matmul_forward(Layer* layer) {
    MatMulPlan p;
    if (!matmul_plan(layer, &p, false, true, false)) return LAYER_RESULT_ERROR;
    check_float_output(p.c);
    // Flag bit 2 switches the transpose of the first operand and bit 1 that of the second.
    dw_sgemm((layer->flags >> 2) & 1, (layer->flags >> 1) & 1, (layer->flags >> 3) & 1, (int)p.m, (int)p.n, (int)p.k,
             static_cast<const float*>(p.a->data), static_cast<const float*>(p.b->data),
             static_cast<float*>(p.c->data), 1.0f, 0.0f);
    matmul_add_bias(p);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

extern "C" int matmul_broadcasting_forward(Layer* layer) {
    MatMulPlan p;
    if (!matmul_plan(layer, &p, true, true, false)) return LAYER_RESULT_ERROR;
    const int64_t cc = nn_dim_from_end(p.c, 3), nc = nn_leading_count(p.c, 3);
    // These are the strides matmul_plan has just measured; computing them in another way here
    // would break the link between the check and the access.
    const BatchStrides as = batch_strides(p.a), bs = batch_strides(p.b);
    const int64_t c_stride = p.c->ndim >= 3 ? p.c->strides[p.c->ndim - 3] : 0;
    const uint8_t* a = static_cast<const uint8_t*>(p.a->data);
    const uint8_t* b = static_cast<const uint8_t*>(p.b->data);
    uint8_t* c = static_cast<uint8_t*>(p.c->data);
    // With cc = 3, batch n = 1, ch = 2 writes output matrix 1 * 3 + 2 = 5. An operand whose
    // strides are 0 is read from its start each time.
    for (int64_t n = 0; n < nc; ++n)
        for (int64_t ch = 0; ch < cc; ++ch) {
            check_float_output(p.c);
            // Each batch is a plain row-major product, summed over k in order.
            dw_sgemm(0, 0, 0, (int)p.m, (int)p.n, (int)p.k,
                     reinterpret_cast<const float*>(a + n * as.outer + ch * as.channel),
                     reinterpret_cast<const float*>(b + n * bs.outer + ch * bs.channel),
                     reinterpret_cast<float*>(c + (n * cc + ch) * c_stride), 1.0f, 0.0f);
        }
    // The bias spans the whole output, so it is added once after the last batch and not per
    // matrix.
    matmul_add_bias(p);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- Gemm ----

extern "C" Layer* gemm_new(void* buffer, uint32_t* size, uint32_t flags, int32_t transa, int32_t transb, float alpha,
                           float beta) {
    // The parameters are written only when a record was made; a null result is passed on
    // untouched.
    Layer* layer = layer_new_record(buffer, size, sizeof(GemmLayer), flags, LAYER_TYPE_GEMM);
    if (layer == nullptr) return nullptr;
    GemmLayer* g = reinterpret_cast<GemmLayer*>(layer);
    g->alpha = alpha;
    g->beta = beta;
    g->transa = transa;
    g->transb = transb;
    return layer;
}

extern "C" Layer* gemm_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, sizeof(GemmLayer), gemm_init, gemm_forward);
}

extern "C" int gemm_init(Layer* layer) {
    layer_init(layer);
    const GemmLayer* g = reinterpret_cast<const GemmLayer*>(layer);
    const Tensor* a = nn_input(layer, 0);
    const Tensor* b = nn_input(layer, 1);
    // The one case in which this initialiser returns an error; shape mismatches further down are
    // reported and still return 0.
    if (nn_list_count(layer->inputs) < 2 || !a || !b) return 1;
    nn_check(a->ndim == 2 && b->ndim == 2, "a->ndim==2 && b->ndim==2");
    const int64_t m = g->transa ? a->dims[1] : a->dims[0];
    const int64_t k = g->transa ? a->dims[0] : a->dims[1];
    const int64_t n = g->transb ? b->dims[0] : b->dims[1];
    nn_check(k == (g->transb ? b->dims[1] : b->dims[0]), "k==(gemm->transb ? b->dims[1] : b->dims[0])");
    const int64_t dims[2] = {m, n};
    nn_shape_planned(layer->output, 2, dims, nullptr);
    // The shape checks above are the ones logged; the rest of the extents
    // are reported here.
    GemmPlan p;
    // Skipped when the shapes already failed, so the same mismatch is not logged twice.
    if (a->ndim == 2 && b->ndim == 2 && k == (g->transb ? b->dims[1] : b->dims[0])) gemm_plan(layer, &p, false, true);
    return 0;
}

extern "C" int gemm_forward(Layer* layer) {
    const GemmLayer* g = reinterpret_cast<const GemmLayer*>(layer);
    GemmPlan p;
    if (!gemm_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    check_float_output(p.y);
    float* out = static_cast<float*>(p.y->data);
    dw_sgemm(g->transa != 0, g->transb != 0, (layer->flags >> 3) & 1, (int)p.m, (int)p.n, (int)p.k,
             static_cast<const float*>(p.a->data), static_cast<const float*>(p.b->data), out, 1.0f, 0.0f);
    const float* addend = static_cast<const float*>(p.addend->data);
    // The addend goes on after the product is written, and gemm_plan has made sure that both have
    // the same element count.
    for (int64_t i = 0; i < p.addend->num_elems; ++i) out[i] += addend[i];
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}
