// Shape and constant layers.
#include "nn/layers/shape.h"

#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// The output of a reshaping layer may use the input's buffer when the input
// is planned.
void share_when_planned(LayerInfo* info) {
    // Handles layers that change only a tensor's shape, write that shape out as data, fill an
    // output with one value, or do nothing but count a frame. For the reshaping layers, loading
    // marks planned outputs as sharing the input's buffer, and forward then either points the
    // output there or copies the bytes. Squeeze, Unsqueeze, Shape and ConstantFill settle planned
    // output shapes at init. Reshape waits until forward, since its shape is read from a second
    // input tensor. The load must run first because it also sets the pointers that init and
    // forward read.
    if (info == nullptr) return;
    Tensor* in = tensor_info_p_get(info->inputs, 0);
    Tensor* out = tensor_info_p_get(info->outputs, 0);
    // Only marks the output; share_or_copy acts on the flag at each run.
    if (in && out && (in->flags & TENSOR_FLAG_PLANNED)) out->flags |= TENSOR_FLAG_SHARE_INPUT;
}

// Points a sharing output at the input's bytes, or copies the bytes into the
// output's own buffer; 1 when that buffer holds fewer bytes than the input.
int share_or_copy(Layer* layer, int64_t capacity) {
    Tensor *in = layer->input, *out = layer->output;
    // A binary tensor keeps its data pointer elsewhere in its record.
    if (!in || !out || IS_BINARY_TENSOR(in) || IS_BINARY_TENSOR(out) || in->data == nullptr) return LAYER_RESULT_ERROR;
    // Redone on every call, so the output follows the input if its data pointer changes. The test
    // below then finds equal pointers and skips the copy.
    if (out->flags & TENSOR_FLAG_SHARE_INPUT) out->data = in->data;
    if (out->data != in->data) {
        const int64_t bytes = nn_mul(in->num_elems, in->elem_size);
        // The capacity comes from the caller, because Reshape changes the output's shape before
        // this point.
        if (out->data == nullptr || bytes < 0 || bytes > capacity || !nn_holds(in, bytes)) return LAYER_RESULT_ERROR;
        memcpy(out->data, in->data, static_cast<size_t>(bytes));
    }
    return LAYER_RESULT_OK;
}

// Element i of an integer list: 8 bytes when the tensor's elements are, else 4.
int64_t read_int(const Tensor* t, int32_t i, int64_t stride) {
    const uint8_t* p = static_cast<const uint8_t*>(t->data) + stride * i;
    if (t->elem_size == 8) {
        int64_t v;
        memcpy(&v, p, 8);
        // Keeps the low 32 bits of a 64-bit value: -1 stays -1, while 4294967299 becomes 3.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    }
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A reshaping output's shape (Squeeze, Unsqueeze): dense strides.
void shape_output(Layer* layer, int32_t nd, const int32_t* dims) {
    Tensor* out = layer->output;
    // An output that is not planned keeps the shape it came with.
    if (out && (out->flags & TENSOR_FLAG_PLANNED)) tensor_set_dimension(out, nd, dims, nullptr);
}

Layer* reshaping_load(uint8_t** cursor, LayerInfo* info, uint32_t record, LayerInitFn init, LayerForwardFn forward) {
    // The flag is set before the layer is loaded from the same info.
    share_when_planned(info);
    return layer_load_sized(cursor, info, record, init, forward);
}

}  // namespace

extern "C" {

Layer* reshape_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(ReshapeLayer), flags, LAYER_TYPE_RESHAPE);
}
Layer* shape_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_SHAPE);
}
Layer* no_op_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Layer), flags, LAYER_TYPE_NO_OP);
}

// Squeeze and Unsqueeze share one record layout and differ only in type and in how their init
// reads the bits.
static Layer* squeeze_record(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t axes_flags) {
    Layer* layer = layer_new_record(buffer, size, sizeof(SqueezeLayer), flags, type);
    if (layer) reinterpret_cast<SqueezeLayer*>(layer)->axes_flags = axes_flags;
    return layer;
}

Layer* squeeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags) {
    return squeeze_record(buffer, size, flags, LAYER_TYPE_SQUEEZE, axes_flags);
}

Layer* unsqueeze_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t axes_flags) {
    // Zero has a meaning for Squeeze, where it drops every dimension of extent 1, but gives
    // Unsqueeze nothing to insert.
    nn_check(axes_flags != 0, "axes_flags != 0");
    return squeeze_record(buffer, size, flags, LAYER_TYPE_UNSQUEEZE, axes_flags);
}

