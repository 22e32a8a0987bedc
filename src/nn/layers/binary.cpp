// BinaryQuantize, BinaryIp, BinaryConv2d and BinaryConcat layers.
#include "nn/layers/binary.h"

#include <stddef.h>
#include <string.h>

#include "nn/kernels/xnor.h"
#include "nn/layers/conv.h"
#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"
#include "platform/android_log.h"

namespace {

const char kTag[] = "Kelvo";

// Serves as both the type test and the cast: null, or a tensor without the binary flag, comes back
// as nullptr, so callers test one pointer before they read packed fields.
inline BinaryTensor* as_binary(Tensor* t) {
    return t != nullptr && IS_BINARY_TENSOR(t) ? reinterpret_cast<BinaryTensor*>(t) : nullptr;
}

// Rounds a bit count up to whole 64-bit words: 0 stays 0, 64 stays 64, 65 becomes 128. A negative
// count becomes -1, which the K >= 0 test in conv_plan then refuses.
inline int64_t round64(int64_t v) { return v < 0 ? -1 : (v + 63) / 64 * 64; }

// Gives a planned binary tensor the dimensions `dims` with bit strides from
// its alignment. Logs and leaves it as it was when the walk stops at an
// alignment below 1 or the packed size passes INT32_MAX.
void shape_planned_binary(BinaryTensor* t, int32_t ndim, const int64_t* dims) {
    // A tensor without the planned flag keeps its own shape and nothing is logged here. The init
    // functions therefore compare the resulting shape again after this call instead of relying on
    // it having taken effect.
    if (t == nullptr || !(t->flags & TENSOR_FLAG_PLANNED) || ndim < 1 || ndim > MAX_NDIM) return;
    int32_t d32[MAX_NDIM], strides[MAX_NDIM] = {0, 0, 0, 0, 0};
    int64_t total = 1;
    for (int32_t d = 0; d < ndim; ++d) {
        total = nn_mul(total, dims[d]);
        if (!nn_verify(dims[d] >= 1 && total <= INT32_MAX, true, "dims[d] > 0 && tensor_size <= INT32_MAX")) return;
        d32[d] = (int32_t)dims[d];
    }
    if (!nn_check(binarytensor_calculate_strides(d32, t->align, ndim, strides) == 0, "tensor->align[d] >= 1")) return;
    // The bit stride of dimension 0 is rounded up to whole bytes before it is multiplied by the
    // rows. A stride of 70 bits with 4 rows gives 72 * 4 / 8 = 36 bytes.
    const int64_t bytes = ((int64_t)strides[0] + 7) / 8 * 8 * d32[0] / 8;
    if (!nn_check(bytes <= INT32_MAX, "binarytensor_size(tensor) <= INT32_MAX")) return;
    binarytensor_set_dimension(reinterpret_cast<Tensor*>(t), ndim, d32, strides);
    t->data_bytes = (int32_t)bytes;
}

// ---- BinaryQuantize ----

struct QuantizePlan {
    // Filled by quantize_plan from the layer on each call; the tensors are borrowed from the
    // layer, not owned.
    Tensor* in;
    BinaryTensor* out;
    int64_t plane;  // bytes from the low to the high plane (2 bits)
};

// Collects and checks what a quantize pass needs. Init calls it with need_data false and log true,
// to judge shapes without requiring buffers; forward calls it again with need_data true and log
// false, so a refusal there is a silent error code. It only reads the layer, so it can be repeated
// on each frame.
bool quantize_plan(const Layer* layer, QuantizePlan* p, bool need_data, bool log) {
    const BinaryQuantizeLayer* q = reinterpret_cast<const BinaryQuantizeLayer*>(layer);
    p->in = layer->input;
    p->out = as_binary(layer->output);
    if (!p->in || !p->out || IS_BINARY_TENSOR(p->in)) return false;
    // A packed data_type is the negated number of bits per value, so a bitsize of 2 needs an
    // output type of -2.
    if (!nn_verify(q->bitsize >= 1 && q->bitsize <= MAX_BITSIZE, log,
                   "binaryquantize->bitsize > 0 && binaryquantize->bitsize <= MAX_BITSIZE") ||
        !nn_verify(p->out->data_type == -(int32_t)q->bitsize, log, "out->data_type == -binaryquantize->bitsize"))
        return false;
    if (p->in->ndim != p->out->ndim || p->in->ndim < 1 || q->run_dim < 0 || q->run_dim >= p->in->ndim) return false;
    // The bit planes are stacked along dimension 0: 3 input rows at 2 bits need an output with
    // dims[0] == 6. The other dimensions must be equal.
    if (nn_mul((int64_t)p->in->dims[0], q->bitsize) != p->out->dims[0]) return false;
    for (int32_t d = 1; d < p->in->ndim; ++d)
        if (p->in->dims[d] != p->out->dims[d]) return false;
    if (q->run_length < 0 || q->run_count < 0) return false;
    // Every run reads run_length floats and writes its bytes inside one plane.
    if (!nn_fits(p->in, nn_mul3(q->run_count, q->run_length, 4), need_data, log,
                 "tensor_size(input) >= run_count * run_length * 4"))
        return false;
    // The high plane starts after all rows of the low one. With 4 input rows and a stride of 128
    // bits that is 4 * 128 / 8 = 64 bytes.
    p->plane = nn_mul(p->out->strides[0], p->in->dims[0]) / 8;
    // Finds where the final run starts, in bits, and from that the last byte touched. With 4 rows,
    // run_dim 1, a stride of 128 bits and runs of 100 values, last is 3 * 128 = 384 bits and the
    // run ends at 48 + 13 = 61 bytes; at 2 bits the 64-byte plane moves the end to 125.
    int64_t last = 0;
    for (int32_t d = 0; d < q->run_dim; ++d) last += nn_mul((int64_t)p->in->dims[d] - 1, p->out->strides[d]);
    const int64_t end = last / 8 + ((int64_t)q->run_length + 7) / 8 + (q->bitsize == 2 ? p->plane : 0);
    // The start must be a multiple of 8 because forward turns it into a byte pointer with bit / 8,
    // which would drop the remaining bits.
    if (!nn_verify(last >= 0 && last % 8 == 0 && end <= binarytensor_size(p->out), log,
                   "binarytensor_size(out) holds every run"))
        return false;
    // The size test above uses the shape, this one the bytes really attached. They are separate
    // because init runs the plan without asking for data.
    return !need_data || (p->in->data != nullptr && p->out->data != nullptr && end <= p->out->data_bytes);
}

// ---- BinaryIp ----

struct IpPlan {
    // x is the packed input, w the packed weight [M, Kf], b the optional float bias and y the
    // float output. Kf is the real number of bits in a row and K the same rounded up to 64; N is
    // the number of input rows.
    BinaryTensor *x, *w;
    Tensor *b, *y;
    int64_t m, kf, k, n;
};

// Used like quantize_plan: init calls it to log shape errors, forward to get verified pointers and
// sizes. For a weight of [64, 100] and 10 input rows it yields M = 64, Kf = 100, K = 128, N = 10,
// and y must hold 10 * 64 * 4 = 2560 bytes.
bool ip_plan(const Layer* layer, IpPlan* p, bool need_data, bool log) {
    const BinaryIpLayer* ip = reinterpret_cast<const BinaryIpLayer*>(layer);
    p->x = as_binary(layer->input);
    p->w = ip->weight;
    p->b = ip->bias;
    p->y = layer->output;
    if (!p->x || !p->w || !p->y) return false;
    if (!nn_verify(p->x->ndim == 3, log, "input->ndim == 3") || !nn_verify(p->w->ndim == 2, log, "weight->ndim == 2"))
        return false;
    p->m = p->w->dims[0];
    p->kf = p->w->dims[1];
    p->k = round64(p->kf);
    p->n = p->x->dims[1];
    if (!nn_verify(p->x->dims[2] == p->kf, log, "input->dims[2] == weight->dims[1]")) return false;
    if (!nn_fits(p->y, nn_mul3(p->m, p->n, 4), need_data, log, "tensor_size(output) >= N * M * 4")) return false;
    // A missing or empty bias is accepted and means that none is added. Forward repeats the same
    // num_elems test before it reads the data.
    return p->b == nullptr || p->b->num_elems < 1 ||
           nn_bias_fits(p->b, p->m, need_data, log, "bias->num_elems == weight->dims[0]");
}

// ---- BinaryConv2d ----

inline int32_t pad_sum(int32_t a, int32_t b) { return nn_sat_i32((int64_t)a + b); }

// Shared by both convolution forwards. oh and ow are the output height and width, cout the number
// of weight rows, kf the bits in one weight row, k that count rounded up to 64, and nl the product
// of the dimensions in front of C, H and W.
struct ConvPlan {
    BinaryTensor *x, *w, *col;
    Tensor *b, *y;
    int64_t oh, ow, cout, kf, k, nl;
};

// Single gate for init and both forwards. It leaves the data type, the contents of col and the
// weight's data buffer unchecked, so each caller adds the tests its own path needs.
bool conv_plan(const Layer* layer, ConvPlan* p, bool need_data, bool log) {
    const BinaryConv2dLayer* cv = reinterpret_cast<const BinaryConv2dLayer*>(layer);
    p->x = as_binary(layer->input);
    p->w = cv->weight;
    p->col = cv->col;
    p->b = cv->bias;
    p->y = layer->output;
    if (!p->x || !p->w || !p->y || p->x->ndim < 3) return false;
    if (!nn_verify(p->w->ndim == 2, log, "w->ndim==2")) return false;
    p->cout = p->w->dims[0];
    p->kf = p->w->dims[1];
    p->k = round64(p->kf);
    p->nl = 1;
    for (int32_t d = 0; d + 3 < p->x->ndim; ++d) p->nl = nn_mul(p->nl, p->x->dims[d]);
    const int64_t c = DIM_C(p->x);
    // These limits protect fixed storage further on. K must not pass BINARY_PATCH_BITS because
    // binaryconv2d_forward builds each patch in stack arrays of that size, and the dilated kernel
    // width is bounded because the taps of a row are described by a 64-bit mask.
    if (!nn_verify(cv->kernel_h >= 0 && cv->kernel_w >= 0, log, "kernel_h >= 0 && kernel_w >= 0") ||
        !nn_verify(cv->dilation_h > 0 && cv->dilation_w > 0, log, "dilation_h > 0 && dilation_w > 0") ||
        !nn_verify(nn_mul3(c, cv->kernel_h, cv->kernel_w) <= MAX_COL_SIZE, log,
                   "im_c * kernel_h * kernel_w <= MAX_COL_SIZE") ||
        !nn_verify(p->k >= 0 && p->k <= BINARY_PATCH_BITS, log, "K <= 512") ||
        !nn_verify(nn_mul(cv->kernel_w - 1, cv->dilation_w) < BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION, log,
                   "(offset - conv->dilation_w) < BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION"))
        return false;
    // pad_sum adds the two pads in 64 bits and saturates, so large pads cannot wrap around to a
    // small or negative total.
    p->oh = binaryconv_output_size(DIM_H(p->x), cv->kernel_h, cv->stride_h, pad_sum(cv->pad_top, cv->pad_bottom),
                                   cv->dilation_h);
    p->ow = binaryconv_output_size(DIM_W(p->x), cv->kernel_w, cv->stride_w, pad_sum(cv->pad_left, cv->pad_right),
                                   cv->dilation_w);
    if (!nn_verify(p->oh >= 1 && p->ow >= 1, log, "OH > 0 && OW > 0")) return false;
    const int64_t n = nn_mul(p->oh, p->ow);
    if (!nn_fits(p->y, nn_mul3(p->cout, n, 4), need_data, log, "tensor_size(output) >= Cout * OH * OW * 4"))
        return false;
    return p->b == nullptr || p->b->num_elems < 1 ||
           nn_bias_fits(p->b, p->cout, need_data, log, "bias->num_elems == weight->dims[0]");
}

// Runs after every output value is in place, since it adds to what is there. It relies on
// conv_plan having matched the bias length to cout. With cout 8 and n 12, channel 2 at position 5
// is element 5 * 8 + 2 = 42 when transposed and 2 * 12 + 5 = 29 otherwise.
void add_conv_bias(const ConvPlan& p, bool transposed) {
    if (p.b == nullptr || p.b->num_elems < 1) return;
    const float* bias = static_cast<const float*>(p.b->data);
    float* out = static_cast<float*>(p.y->data);
    const int64_t n = p.oh * p.ow;
    for (int64_t c = 0; c < p.cout; ++c)
        for (int64_t q = 0; q < n; ++q) out[transposed ? q * p.cout + c : c * n + q] += bias[c];
}

// ---- BinaryConcat ----

// Bits per value of a binary tensor (1 or 2), 0 otherwise.
inline int32_t bits_of(const BinaryTensor* t) {
    return t->data_type == DATATYPE_1BIT ? 1 : (t->data_type == DATATYPE_2BIT ? 2 : 0);
}

}  // namespace

