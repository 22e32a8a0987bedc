// Conv and Conv1d layers: direct loops and unfold-and-multiply forwards.
#include "nn/layers/conv.h"

#include <stddef.h>
#include <string.h>

#include "nn/kernels/gemm.h"
#include "nn/kernels/im2col.h"
#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// Bias entry of a convolution: input 2 when the layer has at least three inputs.
Tensor* conv_bias(const Layer* layer) { return nn_list_count(layer->inputs) >= 3 ? nn_input(layer, 2) : nullptr; }

// Column tensor and column scratch: outputs 1 and 2 with more than one
// output, else inputs 3 and 4.
Tensor* conv_column(const Layer* layer) {
    // Callers must handle a null result: the loader uses it to tell whether a column exists, and
    // the unfold plans refuse to run without one.
    return nn_list_count(layer->outputs) > 1 ? nn_output(layer, 1) : nn_input(layer, 3);
}
// Follows the same output-or-input choice as conv_column, so a layer has to supply both tensors on
// the same side. The incremental step of Conv computes one output column here before scattering it
// into the output.
Tensor* conv_scratch(const Layer* layer) {
    return nn_list_count(layer->outputs) > 1 ? nn_output(layer, 2) : nn_input(layer, 4);
}

// output[c*N + p] += bias[c] (channel-major) or output[p*Cout + c] += bias[c]
// (position-major, flag 0x8) for p < N and c < Cout.
void add_channel_bias(float* out, const float* bias, int64_t cout, int64_t n, bool position_major) {
    // With cout = 2 and n = 3, channel 1 at position 1 is element 1*3 + 1 = 4 in channel-major
    // order and 1*2 + 1 = 3 in position-major order. The caller must have made sure that out holds
    // cout * n floats.
    for (int64_t c = 0; c < cout; ++c)
        for (int64_t p = 0; p < n; ++p) out[position_major ? p * cout + c : c * n + p] += bias[c];
}

// ---- Conv, unfold and multiply ----

struct UnfoldPlan {
    // Tensors taken from the layer's lists, not owned by the plan. b stays null for a layer
    // without bias, and conv_unfold_plan refuses if one of the others is null.
    Tensor *x, *w, *b, *y, *col, *scr;
    // oh and ow are the output's height and width, cout the weight's first dimension, k the
    // elements of one patch, and n the patches the column has room for. n may exceed oh * ow.
    int64_t oh, ow, cout, k, n;
};

// Every extent the unfold-and-multiply forward touches: the patches inside
// the input, the column's rows against the weight, the positions inside the
// column, the products inside their outputs.
bool conv_unfold_plan(const Layer* layer, UnfoldPlan* p, bool need_data, bool log) {
    // conv_init calls this with need_data false and log true to report problems early; the forward
    // repeats it with need_data true and log false. The forward relies on it for every index it
    // computes, so a new access there needs its extent checked here.
    const ConvLayer* cv = reinterpret_cast<const ConvLayer*>(layer);
    p->x = layer->input;
    p->w = nn_input(layer, 1);
    p->b = conv_bias(layer);
    p->y = layer->output;
    p->col = conv_column(layer);
    p->scr = conv_scratch(layer);
    if (!p->x || !p->w || !p->y || !p->col || !p->scr) return false;
    // A stride of 0 is accepted, in step with conv_output_size, which gives one output position
    // for it. Kernel and dilation must be positive, or the span computed below would be
    // meaningless.
    if (!nn_verify(cv->kernel_h >= 1 && cv->kernel_w >= 1 && cv->stride_h >= 0 && cv->stride_w >= 0 &&
                   cv->dilation_h >= 1 && cv->dilation_w >= 1,
               log, "conv->kernel > 0 && conv->stride >= 0 && conv->dilation > 0"))
        return false;
    // Dimensions are counted from the end, so the input is treated as one C x H x W block and
    // leading batch dimensions are not part of the extent checked below.
    const int64_t C = nn_dim_from_end(p->x, 3), H = nn_dim_from_end(p->x, 2), W = DIM_W(p->x);
    const int64_t es = p->x->elem_size;
    p->oh = nn_dim_from_end(p->y, 2);
    p->ow = DIM_W(p->y);
    p->cout = p->w->dims[0];
    p->k = p->col->dims[0];
    p->n = p->col->dims[1];
    if (!nn_verify(p->col->ndim == 2, log, "col->ndim == 2")) return false;
    // One column entry per tap: 3 input channels and a 3x3 kernel give k = 27. This is the inner
    // dimension of the product, so the weight must hold exactly cout * k elements.
    if (!nn_verify(p->k == nn_mul3(C, cv->kernel_h, cv->kernel_w), log,
               "col->dims[0] == DIM_C(input) * conv->kernel_h * conv->kernel_w"))
        return false;
    if (!nn_verify(p->w->num_elems == nn_mul(p->cout, p->k), log, "weight->num_elems == weight->dims[0] * col->dims[0]"))
        return false;
    // The last tap of the last patch must lie inside the input, and pads are not counted. With H =
    // 5, kernel 3, dilation 1 and stride 2, two output rows pass (1*2 + 2 = 4 < 5) and three are
    // refused (2*2 + 2 = 6).
    if (!nn_verify(p->oh >= 1 && p->ow >= 1 &&
                   (p->oh - 1) * cv->stride_h + (int64_t)(cv->kernel_h - 1) * cv->dilation_h < H &&
                   (p->ow - 1) * cv->stride_w + (int64_t)(cv->kernel_w - 1) * cv->dilation_w < W,
               log, "(out - 1) * conv->stride + (conv->kernel - 1) * conv->dilation < in"))
        return false;
    // The column may be larger than needed, but the full forward multiplies all n positions, which
    // is why the output is checked below for cout * n floats and not for cout * oh * ow.
    if (!nn_verify(p->oh * p->ow <= p->n, log, "out_h * out_w <= col->dims[1]")) return false;
    if (!nn_verify(!IS_INCREMENTAL(layer) || cv->stride_w <= W, log, "conv->stride_w <= DIM_W(input)")) return false;
    if (!nn_verify(p->x->elem_size == p->col->elem_size, log, "input->elem_size == col->elem_size")) return false;
    // Pitches of the unfolding are 32-bit byte counts.
    if (!nn_verify(nn_mul3(p->k, p->n, es) <= INT32_MAX, log, "col->dims[0] * col->dims[1] * elem_size <= INT32_MAX"))
        return false;
    // The product reads the column and the weight as floats, hence 4 bytes per element there,
    // while the input is measured by its own element size. The scratch needs just one output
    // column, cout * oh floats.
    return nn_fits(p->x, nn_mul4(C, H, W, es), need_data, log, "tensor_size(input) >= C * H * W * elem_size") &&
           nn_fits(p->col, nn_mul3(p->k, p->n, 4), need_data, log, "tensor_size(col) >= col->dims[0] * col->dims[1] * 4") &&
           nn_fits(p->w, nn_mul3(p->cout, p->k, 4), need_data, log, "tensor_size(weight) >= weight->num_elems * 4") &&
           nn_fits(p->y, nn_mul3(p->cout, p->n, 4), need_data, log, "tensor_size(output) >= Cout * col->dims[1] * 4") &&
           nn_fits(p->scr, nn_mul3(p->cout, p->oh, 4), need_data, log, "tensor_size(scratch) >= Cout * out_h * 4") &&
           nn_bias_fits(p->b, p->cout, need_data, log, "bias->num_elems == weight->dims[0]");
}