Layer* constantfill_new(void* buffer, uint32_t* size, uint32_t flags, int32_t dtype, uint32_t input_as_shape,
                        const Int32List* shape, float value) {
    nn_check(dtype == DATATYPE_FLOAT32, "dtype == DATATYPE_FLOAT32");
    const int64_t k = shape ? (shape->count < 0 ? 0 : shape->count) : 0;
    // Keeps the size computed below within 32 bits: a million entries take about 4 MB. The much
    // smaller rank limit is applied in constantfill_init.
    if (!nn_check(k <= 1000000, "shape->count <= MAX_NDIM")) return nullptr;
    // The list header and items follow the struct, and the sum is rounded up to 8 bytes.
    const uint32_t required = static_cast<uint32_t>((sizeof(ConstantFillLayer) + 8 + 4 * k + 7) / 8 * 8);
    nn_check(IS_ALIGNED(required, 8), "IS_ALIGNED(required, 8)");
    Layer* layer = layer_new_record(buffer, size, required, flags, LAYER_TYPE_CONSTANT_FILL);
    if (!layer) return nullptr;
    ConstantFillLayer* cf = reinterpret_cast<ConstantFillLayer*>(layer);
    cf->dtype = dtype;
    cf->value = value;
    cf->input_as_shape = input_as_shape;
    Int32List* list = reinterpret_cast<Int32List*>(reinterpret_cast<uint8_t*>(layer) + sizeof(ConstantFillLayer));
    list->count = static_cast<int32_t>(k);
    for (int64_t i = 0; i < k; ++i) list->items[i] = shape->items[i];
    return layer;
}

Layer* reshape_load(uint8_t** cursor, LayerInfo* info) {
    share_when_planned(info);
    nn_check(info != nullptr && nn_list_count(info->inputs) >= 2, "info->inputs->count >= 2");
    Layer* layer = layer_load_sized(cursor, info, sizeof(ReshapeLayer), reshape_init, reshape_forward);
    // Only the tensor is remembered here; its values are read in reshape_forward, when they may
    // have been computed by the run.
    if (layer) reinterpret_cast<ReshapeLayer*>(layer)->shape = nn_input(layer, 1);
    return layer;
}

Layer* squeeze_load(uint8_t** cursor, LayerInfo* info) {
    return reshaping_load(cursor, info, sizeof(SqueezeLayer), squeeze_init, squeeze_forward);
}
Layer* unsqueeze_load(uint8_t** cursor, LayerInfo* info) {
    return reshaping_load(cursor, info, sizeof(SqueezeLayer), unsqueeze_init, unsqueeze_forward);
}

Layer* shape_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, sizeof(Layer), shape_init, shape_forward);
    // The output needs one element for each input dimension; this can be compared only when both
    // tensors are present.
    if (layer && layer->input && layer->output)
        nn_check(layer->input->ndim == layer->output->num_elems, "layer->input->ndim == layer->output->num_elems");
    return layer;
}

Layer* constantfill_load(uint8_t** cursor, LayerInfo* info) {
    // The additional 8 bytes guarantee that the list header is there before its count is read
    // below.
    Layer* layer = layer_load_sized(cursor, info, sizeof(ConstantFillLayer) + 8, constantfill_init,
                                    constantfill_forward);
    if (!layer) return nullptr;
    ConstantFillLayer* cf = reinterpret_cast<ConstantFillLayer*>(layer);
    Int32List* list = reinterpret_cast<Int32List*>(reinterpret_cast<uint8_t*>(layer) + sizeof(ConstantFillLayer));
    // The list must lie inside the record.
    cf->shape = (list->count >= 0 && sizeof(ConstantFillLayer) + 8 + 4 * static_cast<int64_t>(list->count) <= layer->size)
                    ? list
                    : nullptr;
    // A list that does not fit leaves shape null; the layer still loads, and init then takes no
    // shape from the list.
    nn_check(cf->shape != nullptr, "constantFill->shape->count <= MAX_NDIM");
    return layer;
}

Layer* no_op_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, sizeof(Layer), layer_init, no_op_forward);
}

// The output shape depends on values read at run time, so reshape_forward sets it.
int reshape_init(Layer* layer) { return layer_init(layer); }

int squeeze_init(Layer* layer) {
    const Tensor* in = layer->input;
    const uint32_t axes = reinterpret_cast<const SqueezeLayer*>(layer)->axes_flags;
    if (in && in->ndim >= 0 && in->ndim <= MAX_NDIM) {
        int32_t dims[MAX_NDIM];
        int32_t nd = 0;
        for (int32_t i = 0; i < in->ndim; ++i) {
            const bool bit = (axes >> i) & 1u;
            // An extent other than 1 cannot be dropped, so it is kept even when its bit is set.
            // {1, 3, 1, 5} becomes {3, 5} with no bits, and {3, 1, 5} with bit 0 alone.
            if (in->dims[i] != 1) {
                nn_check(!bit, "!(axes_flags & (1<<i))");
                dims[nd++] = in->dims[i];
            } else if (axes != 0 && !bit) {
                dims[nd++] = 1;
            }
        }
        shape_output(layer, nd, dims);
    }
    return layer_init(layer);
}