// ---- BinaryQuantize ----

extern "C" Layer* binaryquantize_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t bitsize) {
    Layer* layer = layer_new_record(buffer, size, sizeof(BinaryQuantizeLayer), flags, LAYER_TYPE_BINARY_QUANTIZE);
    if (layer == nullptr) return nullptr;
    // The value is stored unchecked; a bitsize outside 1 to MAX_BITSIZE is refused by init and
    // again by each forward.
    reinterpret_cast<BinaryQuantizeLayer*>(layer)->bitsize = bitsize;
    return layer;
}

extern "C" Layer* binaryquantize_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, sizeof(BinaryQuantizeLayer), binaryquantize_init, binaryquantize_forward);
}

// Shapes a planned output, splits the tensor into byte-aligned runs and stores that split for
// forward. Forward reads run_dim, run_length and run_count, so init has to succeed first and must
// be repeated when the input shape changes.
extern "C" int binaryquantize_init(Layer* layer) {
    BinaryQuantizeLayer* q = reinterpret_cast<BinaryQuantizeLayer*>(layer);
    Tensor* in = layer->input;
    Tensor* out = layer->output;
    layer->frames = 0;
    q->run_dim = q->run_length = q->run_count = 0;
    if (in == nullptr || out == nullptr) return 1;
    // Both results are kept and tested together with the output check below, so one failed init
    // can report several problems at once.
    const bool bits_ok = nn_check(q->bitsize > 0 && q->bitsize <= MAX_BITSIZE,
                                  "binaryquantize->bitsize > 0 && binaryquantize->bitsize <= MAX_BITSIZE");
    const bool in_ok = nn_check(!IS_BINARY_TENSOR(in), "!(in->flags & TENSOR_FLAG_BINARY_TENSOR)");
    BinaryTensor* bout = as_binary(out);
    if (!nn_check(bout != nullptr, "out->flags & TENSOR_FLAG_BINARY_TENSOR") || !bits_ok || !in_ok) return 1;
    bout->rows = 0;
    if (in->ndim >= 1 && in->ndim <= MAX_NDIM) {
        int64_t dims[MAX_NDIM];
        for (int32_t d = 0; d < in->ndim; ++d) dims[d] = in->dims[d];
        // One set of rows per bit plane, the same rule that quantize_plan enforces later.
        dims[0] = nn_mul(dims[0], q->bitsize);
        shape_planned_binary(bout, in->ndim, dims);
    }
    // The result is ignored on purpose of control flow: a mismatch here is reported but does not
    // stop init, unlike the two shape checks that follow.
    nn_check(bout->elem_size == 1, "out->elem_size == 1");
    if (!nn_check(in->ndim == bout->ndim, "in->ndim == out->ndim")) return 1;
    if (!nn_check(nn_mul(in->dims[0], q->bitsize) == bout->dims[0],
                  "in->dims[0] * binaryquantize->bitsize == out->dims[0]"))
        return 1;
    nn_check(in->zero == 0, "in->zero == 0");
    bool same = true;
    // nn_check stands to the left of && so that it runs for every dimension, even after an earlier
    // mismatch.
    for (int32_t d = 1; d < in->ndim; ++d) same = nn_check(in->dims[d] == bout->dims[d], "in->dims[d] == out->dims[d]") && same;
    if (!same) return 1;
    int32_t run_dim = -1;
    // Picks the last dimension of the leading group whose alignment is a multiple of 8. Alignments
    // of 8, 8, 1 give run_dim 1; if the first one already fails, run_dim is 0 and the whole tensor
    // is a single run.
    for (int32_t d = 0; d < bout->ndim && bout->align[d] % 8 == 0; ++d) run_dim = d;
    q->run_dim = run_dim < 0 ? 0 : run_dim;
    int64_t length = 1, count = 1;
    // A run covers run_dim and everything inside it, and the outer dimensions give the number of
    // runs. Dimensions [2, 3, 50] with run_dim 1 give 2 runs of 150 values.
    for (int32_t d = q->run_dim; d < in->ndim; ++d) length = nn_mul(length, in->dims[d]);
    for (int32_t d = 0; d < q->run_dim; ++d) count = nn_mul(count, in->dims[d]);
    if (!nn_check(length <= INT32_MAX && count <= INT32_MAX, "run_length <= INT32_MAX")) return 1;
    q->run_length = (int32_t)length;
    q->run_count = (int32_t)count;
    QuantizePlan p;
    return quantize_plan(layer, &p, false, true) ? 0 : 1;
}