// ---- Conv, direct ----

struct DirectPlan {
    Tensor *x, *w, *b, *y;
    int64_t cin, kh, kw, h, w_in, batches, cout, oh, ow;
};

// Takes the batch count, output channels and output size from the output tensor, then requires the
// input and the weight to be large enough for them. Output height and width need no check against
// the input, because conv_forward skips the taps that fall outside it.
bool conv_direct_plan(const Layer* layer, DirectPlan* p, bool need_data, bool log) {
    p->x = layer->input;
    p->w = nn_input(layer, 1);
    p->b = conv_bias(layer);
    p->y = layer->output;
    if (nn_list_count(layer->inputs) < 2 || !p->w || !p->x || !p->y) return false;
    p->cin = nn_dim_from_end(p->w, 3);
    p->kh = nn_dim_from_end(p->w, 2);
    p->kw = DIM_W(p->w);
    p->h = nn_dim_from_end(p->x, 2);
    p->w_in = DIM_W(p->x);
    p->batches = nn_leading_count(p->y, 3);
    p->cout = nn_dim_from_end(p->y, 3);
    p->oh = nn_dim_from_end(p->y, 2);
    p->ow = DIM_W(p->y);
    if (!nn_verify(nn_dim_from_end(p->x, 3) == p->cin, log, "DIM_C(x) == DIM_C(w)")) return false;
    // The loops write this many floats, counted over the dimensions they walk. The multiplication
    // goes through nn_mul4 so that it is done by the same helper as the other extents.
    const int64_t out_elems = nn_mul4(p->batches, p->cout, p->oh, p->ow);
    if (!nn_fits(p->x, nn_mul4(nn_mul(p->batches, p->cin), p->h, p->w_in, 4), need_data, log,
              "tensor_size(x) >= batches * DIM_C(x) * H * W * 4") ||
        !nn_fits(p->w, nn_mul4(nn_mul(p->cout, p->cin), p->kh, p->kw, 4), need_data, log,
              "tensor_size(w) >= DIM_C(y) * DIM_C(w) * kh * kw * 4") ||
        !nn_fits(p->y, nn_mul(out_elems, 4), need_data, log, "tensor_size(y) >= y->num_elems * 4"))
        return false;
    // add_plane_bias walks y by dims 0 and 1 and by everything after them, not by the batches and
    // cout of this plan. The bias length is therefore matched to dims[1], and the whole of
    // num_elems has to fit.
    if (p->b) {
        if (!nn_verify(p->y->ndim >= 2 && p->y->dims[1] == p->b->num_elems, log, "y->dims[1] == b->num_elems"))
            return false;
        if (!nn_fits(p->y, nn_mul((int64_t)p->y->num_elems, 4), need_data, log, "tensor_size(y) >= y->num_elems * 4") ||
            !nn_fits(p->b, nn_mul((int64_t)p->b->num_elems, 4), need_data, log, "tensor_size(b) >= b->num_elems * 4"))
            return false;
    }
    return true;
}