int unsqueeze_init(Layer* layer) {
    const Tensor* in = layer->input;
    const uint32_t axes = reinterpret_cast<const SqueezeLayer*>(layer)->axes_flags;
    if (in && in->ndim >= 0 && in->ndim <= MAX_NDIM) {
        // Room for one leading dimension and one more after each input dimension, so the loop
        // cannot overrun before the rank is tested.
        int32_t dims[2 * MAX_NDIM + 1];
        int32_t nd = 0;
        if (axes & 1u) dims[nd++] = 1;
        for (int32_t i = 0; i < in->ndim; ++i) {
            dims[nd++] = in->dims[i];
            const int32_t m = nd - 1;
            // The bits count positions in the output, not in the input. {3, 4} with bits 0 and 2
            // becomes {1, 3, 1, 4}. The bound of 32 keeps the shift defined.
            if (m + 1 < 32 && ((axes >> (m + 1)) & 1u)) dims[nd++] = 1;
        }
        // Returns before the shape is set, as the output could not hold that many dimensions.
        if (!nn_check(nd <= MAX_NDIM, "ndim <= MAX_NDIM")) return 1;
        shape_output(layer, nd, dims);
    }
    return layer_init(layer);
}

int shape_init(Layer* layer) {
    if (layer->input && layer->output) {
        const int32_t dims[1] = {layer->input->ndim};
        shape_output(layer, 1, dims);
    }
    return layer_init(layer);
}

int constantfill_init(Layer* layer) {
    const ConstantFillLayer* cf = reinterpret_cast<const ConstantFillLayer*>(layer);
    Tensor* out = layer->output;
    if (out && (out->flags & TENSOR_FLAG_PLANNED)) {
        int32_t dims[MAX_NDIM];
        // Stays -1 on every failed branch below, which leaves the output's shape alone; 0 is a
        // valid result.
        int32_t nd = -1;
        // The values are needed already at init, so this path works only for an input whose data
        // is present by then.
        if (cf->input_as_shape) {
            const Tensor* in = layer->input;
            const int32_t n = in ? in->num_elems : 0;
            if (!nn_check(in && n <= MAX_NDIM && in->ndim == 1, "ndim <= MAX_NDIM && layer->input->ndim==1")) {
            } else if (!nn_check(in->elem_size == 4 || in->elem_size == 8,
                                 "layer->input->elem_size == 4 || layer->input->elem_size == 8")) {
                // The shape is read as 32- or 64-bit integers only.
            } else if (in->data == nullptr || in->strides[0] < 0 ||
                       !nn_holds(in, nn_mul(n - 1 < 0 ? 0 : n - 1, in->strides[0]) + (in->elem_size == 8 ? 8 : 4))) {
                // A planned input has no values before the run.
                nn_assert_failed("layer->input->data");
            } else {
                // Set only after rank, element size and data have been accepted, so dims is never
                // used half filled.
                nd = n;
                for (int32_t i = 0; i < n; ++i) dims[i] = static_cast<int32_t>(read_int(in, i, in->strides[0]));
            }
        } else if (cf->shape && nn_check(cf->shape->count <= MAX_NDIM, "constantFill->shape->count <= MAX_NDIM")) {
            nd = cf->shape->count;
            for (int32_t i = 0; i < nd; ++i) dims[i] = cf->shape->items[i];
        }
        if (nd >= 0) {
            int64_t d64[MAX_NDIM];
            for (int32_t i = 0; i < nd; ++i) d64[i] = dims[i];
            // A list of no entries makes an output without dimensions, which is set directly with
            // null arrays.
            if (nd > 0) nn_shape_planned(out, nd, d64, nullptr);
            else tensor_set_dimension(out, 0, nullptr, nullptr);
        }
    }
    return layer_init(layer);
}