// Packs the float input run by run. The source is read as one dense array, while each destination
// is located through the output's bit strides, which may include padding between rows.
extern "C" int binaryquantize_forward(Layer* layer) {
    const BinaryQuantizeLayer* q = reinterpret_cast<const BinaryQuantizeLayer*>(layer);
    if (IS_INCREMENTAL(layer)) nn_assert_failed("!IS_INCREMENTAL(layer)");
    QuantizePlan p;
    if (!quantize_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    // Pad bits of the packed rows stay 0.
    binarytensor_set_zero(p.out);
    const float* src = static_cast<const float*>(p.in->data);
    uint8_t* dst = static_cast<uint8_t*>(p.out->data);
    // Index over the dimensions outside the run, advanced in step with r.
    int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
    for (int64_t r = 0; r < q->run_count; ++r) {
        int64_t bit = 0;
        for (int32_t d = 0; d < q->run_dim; ++d) bit += (int64_t)idx[d] * p.out->strides[d];
        const float* run = src + r * q->run_length;
        if (q->bitsize == 1)
            quantize_1bit(run, q->run_length, dst + bit / 8, p.out->thresholds[0]);
        else
            quantize_2bit(run, 0, q->run_length, p.out->thresholds, dst + bit / 8 + p.plane, dst + bit / 8);
        // Counts like an odometer with the innermost outer dimension fastest, which is the order
        // of the dense input. For outer dimensions [2, 3] it goes (0,0), (0,1), (0,2), (1,0) and
        // so on.
        for (int32_t d = q->run_dim - 1; d >= 0; --d) {
            if (++idx[d] < p.in->dims[d]) break;
            idx[d] = 0;
        }
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- BinaryIp ----

extern "C" Layer* binaryip_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(BinaryIpLayer), flags, LAYER_TYPE_BINARY_IP);
}

extern "C" Layer* binaryip_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(BinaryIpLayer), binaryip_init, binaryip_forward);
    if (layer == nullptr) return nullptr;
    const int32_t n = nn_list_count(layer->inputs);
    nn_check(n == 2 || n == 3, "info->inputs->count == 2 || info->inputs->count == 3");
    BinaryIpLayer* ip = reinterpret_cast<BinaryIpLayer*>(layer);
    // Input 0 is the data, input 1 the packed weight and an optional input 2 the bias. These
    // pointers are set only after the record is loaded, and both init and forward read them.
    ip->weight = as_binary(nn_input(layer, 1));
    ip->bias = n == 3 ? nn_input(layer, 2) : nullptr;
    // A packed tensor cannot serve as bias because forward reads it as an array of floats, so it
    // is dropped and the layer runs without one.
    if (ip->bias && IS_BINARY_TENSOR(ip->bias)) ip->bias = nullptr;
    return layer;
}

