// Shaping of planned tensors for the layer initialisers.
#include "nn/layers/layer_access.h"

// Checks every 64-bit dimension and the running byte size before tensor_set_dimension runs, so a
// refusal at the last dimension still leaves the tensor untouched; a tensor without the planned
// flag is skipped silently.
extern "C" void nn_shape_planned(Tensor* t, int32_t ndim, const int64_t* dims, const int32_t* strides) {
    if (t == nullptr || !(t->flags & TENSOR_FLAG_PLANNED) || ndim < 1 || ndim > MAX_NDIM) return;
    int32_t d32[MAX_NDIM];
    int64_t total = nn_mul(t->elem_size, 1);
    for (int32_t d = 0; d < ndim; ++d) {
        total = nn_mul(total, dims[d]);
        if (!nn_verify(dims[d] >= 1 && total <= INT32_MAX, true, "dims[d] > 0 && tensor_size <= INT32_MAX")) return;
        d32[d] = (int32_t)dims[d];
    }
    tensor_set_dimension(t, ndim, d32, strides);
}