// Adds bias[c] to the contiguous floats of every (n, c) plane of y.
void add_plane_bias(Tensor* y, const Tensor* b) {
    float* out = static_cast<float*>(y->data);
    const float* bias = static_cast<const float*>(b->data);
    // Floats in one plane: the product of all dimensions from the third on. It stays 1 for a
    // two-dimensional y, where each (n, c) pair is a single float.
    int64_t inner = 1;
    for (int32_t d = 2; d < y->ndim; ++d) inner *= y->dims[d];
    for (int64_t n = 0; n < y->dims[0]; ++n)
        for (int64_t c = 0; c < y->dims[1]; ++c) {
            float* plane = out + (n * y->dims[1] + c) * inner;
            for (int64_t e = 0; e < inner; ++e) plane[e] += bias[c];
        }
}

// ---- Conv1d ----

// Number of window starts s = -pad_begin + o*stride below
// L + pad_end - dilation*(kernel - 1); the layer's values must be positive.
int64_t conv1d_windows(const Conv1dLayer* cv, int64_t L) {
    // The difference is divided rounding up, because the limit itself is excluded. With L = 10,
    // pads 1 and 1, kernel 3, dilation 2 and stride 2, first is -1 and limit is 10 + 1 - 4 = 7, so
    // (8 + 1) / 2 = 4 windows start at -1, 1, 3 and 5.
    const int64_t first = -(int64_t)cv->pad_begin;
    const int64_t limit = L + cv->pad_end - (int64_t)cv->dilation * (cv->kernel - 1);
    return first >= limit ? 0 : (limit - first + cv->stride - 1) / cv->stride;
}

// Must pass before conv1d_windows is called, since that divides by the stride. Unlike in Conv, a
// stride of 0 is refused.
bool conv1d_params_ok(const Conv1dLayer* cv, bool log) {
    return nn_verify(cv->kernel >= 1 && cv->stride >= 1 && cv->dilation >= 1, log,
                 "conv->kernel > 0 && conv->stride > 0 && conv->dilation > 0");
}

// Shared by both Conv1d forwards. col, k and n are filled in by conv1d_unfold_plan alone and stay
// uninitialised after conv1d_direct_plan, so the direct forward must not read them.
struct Conv1dPlan {
    Tensor *x, *w, *b, *y, *col;
    int64_t batches, cin, len, windows, cout, k, n;
};

// Serves conv1d_init as a logged dry run and conv1d_forward as its silent gate. On a false result
// the plan may be half filled and must not be used.
bool conv1d_direct_plan(const Layer* layer, Conv1dPlan* p, bool need_data, bool log) {
    const Conv1dLayer* cv = reinterpret_cast<const Conv1dLayer*>(layer);
    p->x = layer->input;
    p->w = nn_input(layer, 1);
    p->b = conv_bias(layer);
    p->y = layer->output;
    if (nn_list_count(layer->inputs) < 2 || !p->w || !p->x || !p->y) return false;
    if (!nn_verify(p->x->ndim == 3 && p->w->ndim == 3 && p->y->ndim == 3, log,
               "x->ndim == 3 && w->ndim == 3 && y->ndim == 3") ||
        !conv1d_params_ok(cv, log))
        return false;
    p->batches = p->x->dims[0];
    p->cin = p->x->dims[1];
    p->len = p->x->dims[2];
    p->cout = p->y->dims[1];
    p->windows = conv1d_windows(cv, p->len);
    // The output may be longer than the number of windows, and the weight may have more rows than
    // there are output channels; the forward indexes with the tensors' real lengths. Input
    // channels and kernel length must match exactly, since they set the pitch inside the weight.
    if (!nn_verify(p->windows <= p->y->dims[2] && p->batches <= p->y->dims[0], log,
               "y->dims[2] >= windows && y->dims[0] >= x->dims[0]") ||
        !nn_verify(p->w->dims[0] >= p->cout && p->w->dims[1] == p->cin && p->w->dims[2] == cv->kernel, log,
               "w->dims[0] >= y->dims[1] && w->dims[1] == x->dims[1] && w->dims[2] == conv->kernel"))
        return false;
    if (!nn_fits(p->x, nn_mul(p->x->num_elems, 4), need_data, log, "tensor_size(x) >= x->num_elems * 4") ||
        !nn_fits(p->w, nn_mul(p->w->num_elems, 4), need_data, log, "tensor_size(w) >= w->num_elems * 4") ||
        !nn_fits(p->y, nn_mul(p->y->num_elems, 4), need_data, log, "tensor_size(y) >= y->num_elems * 4"))
        return false;
    return nn_bias_fits(p->b, p->cout, need_data, log, "y->dims[1] == b->num_elems");
}

