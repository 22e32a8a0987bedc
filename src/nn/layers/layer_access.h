// Small helpers shared by the layer families: bounded access to a layer's
// tensor lists, shape reads with the usual defaults, and buffer extents.
#pragma once

#include <stdint.h>

#include "nn/layer.h"
#include "nn/nn_assert.h"
#include "nn/tensor.h"

// Number of entries of a tensor list (0 without a list).
static inline int32_t nn_list_count(const TensorPtrList* list) { return list ? list->count : 0; }

// Tensor of input or output entry i, or nullptr when absent.
static inline Tensor* nn_input(const Layer* layer, int32_t i) { return tensor_info_p_get(layer->inputs, i); }
static inline Tensor* nn_output(const Layer* layer, int32_t i) { return tensor_info_p_get(layer->outputs, i); }

// dims[ndim - k], or 1 when the tensor has fewer than k dimensions.
static inline int32_t nn_dim_from_end(const Tensor* t, int32_t k) { return t->ndim >= k ? t->dims[t->ndim - k] : 1; }

// Product of two sizes, saturating at INT64_MAX; a negative factor gives -1
// so that every later comparison with a buffer size fails.
static inline int64_t nn_mul(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return -1;
    if (a != 0 && b > INT64_MAX / a) return INT64_MAX;
    return a * b;
}
static inline int64_t nn_mul3(int64_t a, int64_t b, int64_t c) { return nn_mul(nn_mul(a, b), c); }
static inline int64_t nn_mul4(int64_t a, int64_t b, int64_t c, int64_t d) { return nn_mul(nn_mul3(a, b, c), d); }

// Product of dims[0 .. ndim-k-1] (the dimensions before the last k), 1 when
// there are none.
static inline int64_t nn_leading_count(const Tensor* t, int32_t k) {
    int64_t n = 1;
    for (int32_t d = 0; d < t->ndim - k; ++d) n = nn_mul(n, t->dims[d]);
    return n;
}

// True when the tensor is an ordinary (not bit-packed) tensor with a buffer
// of at least `bytes` bytes.
static inline bool nn_holds(const Tensor* t, int64_t bytes) {
    return t != nullptr && t->data != nullptr && !IS_BINARY_TENSOR(t) && bytes >= 0 && bytes <= tensor_size(t);
}

// Frame counter step that wraps instead of overflowing.
static inline void nn_count_frame(Layer* layer) { layer->frames = (int32_t)((uint32_t)layer->frames + 1u); }

static inline int32_t nn_sat_i32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : (int32_t)v);
}

// A check of a layer's extents: logs the expression when `log` is set (the
// initialisers log, the forwards refuse quietly); returns `ok`.
static inline bool nn_verify(bool ok, bool log, const char* expr) {
    if (!ok && log) nn_assert_failed(expr);
    return ok;
}

// The tensor holds `bytes` bytes: with need_data (forward) it must have its
// buffer; at initialisation, before buffers are placed, its size counts.
static inline bool nn_fits(const Tensor* t, int64_t bytes, bool need_data, bool log, const char* expr) {
    if (need_data) return nn_holds(t, bytes);
    return nn_verify(t != nullptr && !IS_BINARY_TENSOR(t) && bytes >= 0 && bytes <= tensor_size(t), log, expr);
}

// An optional bias of exactly `count` floats (no bias passes).
static inline bool nn_bias_fits(const Tensor* bias, int64_t count, bool need_data, bool log, const char* expr) {
    if (bias == nullptr) return true;
    return nn_verify(bias->num_elems == count, log, expr) &&
           nn_fits(bias, nn_mul(count, 4), need_data, log, "tensor_size(bias) >= bias->num_elems * 4");
}

#ifdef __cplusplus
extern "C" {
#endif

// Gives a planned tensor the dimensions `dims` (dense strides unless
// `strides` is given). A dimension below 1 or a size past INT32_MAX is logged
// and leaves the tensor as it was, so that its layer refuses it later.
void nn_shape_planned(Tensor* t, int32_t ndim, const int64_t* dims, const int32_t* strides);

#ifdef __cplusplus
}
#endif
