/*
 * Builds layer records in caller memory and turns stored records into live layers in place.
 * Creation fills the type, size, param and flags; loading later writes links, functions and tensor
 * pointers into the same bytes, so that memory must stay writable and outlive the layer.
 * layer_load notes where the record ends and runs a type's loader, which can use layer_load_sized
 * to test the size before layer_load_base fills the header and moves the cursor. The init
 * functions then reset the counters that forward steps rely on.
 */
#include "nn/layer.h"

#include <string.h>

namespace {
const char kSizeCheck[] = "buffer && *size>=sizeof(Layer) && IS_ALIGNED(*size, 8)";

// The size field follows the 4-byte type. Copying it out allows a read before the bytes are
// treated as a Layer.
inline uint32_t record_size_at(const uint8_t* p) {
    uint32_t size;
    memcpy(&size, p + 4, 4);
    return size;
}
}  // namespace

extern "C" {

// The buffer's whole size becomes the record size. Fields other than the four written here keep
// whatever the buffer held.
Layer* layer_new(void* buffer, uint32_t* size, uint32_t flags, uint32_t type, uint32_t param) {
    if (!nn_check(size != nullptr, "size")) return nullptr;
    if (!nn_check(buffer != nullptr && *size >= LAYER_HEADER_SIZE && IS_ALIGNED(*size, 8), kSizeCheck))
        return nullptr;
    Layer* layer = static_cast<Layer*>(buffer);
    layer->type = type;
    layer->size = *size;
    layer->param = param;
    layer->flags = flags;
    return layer;
}

// A call with a null buffer serves as a size query: for a header-only record it stores 96 in *size
// and returns nullptr, and a second call with the buffer builds the record.
Layer* layer_new_record(void* buffer, uint32_t* size, uint32_t record_size, uint32_t flags, uint32_t type) {
    if (!nn_check(size != nullptr, "size")) return nullptr;
    const bool valid = record_size >= LAYER_HEADER_SIZE && IS_ALIGNED(record_size, 8);
    nn_check(valid, kSizeCheck);
    // The capacity must be saved before the next line replaces it with the needed size.
    const uint32_t room = *size;
    *size = record_size;
    if (!valid || buffer == nullptr || room < record_size) return nullptr;
    // Clearing leaves the pointers null and the type's own fields 0, so callers set only their
    // parameters.
    memset(buffer, 0, record_size);
    Layer* layer = static_cast<Layer*>(buffer);
    layer->type = type;
    layer->size = record_size;
    layer->flags = flags;
    layer->param = 0;
    return layer;
}

Layer* layer_load_base(uint8_t** cursor, void* ignored, LayerInfo* info, LayerInitFn init, LayerForwardFn forward,
                       void* reserved) {
    (void)ignored;
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    Layer* layer = reinterpret_cast<Layer*>(*cursor);
    layer->prev = nullptr;
    layer->next = nullptr;
    layer->init = init;
    layer->forward = forward;
    layer->reserved = reserved;
    layer->inputs = info ? info->inputs : nullptr;
    layer->outputs = info ? info->outputs : nullptr;
    // Entry 0 is looked up through the lists stored just above, so those assignments must come
    // first.
    layer->input = tensor_info_p_get(layer->inputs, 0);
    layer->output = tensor_info_p_get(layer->outputs, 0);
    *cursor += layer->size;
    return layer;
}

Layer* layer_load_sized(uint8_t** cursor, LayerInfo* info, uint32_t record_size, LayerInitFn init,
                        LayerForwardFn forward) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    // The test comes before any write, so a record that is too short stays unchanged.
    if (!nn_check(record_size_at(*cursor) >= record_size, "layer->size >= sizeof(*layer)")) return nullptr;
    return layer_load_base(cursor, nullptr, info, init, forward, nullptr);
}

Layer* layer_load(uint8_t** cursor, LayerInfo* info, LayerLoader loader) {
    if (cursor == nullptr || *cursor == nullptr || loader == nullptr) return nullptr;
    // The end must be computed before the loader moves the cursor. A mismatch afterwards does not
    // change the returned layer.
    uint8_t* const buffer_end = *cursor + record_size_at(*cursor);
    Layer* layer = loader(cursor, info);
    nn_check(*cursor == buffer_end, "buffer == buffer_end");
    return layer;
}

int layer_init(Layer* layer) {
    if (layer == nullptr) return 0;
    // Zero rows make an appending layer start again at row 0, and zero frames make the next
    // incremental step process the whole input.
    if (layer->output) layer->output->rows = 0;
    layer->frames = 0;
    return 0;
}

int layer_init_with_same_output_type(Layer* layer) {
    if (layer == nullptr) return 0;
    Tensor* out = layer->output;
    const Tensor* in = layer->input;
    // Only outputs flagged as planned are reshaped. Strides count bytes, so the input's strides
    // fit only when both element sizes agree.
    if (out && in && (out->flags & TENSOR_FLAG_PLANNED))
        tensor_set_dimension(out, in->ndim, in->dims, out->elem_size == in->elem_size ? in->strides : nullptr);
    return layer_init(layer);
}

}  // extern "C"