int reshape_forward(Layer* layer) {
    Tensor *in = layer->input, *out = layer->output;
    const Tensor* shape = reinterpret_cast<const ReshapeLayer*>(layer)->shape;
    if (!in || !out) return LAYER_RESULT_ERROR;
    // Taken before tensor_set_dimension below, so the copy is measured against the buffer as it
    // was planned and not against the new shape.
    const int64_t capacity = tensor_size(out);
    if (out->flags & TENSOR_FLAG_PLANNED) {
        if (!shape || shape->data == nullptr) return LAYER_RESULT_ERROR;
        const int32_t n = shape->num_elems;
        if (!nn_check(n <= MAX_NDIM, "shape->num_elems<=MAX_NDIM") || n < 0) return LAYER_RESULT_ERROR;
        const bool wide = shape->elem_size == 8;
        if (!wide) nn_check(shape->elem_size == 4, "shape->elem_size==4");
        const int64_t step = wide ? 8 : 4;
        // The values are read packed, one step apart, so the tensor must hold n of them in a row.
        if (!nn_holds(shape, nn_mul(n, step))) return LAYER_RESULT_ERROR;
        int64_t v[MAX_NDIM];
        int64_t product = 1;
        int32_t last_negative = -1, negatives = 0;
        for (int32_t i = 0; i < n; ++i) {
            v[i] = read_int(shape, i, step);
            // Multiplied as unsigned so that large extents wrap instead of being undefined; the
            // count test below decides whether the shape is accepted.
            product = static_cast<int64_t>(static_cast<uint64_t>(product) * static_cast<uint64_t>(v[i]));
            if (v[i] < 0) {
                last_negative = i;
                ++negatives;
            }
        }
        // The negative entry is part of the product. For 24 elements and {2, -1, 4} the product is
        // -8, and -24 / -8 gives 3. A zero product must not be divided by.
        if (last_negative >= 0) v[last_negative] = product == 0 ? 0 : -static_cast<int64_t>(in->num_elems) / product;
        // One inferred extent at most, and the element count kept.
        int64_t count = 1;
        for (int32_t i = 0; i < n; ++i) count = v[i] < 0 ? -1 : nn_mul(count, v[i]);
        // Also catches a remainder lost in the division: 10 elements with {4, -1} infer 2, which
        // makes 8, and are refused.
        if (!nn_check(negatives <= 1 && count == in->num_elems && out->elem_size == in->elem_size,
                      "the shape keeps the input's element count"))
            return LAYER_RESULT_ERROR;
        int32_t dims[MAX_NDIM];
        for (int32_t i = 0; i < n; ++i) dims[i] = static_cast<int32_t>(v[i]);
        tensor_set_dimension(out, n, dims, nullptr);
    }
    const int rc = share_or_copy(layer, capacity);
    // A refused copy does not count as a frame.
    if (rc == LAYER_RESULT_OK) nn_count_frame(layer);
    return rc;
}

int squeeze_forward(Layer* layer) {
    if (!layer->output) return LAYER_RESULT_ERROR;
    // The shape was settled at init, so only the bytes are left to handle and the size can be
    // taken now.
    const int rc = share_or_copy(layer, tensor_size(layer->output));
    if (rc == LAYER_RESULT_OK) nn_count_frame(layer);
    return rc;
}

int unsqueeze_forward(Layer* layer) { return squeeze_forward(layer); }

int shape_forward(Layer* layer) {
    const Tensor* in = layer->input;
    Tensor* out = layer->output;
    if (!in || !out || out->data == nullptr) return LAYER_RESULT_ERROR;
    const bool wide = out->elem_size == 8;
    // Writes no more entries than the output has elements; an output with room for more keeps its
    // remaining elements unchanged.
    const int32_t n = in->ndim < out->num_elems ? in->ndim : out->num_elems;
    if (n < 0 || !nn_holds(out, nn_mul(n, wide ? 8 : 4))) return LAYER_RESULT_ERROR;
    uint8_t* p = static_cast<uint8_t*>(out->data);
    for (int32_t i = 0; i < n && i < MAX_NDIM; ++i) {
        if (wide) {
            // Widened first, since the extent is a 32-bit value and 8 bytes are copied.
            const int64_t v = in->dims[i];
            memcpy(p + 8 * i, &v, 8);
        } else {
            memcpy(p + 4 * i, &in->dims[i], 4);
        }
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

int constantfill_forward(Layer* layer) {
    Tensor* out = layer->output;
    // The values are written as 4-byte floats in one dense run, so another element size or a
    // buffer too short for all of them is refused.
    if (!out || out->elem_size != 4 || !nn_holds(out, nn_mul(out->num_elems, 4))) return LAYER_RESULT_ERROR;
    const float value = reinterpret_cast<const ConstantFillLayer*>(layer)->value;
    float* p = static_cast<float*>(out->data);
    for (int32_t i = 0; i < out->num_elems; ++i) p[i] = value;
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// Touches no tensor, so it succeeds even without inputs or outputs.
int no_op_forward(Layer* layer) {
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

}  // extern "C"
