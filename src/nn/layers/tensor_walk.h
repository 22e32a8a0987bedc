// Row-major walks over a tensor's index tuples with two byte-stride sets,
// and the extent such a walk reaches, for the layers that move elements
// through strides (Accumulate, Transpose, Slice).
#pragma once

#include <stdint.h>

#include "nn/layers/layer_access.h"

// Bytes reached by a walk over `dims` with byte `strides` and elements of
// `elem` bytes: the largest offset plus `elem`; 0 when a dimension is empty;
// -1 for a negative stride or extent.
static inline int64_t nn_walk_reach(int32_t ndim, const int32_t* dims, const int32_t* strides, int64_t elem) {
    if (ndim < 0 || ndim > MAX_NDIM || elem < 0) return -1;
    int64_t last = 0;
    for (int32_t d = 0; d < ndim; ++d) {
        if (dims[d] < 0 || strides[d] < 0) return -1;
        if (dims[d] == 0) return 0;
        const int64_t step = nn_mul(dims[d] - 1, strides[d]);
        if (step < 0 || step > INT64_MAX / 4 - last) return -1;
        last += step;
    }
    return last + elem;
}

// Calls f(a_offset, b_offset) for every index tuple of dims in row-major
// order; nothing when a dimension is below 1.
template <class F>
static inline void nn_walk2(int32_t ndim, const int32_t* dims, const int32_t* a_strides, const int32_t* b_strides,
                            F f) {
    if (ndim < 1 || ndim > MAX_NDIM) return;
    for (int32_t d = 0; d < ndim; ++d)
        if (dims[d] < 1) return;
    int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
    int64_t a = 0, b = 0;
    for (;;) {
        f(a, b);
        int32_t d = ndim - 1;
        for (; d >= 0; --d) {
            if (++idx[d] < dims[d]) {
                a += a_strides[d];
                b += b_strides[d];
                break;
            }
            a -= (int64_t)(dims[d] - 1) * a_strides[d];
            b -= (int64_t)(dims[d] - 1) * b_strides[d];
            idx[d] = 0;
        }
        if (d < 0) return;
    }
}