// Derives the output shape from the input and the weight, then lets ip_plan log whatever does not
// fit.
extern "C" int binaryip_init(Layer* layer) {
    const BinaryIpLayer* ip = reinterpret_cast<const BinaryIpLayer*>(layer);
    const BinaryTensor* x = as_binary(layer->input);
    layer_init(layer);
    if (x == nullptr || ip->weight == nullptr || layer->output == nullptr) return 1;
    const int32_t bits = bits_of(x);
    if (bits > 0 && x->ndim >= 2 && x->ndim <= MAX_NDIM && ip->weight->ndim >= 1) {
        int64_t dims[MAX_NDIM];
        for (int32_t d = 0; d < x->ndim; ++d) dims[d] = x->dims[d];
        // The planes collapse into one float result and the last dimension becomes the number of
        // weight rows: a 2-bit input [2, 10, 256] with a weight [64, 256] gives [1, 10, 64].
        dims[0] = x->dims[0] / bits;
        dims[x->ndim - 1] = ip->weight->dims[0];
        nn_shape_planned(layer->output, x->ndim, dims, nullptr);
    }
    IpPlan p;
    return ip_plan(layer, &p, false, true) ? 0 : 1;
}

extern "C" int binaryip_forward(Layer* layer) {
    IpPlan p;
    if (!ip_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    // The third argument is the one the convolution passes as its transpose choice. It is fixed at
    // 1 here, giving M consecutive values per input row, and the bias loop below depends on that
    // layout. Negating data_type yields the bits per value.
    if (do_gemm_xnor_and_popcount((layer->flags >> 1) & 1, 1, 1, (int)p.m, (int)p.n, (int)p.k, (int)p.kf,
                                  -p.x->data_type, p.w, p.x, p.y))
        return LAYER_RESULT_ERROR;
    if (p.b && p.b->num_elems >= 1) {
        const float* bias = static_cast<const float*>(p.b->data);
        float* out = static_cast<float*>(p.y->data);
        for (int64_t j = 0; j < p.n; ++j)
            for (int64_t i = 0; i < p.m; ++i) out[j * p.m + i] += bias[i];
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- BinaryConv2d ----

extern "C" Layer* binaryconv2d_new(void* buffer, uint32_t* size, uint32_t flags, const int32_t kernel[2],
                                   const int32_t stride[2], const int32_t dilation[2], const int32_t pads[4]) {
    Layer* layer = layer_new_record(buffer, size, sizeof(BinaryConv2dLayer), flags, LAYER_TYPE_BINARY_CONV2D);
    if (layer == nullptr) return nullptr;
    BinaryConv2dLayer* cv = reinterpret_cast<BinaryConv2dLayer*>(layer);
    // Each array is optional; a null one leaves the fields as layer_new_record set them. The pairs
    // are ordered height then width, the pads top, left, bottom, right.
    if (kernel) {
        cv->kernel_h = kernel[0];
        cv->kernel_w = kernel[1];
    }
    if (stride) {
        cv->stride_h = stride[0];
        cv->stride_w = stride[1];
    }
    if (dilation) {
        cv->dilation_h = dilation[0];
        cv->dilation_w = dilation[1];
    }
    if (pads) {
        cv->pad_top = pads[0];
        cv->pad_left = pads[1];
        cv->pad_bottom = pads[2];
        cv->pad_right = pads[3];
    }
    return layer;
}

extern "C" Layer* binaryconv2d_load(uint8_t** cursor, LayerInfo* info) {
    // The inputs are counted before loading because the count chooses the forward function. Two
    // inputs (data, weight) build patches on the stack; three or four bring a col buffer and use
    // the im2col path.
    const int32_t n = info ? nn_list_count(info->inputs) : 0;
    Layer* layer = layer_load_sized(cursor, info, sizeof(BinaryConv2dLayer), binaryconv2d_init,
                                    n >= 3 ? binaryconv2d_with_im2col_forward : binaryconv2d_forward);
    if (layer == nullptr) return nullptr;
    BinaryConv2dLayer* cv = reinterpret_cast<BinaryConv2dLayer*>(layer);
    if (nn_list_count(layer->outputs) != 1) nn_assert_failed("0");
    if (n < 2 || n > 4) nn_assert_failed("0");
    cv->weight = as_binary(nn_input(layer, 1));
    // The position of col depends on the count: three inputs are data, weight, col, and four are
    // data, weight, bias, col. A bias therefore exists only in the four-input form.
    cv->bias = n == 4 ? nn_input(layer, 2) : nullptr;
    if (cv->bias && IS_BINARY_TENSOR(cv->bias)) cv->bias = nullptr;
    cv->col = n == 4 ? as_binary(nn_input(layer, 3)) : (n == 3 ? as_binary(nn_input(layer, 2)) : nullptr);
    if (n >= 3)
        nn_check(!cv->pad_bottom && !cv->pad_left && !cv->pad_right && !cv->pad_top,
                 "!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top");
    return layer;
}

// Builds the tap mask, shapes the output and the col buffer, and then checks everything. The
// forward pointer and the weight, bias and col pointers must already be set, since they decide
// what is shaped and checked.
extern "C" int binaryconv2d_init(Layer* layer) {
    BinaryConv2dLayer* cv = reinterpret_cast<BinaryConv2dLayer*>(layer);
    layer_init(layer);
    cv->tap_mask = 0;
    // Sets one bit for each kernel column, spaced by the dilation: width 3 with dilation 2 sets
    // bits 0, 2 and 4, or 0x15. The loop stops at offset 64 because shifting a 64-bit value that
    // far is undefined.
    for (int64_t j = 0; j < cv->kernel_w && j < 64; ++j) {
        const int64_t offset = j * cv->dilation_w;
        if (offset < 0 || offset >= 64) break;
        cv->tap_mask |= (uint64_t)1 << offset;
    }
    ConvPlan p;
    const BinaryTensor* x = as_binary(layer->input);
    if (x && cv->weight && x->ndim >= 3 && cv->weight->ndim >= 1) {
        int64_t nl = 1;
        for (int32_t d = 0; d + 3 < x->ndim; ++d) nl = nn_mul(nl, x->dims[d]);
        const int64_t oh = binaryconv_output_size(DIM_H(x), cv->kernel_h, cv->stride_h, pad_sum(cv->pad_top, cv->pad_bottom),
                                                  cv->dilation_h);
        const int64_t ow = binaryconv_output_size(DIM_W(x), cv->kernel_w, cv->stride_w,
                                                  pad_sum(cv->pad_left, cv->pad_right), cv->dilation_w);
        const int64_t out_dims[4] = {nl / 2, cv->weight->dims[0], oh, ow};
        nn_shape_planned(layer->output, 4, out_dims, nullptr);
        if (cv->col && nn_check(cv->weight->ndim == 2, "w->ndim==2")) {
            // One row of Kf bits for each output position and leading index. A 2-bit input [2, C,
            // H, W] with an 8 by 8 output needs 8 * 8 * 2 = 128 rows.
            const int64_t col_dims[2] = {nn_mul3(oh, ow, nl), cv->weight->dims[1]};
            shape_planned_binary(cv->col, 2, col_dims);
        }
    }
    if (!conv_plan(layer, &p, false, true)) return 1;
    // Only this path reads col, so the direct forward can be initialised without one.
    if (layer->forward == binaryconv2d_with_im2col_forward) {
        const BinaryTensor* col = p.col;
        if (!nn_check(col != nullptr && col->ndim >= 2, "conv->col is a binary tensor")) return 1;
        const int64_t positions = nn_mul(p.oh, p.ow);
        // mid is the byte offset of the second half of col's rows. With 128 rows of 128 bits it is
        // 128 * 64 / 8 = 1024, exactly enough for 64 positions of 16 bytes; both halves together
        // need 2048 bytes.
        const int64_t mid = nn_mul(col->strides[col->ndim - 2], col->dims[col->ndim - 2] / 2) / 8;
        if (!nn_check(mid >= nn_mul(positions, p.k / 8) && binarytensor_size(col) >= 2 * mid,
                      "conv->col holds OH * OW patches of K bits in each plane"))
            return 1;
    }
    return 0;
}

// Expands all patches into col and then multiplies them with the weights in one call. This takes
// more memory than binaryconv2d_forward but accepts 1-bit as well as 2-bit input.
extern "C" int binaryconv2d_with_im2col_forward(Layer* layer) {
    const BinaryConv2dLayer* cv = reinterpret_cast<const BinaryConv2dLayer*>(layer);
    ConvPlan p;
    if (cv->weight) nn_check(cv->weight->ndim == 2, "conv->weight->ndim == 2");
    if (!conv_plan(layer, &p, true, false) || p.col == nullptr) return LAYER_RESULT_ERROR;
    nn_check(p.x->data_type == DATATYPE_1BIT || p.x->data_type == DATATYPE_2BIT,
             "input->data_type == DATATYPE_1BIT || input->data_type == DATATYPE_2BIT");
    nn_check(p.col->elem_size == 1, "conv->col->elem_size == 1");
    if (IS_INCREMENTAL(layer)) nn_assert_failed("!IS_INCREMENTAL(layer)");
    // Must come before the multiplication, which takes col as its input. It covers output rows 0
    // to OH, so the contents of col are replaced on each frame.
    if (binary_im2col(p.x, p.col, cv, 1, (int32_t)p.k, (int32_t)p.oh, 0, (int32_t)p.ow)) return LAYER_RESULT_ERROR;
    const bool transposed = (layer->flags & LAYER_FLAG_TRANSPOSE_OUTPUT) != 0;
    if (do_gemm_xnor_and_popcount((layer->flags >> 1) & 1, 1, transposed, (int)p.cout, (int)(p.oh * p.ow), (int)p.k,
                                  (int)p.kf, -p.x->data_type, p.w, p.col, p.y))
        return LAYER_RESULT_ERROR;
    add_conv_bias(p, transposed);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// Works without col: it copies one patch at a time to the stack and compares it with every weight
// row. Both bit planes are needed, hence the restriction to 2-bit input.
extern "C" int binaryconv2d_forward(Layer* layer) {
    const BinaryConv2dLayer* cv = reinterpret_cast<const BinaryConv2dLayer*>(layer);
    ConvPlan p;
    if (cv->weight) nn_check(cv->weight->ndim == 2, "conv->weight->ndim == 2");
    if (!conv_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    if (!nn_check(p.x->data_type == DATATYPE_2BIT, "B->data_type == DATATYPE_2BIT")) return LAYER_RESULT_ERROR;
    if (p.cout < 1) {
        // No output channel: no patch to build.
        nn_count_frame(layer);
        return LAYER_RESULT_OK;
    }
    if (IS_INCREMENTAL(layer)) nn_assert_failed("!IS_INCREMENTAL(layer)");
    // K is a multiple of 64, so both divisions are exact: K = 128 gives weight rows of 16 bytes,
    // or 2 words.
    const int64_t row = p.k / 8;
    const int32_t words = (int32_t)(p.k / 64);
    // conv_plan does not look at the weight's data, and the loops below read it through a raw
    // pointer, so its size is tested here first.
    if (p.w->data == nullptr || nn_mul(p.cout, row) > p.w->data_bytes) return LAYER_RESULT_ERROR;
    const bool transposed = (layer->flags & LAYER_FLAG_TRANSPOSE_OUTPUT) != 0;
    const uint8_t* w = static_cast<const uint8_t*>(p.w->data);
    float* out = static_cast<float*>(p.y->data);
    const int64_t n = p.oh * p.ow, width = DIM_W(p.x);
    for (int64_t oh = 0; oh < p.oh; ++oh)
        for (int64_t ow = 0; ow < p.ow; ++ow) {
            uint64_t low[BINARY_PATCH_BITS / 64], high[BINARY_PATCH_BITS / 64];
            // Cleared for each patch because the popcount reads all K bits, and any bit the copy
            // does not write would otherwise keep the value of the previous patch.
            memset(low, 0, sizeof low);
            memset(high, 0, sizeof high);
            int64_t c = ow * cv->stride_w;
            if (c >= width) c -= width;
            const int64_t r = oh * cv->stride_h;
            // Both were computed in 64 bits and are narrowed to int32_t in the call below.
            if (r > INT32_MAX || c > INT32_MAX) return LAYER_RESULT_ERROR;
            if (binary_copy_a_patch(reinterpret_cast<uint8_t*>(low), reinterpret_cast<uint8_t*>(high), p.x,
                                    (int32_t)r, (int32_t)c, cv->kernel_h, cv->kernel_w, cv->dilation_h,
                                    cv->dilation_w, cv->tap_mask, (int32_t)p.k))
                return LAYER_RESULT_ERROR;
            const int64_t q = oh * p.ow + ow;
            // The patch is reused for all weight rows. Each plane is counted separately, and
            // xnor_value combines the two counts with both level scales and the real width Kf, not
            // the padded K.
            for (int64_t m = 0; m < p.cout; ++m) {
                const uint8_t* wm = w + m * row;
                const int32_t pl = xnor_and_popcount(wm, low, words);
                const int32_t ph = xnor_and_popcount(wm, high, words);
                // Same index rule as in add_conv_bias; the two must change together or the bias
                // lands on the wrong channel.
                out[transposed ? q * p.cout + m : m * n + q] =
                    xnor_value(p.w->level_scale, p.x->level_scale, pl, ph, p.kf);
            }
        }
    add_conv_bias(p, transposed);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- BinaryConcat ----

extern "C" Layer* binaryconcat_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis) {
    Layer* layer = layer_new_record(buffer, size, sizeof(BinaryConcatLayer), flags, LAYER_TYPE_BINARY_CONCAT);
    if (layer == nullptr) return nullptr;
    reinterpret_cast<BinaryConcatLayer*>(layer)->axis = axis;
    return layer;
}

extern "C" Layer* binaryconcat_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, sizeof(BinaryConcatLayer), binaryconcat_init, binaryconcat_forward);
}

// Takes the first input as reference, requires the others to agree with it outside the joined
// axis, and shapes a planned output with the summed axis.
extern "C" int binaryconcat_init(Layer* layer) {
    const BinaryConcatLayer* bc = reinterpret_cast<const BinaryConcatLayer*>(layer);
    layer_init(layer);
    const int32_t n = nn_list_count(layer->inputs);
    if (n < 1) return 1;
    const BinaryTensor* ref = nullptr;
    int64_t axis_sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        Tensor* t = nn_input(layer, i);
        if (t == nullptr) return 1;
        const BinaryTensor* b = as_binary(t);
        if (!nn_check(b != nullptr, "tensor->flags & TENSOR_FLAG_BINARY_TENSOR")) return 1;
        if (ref == nullptr) {
            ref = b;
            // The axis can only be tested once the first input has supplied its number of
            // dimensions; the loop below and the output checks index with it.
            if (!nn_check(bc->axis >= 0 && bc->axis < ref->ndim, "concat->axis >= 0 && concat->axis < input->ndim"))
                return 1;
        }
        if (!nn_check(b->ndim == ref->ndim && b->data_type == ref->data_type,
                      "tensor->ndim == ref->ndim && tensor->data_type == ref->data_type"))
            return 1;
        for (int32_t d = 0; d < ref->ndim; ++d) {
            if (d == bc->axis) {
                // Strides are in bits, but forward moves whole bytes per axis index, so a slice
                // may not start or end inside a byte.
                if (b->strides[d] % 8 != 0) {
                    __android_log_print(ANDROID_LOG_ERROR, kTag, "The axis to do concat should be byte-aligned!\n");
                    return 1;
                }
                // Extents of 3 and 5 add up to 8. On axis 0 the extents include the bit planes, so
                // 2-bit inputs with dims[0] of 4 and 6 give 10.
                axis_sum += b->dims[d];
            } else if (b->dims[d] != ref->dims[d]) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "Dim mismatch %d <=> %d\n", b->dims[d], ref->dims[d]);
                return 1;
            }
            if (b->align[d] != ref->align[d]) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "Align mismatch %d <=> %d\n", b->align[d], ref->align[d]);
                return 1;
            }
        }
    }
    BinaryTensor* out = as_binary(layer->output);
    if (!nn_check(out != nullptr, "out->flags & TENSOR_FLAG_BINARY_TENSOR")) return 1;
    int64_t dims[MAX_NDIM];
    for (int32_t d = 0; d < ref->ndim; ++d) dims[d] = d == bc->axis ? axis_sum : ref->dims[d];
    shape_planned_binary(out, ref->ndim, dims);
    if (!nn_check(out->ndim == ref->ndim && out->data_type == ref->data_type && out->dims[bc->axis] == axis_sum,
                  "output->dims == the joined dims"))
        return 1;
    // Inside the axis the strides must match because the bytes are copied without repacking.
    // Further out they may differ, since joining makes the output's outer rows longer.
    for (int32_t d = 0; d < ref->ndim; ++d)
        if (!nn_check(out->strides[d] == ref->strides[d] || d <= bc->axis, "output->strides[d] == input->strides[d]"))
            return 1;
    return 0;
}