// Here cout comes from the weight, whereas the direct plan takes it from the output, because the
// product's row count is the weight's row count.
bool conv1d_unfold_plan(const Layer* layer, Conv1dPlan* p, bool need_data, bool log) {
    const Conv1dLayer* cv = reinterpret_cast<const Conv1dLayer*>(layer);
    p->x = layer->input;
    p->w = nn_input(layer, 1);
    p->b = conv_bias(layer);
    p->y = layer->output;
    p->col = conv_column(layer);
    if (!p->x || !p->w || !p->y || !p->col) return false;
    if (!nn_verify(p->x->ndim == 3 && p->y->ndim == 3, log, "x->ndim == 3 && y->ndim == 3") ||
        !conv1d_params_ok(cv, log) || !nn_verify(p->col->ndim == 2, log, "col->ndim == 2"))
        return false;
    p->batches = p->x->dims[0];
    p->cin = p->x->dims[1];
    p->len = p->x->dims[2];
    p->windows = conv1d_windows(cv, p->len);
    p->cout = p->w->dims[0];
    p->k = p->col->dims[0];
    p->n = p->col->dims[1];
    // Windows of all batches lie one after another in the column: 2 batches of 4 windows need n of
    // at least 8. An input element must not be wider than a column slot, or copying it would run
    // into the next slot.
    if (!nn_verify(p->k == nn_mul(p->cin, cv->kernel), log, "col->dims[0] == x->dims[1] * conv->kernel") ||
        !nn_verify(p->w->num_elems == nn_mul(p->cout, p->k), log, "w->num_elems == w->dims[0] * col->dims[0]") ||
        !nn_verify(nn_mul(p->batches, p->windows) <= p->n, log, "x->dims[0] * windows <= col->dims[1]") ||
        !nn_verify(p->x->elem_size <= p->col->elem_size, log, "x->elem_size <= col->elem_size"))
        return false;
    // The column is stepped through by its own element size while it is filled, but read as 4-byte
    // floats by the product, so its extent uses the larger of the two.
    if (!nn_fits(p->x, nn_mul(p->x->num_elems, p->x->elem_size), need_data, log,
              "tensor_size(x) >= x->num_elems * x->elem_size") ||
        !nn_fits(p->col, nn_mul3(p->k, p->n, p->col->elem_size > 4 ? p->col->elem_size : 4), need_data, log,
              "tensor_size(col) >= col->dims[0] * col->dims[1] * 4") ||
        !nn_fits(p->w, nn_mul3(p->cout, p->k, 4), need_data, log, "tensor_size(w) >= w->num_elems * 4") ||
        !nn_fits(p->y, nn_mul3(p->cout, p->n, 4), need_data, log, "tensor_size(y) >= w->dims[0] * col->dims[1] * 4"))
        return false;
    // The bias has to agree with the output's channel dimension as well as with the weight's rows,
    // which is what the product and add_channel_bias use.
    if (p->b && !nn_verify(p->y->dims[1] == p->b->num_elems, log, "y->dims[1] == b->num_elems")) return false;
    return nn_bias_fits(p->b, p->cout, need_data, log, "b->num_elems == w->dims[0]");
}

// A Conv1d with two or more than three outputs has no forward of its own.
int conv1d_unsupported_forward(Layer* layer) {
    (void)layer;
    // Installed by the loader in place of a real forward, so that running such a layer gives an
    // error result and touches no tensor.
    return LAYER_RESULT_ERROR;
}

}  // namespace

// Number of kernel positions along one axis, with d spreading the k taps over (k - 1) * d + 1
// inputs. For in = 7, k = 3, s = 2, pad_sum = 2 and d = 1, num is 2 + 7 - 2 - 1 = 6 and the result
// is 6 / 2 + 1 = 4. The arithmetic is done in 64 bits and saturated at the end, and s = 0 yields 1
// instead of dividing by zero.
extern "C" int32_t conv_output_size(int32_t in, int32_t k, int32_t s, int32_t pad_sum, int32_t d) {
    const int64_t num = (int64_t)pad_sum + in - ((int64_t)k - 1) * d - 1;
    const int64_t q = s == 0 ? 0 : num / s;
    return nn_sat_i32(q + 1);
}

// Same arithmetic as for float convolutions, so both kinds give the same size for the same
// settings.
extern "C" int32_t binaryconv_output_size(int32_t in, int32_t k, int32_t s, int32_t pad_sum, int32_t d) {
    return conv_output_size(in, k, s, pad_sum, d);
}