// Copies one axis slice at a time: for each output index down to the axis it finds the input that
// owns it and moves that slice in every bit plane. The layout is checked again here, without
// logging.
extern "C" int binaryconcat_forward(Layer* layer) {
    const BinaryConcatLayer* bc = reinterpret_cast<const BinaryConcatLayer*>(layer);
    const BinaryTensor* out = as_binary(layer->output);
    const int32_t n = nn_list_count(layer->inputs);
    if (out == nullptr || out->data == nullptr || n < 1) return LAYER_RESULT_ERROR;
    const int32_t axis = bc->axis, nd = out->ndim, bits = bits_of(out);
    if (axis < 0 || axis >= nd || bits == 0 || out->strides[axis] % 8 != 0) return LAYER_RESULT_ERROR;
    for (int32_t i = 0; i < n; ++i) {
        const BinaryTensor* t = as_binary(nn_input(layer, i));
        if (t == nullptr || t->data == nullptr || t->ndim != nd || bits_of(t) != bits) return LAYER_RESULT_ERROR;
        for (int32_t d = axis; d < nd; ++d)
            if (t->strides[d] != out->strides[d]) return LAYER_RESULT_ERROR;
    }
    const int64_t bytes = out->strides[axis] / 8;
    int32_t dims[MAX_NDIM];
    // Dimension 0 is reduced to the rows of one plane, so that the index walks a single plane and
    // the inner loop adds the plane offset. A 2-bit dims[0] of 10 becomes 5.
    for (int32_t d = 0; d <= axis; ++d) dims[d] = d == 0 ? out->dims[0] / bits : out->dims[d];
    // An empty output has nothing to copy and counts as a finished frame, not as an error.
    for (int32_t d = 0; d <= axis; ++d)
        if (dims[d] < 1) {
            nn_count_frame(layer);
            return LAYER_RESULT_OK;
        }
    const int64_t out_plane = nn_mul((int64_t)out->dims[0] / bits, out->strides[0]) / 8;
    int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
    uint8_t* dst_data = static_cast<uint8_t*>(out->data);
    for (;;) {
        // The input that covers this axis index, and the index inside it.
        int64_t k = idx[axis];
        const BinaryTensor* src = nullptr;
        // Subtracts the extents passed over until the index falls inside an input. With extents 3
        // and 5, output index 4 belongs to the second input at k = 1.
        for (int32_t i = 0; i < n && src == nullptr; ++i) {
            const BinaryTensor* t = as_binary(nn_input(layer, i));
            const int64_t extent = axis == 0 ? t->dims[0] / bits : t->dims[axis];
            if (k < extent)
                src = t;
            else
                k -= extent;
        }
        if (src == nullptr) return LAYER_RESULT_ERROR;
        int64_t so = 0, doff = 0;
        for (int32_t d = 0; d <= axis; ++d) {
            // Only the axis uses the local index k; the outer dimensions share the output's index
            // but use the source's own strides.
            so += (d == axis ? k : idx[d]) * (int64_t)src->strides[d];
            doff += (int64_t)idx[d] * out->strides[d];
        }
        so /= 8;
        doff /= 8;
        // Computed per input because plane sizes differ when joining on axis 0. With rows of 16
        // bytes, a 3-row input has its high plane at byte 48, while an 8-row output has it at 128.
        const int64_t src_plane = nn_mul((int64_t)src->dims[0] / bits, src->strides[0]) / 8;
        for (int32_t p = 0; p < bits; ++p) {
            const int64_t s = so + p * src_plane, o = doff + p * out_plane;
            // Tested for each slice against the attached bytes. A failure can come midway, leaving
            // the slices already copied in the output.
            if (s < 0 || o < 0 || s + bytes > src->data_bytes || o + bytes > out->data_bytes) return LAYER_RESULT_ERROR;
            memmove(dst_data + o, static_cast<const uint8_t*>(src->data) + s, (size_t)bytes);
        }
        // Advances the axis first and carries outward; when dimension 0 wraps as well, d reaches
        // -1 and the copy is complete.
        int32_t d = axis;
        for (; d >= 0; --d) {
            if (++idx[d] < dims[d]) break;
            idx[d] = 0;
        }
        if (d < 0) break;
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}