// Pairs are read as (h, w) and pads as (top, left, bottom, right). A null array leaves its fields
// as layer_new_record set them, and a null record is passed straight back.
extern "C" Layer* conv_new(void* buffer, uint32_t* size, uint32_t flags, const int32_t kernel[2],
                           const int32_t stride[2], const int32_t dilation[2], const int32_t pads[4],
                           uint32_t col_flags) {
    Layer* layer = layer_new_record(buffer, size, sizeof(ConvLayer), flags, LAYER_TYPE_CONV);
    if (layer == nullptr) return nullptr;
    ConvLayer* cv = reinterpret_cast<ConvLayer*>(layer);
    if (kernel) cv->kernel_h = kernel[0], cv->kernel_w = kernel[1];
    if (stride) cv->stride_h = stride[0], cv->stride_w = stride[1];
    if (dilation) cv->dilation_h = dilation[0], cv->dilation_w = dilation[1];
    if (pads) cv->pad_top = pads[0], cv->pad_left = pads[1], cv->pad_bottom = pads[2], cv->pad_right = pads[3];
    cv->col_flags = col_flags;
    return layer;
}

// The forward is chosen from the list sizes alone: several outputs, or one output with at least
// four inputs, mean that a column tensor is supplied. A null info counts as empty lists and
// selects the direct forward.
extern "C" Layer* conv_load(uint8_t** cursor, LayerInfo* info) {
    const int32_t nin = info ? nn_list_count(info->inputs) : 0;
    const int32_t nout = info ? nn_list_count(info->outputs) : 0;
    const bool unfold = nout > 1 || (nout == 1 && nin >= 4);
    Layer* layer = layer_load_sized(cursor, info, sizeof(ConvLayer), conv_init,
                                    unfold ? conv_with_im2col_forward : conv_forward);
    if (layer == nullptr) return nullptr;
    const ConvLayer* cv = reinterpret_cast<const ConvLayer*>(layer);
    // The unfold plan requires patches to lie wholly inside the input and leaves pads out of its
    // bounds, so a layer with a column is expected to have none.
    if (conv_column(layer) != nullptr)
        nn_check(!cv->pad_bottom && !cv->pad_left && !cv->pad_right && !cv->pad_top,
                 "!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top");
    return layer;
}

// Plans the shapes of the output, the column and the scratch from the input and weight shapes. It
// returns 1 only when the input or the weight is missing; other misfits are logged by the plan at
// the end, and the forward is what refuses them.
extern "C" int conv_init(Layer* layer) {
    layer_init(layer);
    const ConvLayer* cv = reinterpret_cast<const ConvLayer*>(layer);
    Tensor* w = nn_input(layer, 1);
    Tensor* x = layer->input;
    if (w == nullptr || x == nullptr) return 1;
    const int32_t H = nn_dim_from_end(x, 2), W = DIM_W(x);
    const int64_t oh = conv_output_size(H, cv->kernel_h, cv->stride_h,
                                        nn_sat_i32((int64_t)cv->pad_top + cv->pad_bottom), cv->dilation_h);
    const int64_t ow = conv_output_size(W, cv->kernel_w, cv->stride_w,
                                        nn_sat_i32((int64_t)cv->pad_left + cv->pad_right), cv->dilation_w);
    const int64_t nl = nn_leading_count(x, 3);
    const int64_t cout = w->dims[0];
    const int64_t out_dims[4] = {nl, cout, oh, ow};
    nn_shape_planned(layer->output, 4, out_dims, nullptr);
    Tensor* col = conv_column(layer);
    // Dividing the weight's element count by its output channels gives the patch length: an
    // 8x3x3x3 weight has 216 elements, so 27 rows. The divisor falls back to 1 when cout is not
    // positive, to avoid dividing by zero.
    const int64_t col_dims[2] = {nn_leading_count(w, 0) / (cout > 0 ? cout : 1), nn_mul3(oh, ow, nl)};
    nn_shape_planned(col, 2, col_dims, nullptr);
    Tensor* scr = conv_scratch(layer);
    // The first stride is stored in 32 bits, so the scratch is left unshaped when oh * elem_size
    // would not fit. The layout is channel-major: for oh = 4 and 4-byte elements, channels are 16
    // bytes apart and rows 4.
    if (scr && oh >= 1 && nn_mul(oh, scr->elem_size) <= INT32_MAX) {
        const int32_t es = scr->elem_size;
        const int32_t strides[3] = {(int32_t)(oh * es), es, es};
        const int64_t scr_dims[3] = {cout, oh, 1};
        nn_shape_planned(scr, 3, scr_dims, strides);
    }
    // The plan's result is dropped on purpose of reporting only: data pointers are not required
    // yet, and the forward checks again once they are.
    if (layer->forward == conv_with_im2col_forward) {
        UnfoldPlan p;
        conv_unfold_plan(layer, &p, false, true);
    } else {
        DirectPlan p;
        conv_direct_plan(layer, &p, false, true);
    }
    return 0;
}

// Unfolds input patches into the column, multiplies the weight by it and adds the bias. An
// incremental layer does this for the whole output while its frame count is 0, and afterwards for
// one output column per call.
extern "C" int conv_with_im2col_forward(Layer* layer) {
    const ConvLayer* cv = reinterpret_cast<const ConvLayer*>(layer);
    const bool incremental_step = IS_INCREMENTAL(layer) && layer->frames != 0;
    if (!incremental_step && layer->input && conv_column(layer))
        nn_check(layer->input->elem_size == conv_column(layer)->elem_size, "input->elem_size == col->elem_size");
    UnfoldPlan p;
    if (!conv_unfold_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    // Flag bits 1, 2 and 3 select the transposed layout of weight, column and output. They are
    // passed to both the unfolding and the product, which must agree on how the column is laid
    // out.
    const int tw = (layer->flags >> 1) & 1, tcol = (layer->flags >> 2) & 1, tout = (layer->flags >> 3) & 1;
    // The column already holds the patches, so unfolding is skipped. It must then have the layout
    // and pitch that the im2col call of the same branch would have produced.
    const bool prefilled = (cv->col_flags & CONV_COL_FLAG_PREFILLED) != 0;
    const float* w = static_cast<const float*>(p.w->data);
    const float* col = static_cast<const float*>(p.col->data);
    const float* bias = p.b ? static_cast<const float*>(p.b->data) : nullptr;
    if (incremental_step) {
        // The patches of the newest output column only.
        if (!prefilled)
            im2col(p.x, p.col, layer, tcol, (int32_t)(tcol ? p.k : p.oh), (int32_t)p.oh, (int32_t)(p.ow - 1),
                   (int32_t)p.ow);
        nn_check(p.scr->elem_size == 4, "C->elem_size == 4");
        float* scr = static_cast<float*>(p.scr->data);
        // The column is packed for oh positions here, not n, so the product's size and the pitch
        // given to im2col have to change together. Beta 0 overwrites the scratch, so nothing from
        // the previous step carries over into the bias addition.
        dw_sgemm(tw, tcol, tout, (int)p.cout, (int)p.oh, (int)p.k, w, col, scr, 1.0f, 0.0f);
        if (bias) add_channel_bias(scr, bias, p.cout, p.oh, tout != 0);
        // Into output column q of the output ring.
        const int64_t q = (int64_t)(((uint32_t)layer->frames - 1u) % (uint64_t)p.ow);
        float* out = static_cast<float*>(p.y->data);
        for (int64_t h = 0; h < p.oh; ++h) {
            // In position-major order the channels of one position are adjacent and can be copied
            // as a block. In channel-major order they are oh * ow floats apart and are written one
            // by one.
            if (tout) {
                memcpy(out + (h * p.ow + q) * p.cout, scr + h * p.cout, (size_t)p.cout * sizeof(float));
            } else {
                for (int64_t c = 0; c < p.cout; ++c) out[(c * p.oh + h) * p.ow + q] = scr[c * p.oh + h];
            }
        }
    } else {
        // The pitch is the column's full capacity n even when oh * ow is smaller, because the
        // product below runs over all n positions.
        if (!prefilled)
            im2col(p.x, p.col, layer, tcol, (int32_t)(tcol ? p.k : p.n), (int32_t)p.oh, 0, (int32_t)p.ow);
        nn_check(p.y->elem_size == 4, "C->elem_size == 4");
        float* out = static_cast<float*>(p.y->data);
        dw_sgemm(tw, tcol, tout, (int)p.cout, (int)p.n, (int)p.k, w, col, out, 1.0f, 0.0f);
        if (bias) add_channel_bias(out, bias, p.cout, p.n, tout != 0);
    }
    // Counted last, so a call refused by the plan does not advance the ring position, and a first
    // frame that failed is still treated as the first one.
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// Plain convolution without a column tensor: for each output element it sums over the input
// channels and the kernel taps. Pads and dilation are handled by computing each tap's position and
// testing it.
extern "C" int conv_forward(Layer* layer) {
    const ConvLayer* cv = reinterpret_cast<const ConvLayer*>(layer);
    DirectPlan p;
    if (layer->input && nn_input(layer, 1))
        nn_check(nn_dim_from_end(layer->input, 3) == nn_dim_from_end(nn_input(layer, 1), 3), "DIM_C(x) == DIM_C(w)");
    if (!conv_direct_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    if (IS_INCREMENTAL(layer) && layer->frames != 0) {
        nn_assert_failed("0 && \"Not implemented\"");
        nn_count_frame(layer);
        return LAYER_RESULT_OK;
    }
    const float* x = static_cast<const float*>(p.x->data);
    const float* w = static_cast<const float*>(p.w->data);
    float* y = static_cast<float*>(p.y->data);
    for (int64_t n = 0; n < p.batches; ++n)
        for (int64_t co = 0; co < p.cout; ++co)
            for (int64_t oh = 0; oh < p.oh; ++oh)
                for (int64_t ow = 0; ow < p.ow; ++ow) {
                    // Input position of the first tap, negative inside the leading pad. With
                    // pad_top = 1 and dilation 1, a kernel of 3 rows at oh = 0 covers rows -1, 0
                    // and 1.
                    const int64_t ih0 = oh * cv->stride_h - cv->pad_top;
                    const int64_t iw0 = ow * cv->stride_w - cv->pad_left;
                    float sum = 0.0f;
                    for (int64_t ci = 0; ci < p.cin; ++ci) {
                        const float* xc = x + (n * p.cin + ci) * p.h * p.w_in;
                        const float* wc = w + (co * p.cin + ci) * p.kh * p.kw;
                        for (int64_t i = 0; i < p.kh; ++i) {
                            const int64_t ih = ih0 + i * cv->dilation_h;
                            // Leaving out a tap outside the input has the same effect as padding
                            // with zeros. Without this test the row would index before or past the
                            // plane.
                            if (ih < 0 || ih >= p.h) continue;
                            for (int64_t j = 0; j < p.kw; ++j) {
                                const int64_t iw = iw0 + j * cv->dilation_w;
                                if (iw < 0 || iw >= p.w_in) continue;
                                sum += xc[ih * p.w_in + iw] * wc[i * p.kw + j];
                            }
                        }
                    }
                    // Plain assignment, so the output needs no clearing beforehand; the bias has
                    // to be added after these loops or it would be overwritten.
                    y[((n * p.cout + co) * p.oh + oh) * p.ow + ow] = sum;
                }
    if (p.b) add_plane_bias(p.y, p.b);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// pads is (begin, end), and null leaves both fields as layer_new_record set them.
extern "C" Layer* conv1d_new(void* buffer, uint32_t* size, uint32_t flags, int32_t kernel, int32_t stride,
                             int32_t dilation, const int32_t pads[2], uint32_t col_flags) {
    Layer* layer = layer_new_record(buffer, size, sizeof(Conv1dLayer), flags, LAYER_TYPE_CONV1D);
    if (layer == nullptr) return nullptr;
    Conv1dLayer* cv = reinterpret_cast<Conv1dLayer*>(layer);
    cv->kernel = kernel;
    cv->stride = stride;
    cv->dilation = dilation;
    if (pads) cv->pad_begin = pads[0], cv->pad_end = pads[1];
    cv->col_flags = col_flags;
    return layer;
}

// With one output the column route needs exactly five inputs, the column and scratch being inputs
// 3 and 4; any other input count takes the direct loops. Other output counts are reported, yet the
// layer still loads with the failing forward.
extern "C" Layer* conv1d_load(uint8_t** cursor, LayerInfo* info) {
    const int32_t nin = info ? nn_list_count(info->inputs) : 0;
    const int32_t nout = info ? nn_list_count(info->outputs) : 0;
    LayerForwardFn forward = conv1d_unsupported_forward;
    if (nout == 3 || (nout == 1 && nin == 5)) forward = conv1d_with_im2col_forward;
    else if (nout == 1) forward = conv1d_forward;
    else nn_assert_failed("info->outputs->count == 1 || info->outputs->count == 3");
    return layer_load_sized(cursor, info, sizeof(Conv1dLayer), conv1d_init, forward);
}

extern "C" int conv1d_init(Layer* layer) {
    layer_init(layer);
    const Conv1dLayer* cv = reinterpret_cast<const Conv1dLayer*>(layer);
    Tensor* w = nn_input(layer, 1);
    Tensor* x = layer->input;
    if (w == nullptr || x == nullptr) return 1;
    // Shapes are planned only for a three-dimensional input, since dims[2] is read as the length.
    // For other ranks the plan check below logs the mismatch and the forward refuses to run.
    if (nn_verify(x->ndim == 3, true, "x->ndim == 3")) {
        const int64_t lout = conv_output_size(x->dims[2], cv->kernel, cv->stride,
                                              nn_sat_i32((int64_t)cv->pad_begin + cv->pad_end), cv->dilation);
        const int64_t cout = w->dims[0];
        const int64_t out_dims[3] = {x->dims[0], cout, lout};
        nn_shape_planned(layer->output, 3, out_dims, nullptr);
        const int64_t col_dims[2] = {nn_leading_count(w, 0) / (cout > 0 ? cout : 1), nn_mul(x->dims[0], lout)};
        nn_shape_planned(conv_column(layer), 2, col_dims, nullptr);
        Tensor* third = conv_scratch(layer);
        // Same channel-major layout and 32-bit stride limit as in conv_init, with the output
        // length in place of the height.
        if (third && lout >= 1 && nn_mul(lout, third->elem_size) <= INT32_MAX) {
            const int32_t es = third->elem_size;
            const int32_t strides[3] = {(int32_t)(lout * es), es, es};
            const int64_t dims[3] = {cout, lout, 1};
            nn_shape_planned(third, 3, dims, strides);
        }
    }
    Conv1dPlan p;
    // The check that matches the installed forward is run for its log output. A layer with the
    // failing forward has no plan to check.
    if (layer->forward == conv1d_with_im2col_forward) conv1d_unfold_plan(layer, &p, false, true);
    else if (layer->forward == conv1d_forward) conv1d_direct_plan(layer, &p, false, true);
    return 0;
}

extern "C" int conv1d_forward(Layer* layer) {
    const Conv1dLayer* cv = reinterpret_cast<const Conv1dLayer*>(layer);
    const Tensor* x0 = layer->input;
    const Tensor* w0 = nn_input(layer, 1);
    const Tensor* y0 = layer->output;
    if (x0 && w0 && y0)
        nn_check(x0->ndim == 3 && w0->ndim == 3 && y0->ndim == 3, "x->ndim == 3 && w->ndim == 3 && y->ndim == 3");
    Conv1dPlan p;
    if (!conv1d_direct_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const float* x = static_cast<const float*>(p.x->data);
    const float* w = static_cast<const float*>(p.w->data);
    float* y = static_cast<float*>(p.y->data);
    // The output's row pitch is its real length, which may exceed the number of windows; using the
    // window count would misplace every channel after the first.
    const int64_t k = cv->kernel, d = cv->dilation, ylen = p.y->dims[2];
    for (int64_t n = 0; n < p.batches; ++n)
        for (int64_t co = 0; co < p.cout; ++co)
            for (int64_t o = 0; o < p.windows; ++o) {
                const int64_t s = -(int64_t)cv->pad_begin + o * cv->stride;
                float sum = 0.0f;
                for (int64_t ci = 0; ci < p.cin; ++ci) {
                    const float* xc = x + (n * p.cin + ci) * p.len;
                    const float* wc = w + (co * p.cin + ci) * k;
                    for (int64_t q = 0; q < k; ++q) {
                        const int64_t t = s + q * d;
                        // t grows with q because the dilation is at least 1, so a tap before the
                        // input may be followed by valid ones, while a tap past the end ends the
                        // window. With s = -1 and d = 2 the taps are -1 (skipped), 1 and 3.
                        if (t < 0) continue;
                        if (t >= p.len) break;
                        sum += xc[t] * wc[q];
                    }
                }
                y[(n * p.y->dims[1] + co) * ylen + o] = sum;
            }
    if (p.b) add_plane_bias(p.y, p.b);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// Builds the column itself instead of calling im2col, which lets it handle pads by writing zeros;
// the multiplication and bias then work as in the full pass of Conv.
extern "C" int conv1d_with_im2col_forward(Layer* layer) {
    const Conv1dLayer* cv = reinterpret_cast<const Conv1dLayer*>(layer);
    if (layer->input) {
        nn_check(layer->input->dims[0] == 1, "x->dims[0] == 1");
        if (layer->output)
            nn_check(layer->input->ndim == 3 && layer->output->ndim == 3, "x->ndim == 3 && y->ndim == 3");
    }
    Conv1dPlan p;
    if (!conv1d_unfold_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    const int tw = (layer->flags >> 1) & 1, tcol = (layer->flags >> 2) & 1, tout = (layer->flags >> 3) & 1;
    if (!(cv->col_flags & CONV_COL_FLAG_PREFILLED)) {
        const int64_t es = p.col->elem_size, xes = p.x->elem_size;
        // Byte steps between the taps of one window and between windows. For es = 4, k = 6 and n =
        // 10, the transposed column has taps 4 bytes and windows 24 bytes apart, the other layout
        // taps 40 and windows 4.
        const int64_t elem_pitch = tcol ? es : es * p.n;
        const int64_t pos_pitch = tcol ? es * p.k : es;
        const uint8_t* x = static_cast<const uint8_t*>(p.x->data);
        uint8_t* col = static_cast<uint8_t*>(p.col->data);
        for (int64_t n = 0; n < p.batches; ++n) {
            if (xes != 1 && xes != 2 && xes != 4) {
                nn_assert_failed("0");
                continue;
            }
            for (int64_t o = 0; o < p.windows; ++o) {
                const int64_t s = -(int64_t)cv->pad_begin + o * cv->stride;
                uint8_t* pos = col + (n * p.windows + o) * pos_pitch;
                for (int64_t ci = 0; ci < p.cin; ++ci)
                    for (int64_t q = 0; q < cv->kernel; ++q) {
                        const int64_t t = s + q * cv->dilation;
                        uint8_t* dst = pos + (ci * cv->kernel + q) * elem_pitch;
                        // Taps in the pads are written as zeros, not skipped, because the column
                        // keeps its contents between calls and a stale value would enter the
                        // product. Elements are copied as raw bytes without conversion.
                        if (t >= 0 && t < p.len) memcpy(dst, x + ((n * p.cin + ci) * p.len + t) * xes, (size_t)xes);
                        else memset(dst, 0, (size_t)xes);
                    }
            }
        }
    }
    nn_check(p.y->elem_size == 4, "C->elem_size == 4");
    float* out = static_cast<float*>(p.y->data);
    // Runs over all n columns, not just the windows filled above, which is why the plan asks for
    // cout * n floats in the output.
    dw_sgemm(tw, tcol, tout, (int)p.cout, (int)p.n, (int)p.k, static_cast<const float*>(p.w->data),
             static_cast<const float*>(p.col->data), out, 1.0f, 0.0f);
    if (p.b) add_channel_bias(out, static_cast<const float*>(p.b->data), p.cout, p.n, tout != 0);
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}
