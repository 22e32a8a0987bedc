/*
 * Implements two small layers that let tests steer the network scheduler: one doubles its input,
 * the other returns a preset list of results. The _new functions write a layer's record, the _load
 * functions turn a record back into a runnable layer with its init and forward functions, and
 * test_loaders() hands out the table that ties type ids to loaders. Both forward functions count
 * the frame before doing any work, so failed calls are counted too.
 */
#include "support/nn_test_layers.h"

#include <string.h>

#include "support/network_blob_writer.h"

namespace nnt {

namespace {

// Copies min(num_elems) floats from input to output times factor.
int pass_through(Layer* layer, float factor) {
    Tensor* in = layer->input;
    Tensor* out = layer->output;
    if (in == nullptr || out == nullptr || in->data == nullptr) return LAYER_RESULT_ERROR;
    // Must come before the null check below: a sharing output may have no buffer of its own until
    // this first run.
    if ((out->flags & TENSOR_FLAG_SHARE_INPUT) && out->data == nullptr) out->data = in->data;
    // Only the element size is checked, so any 4-byte type gets through and is treated as float.
    if (out->data == nullptr || in->elem_size != 4 || out->elem_size != 4) return LAYER_RESULT_ERROR;
    const int32_t n = in->num_elems < out->num_elems ? in->num_elems : out->num_elems;
    const float* src = static_cast<const float*>(in->data);
    float* dst = static_cast<float*>(out->data);
    for (int32_t i = 0; i < n; ++i) dst[i] = src[i] * factor;
    out->rows = in->rows;
    return LAYER_RESULT_OK;
}

int scale2_forward(Layer* layer) {
    layer_count_frame(layer);
    return pass_through(layer, 2.0f);
}

int scripted_init(Layer* layer) {
    // The cast relies on base being the first member of ScriptedLayer.
    ScriptedLayer* s = reinterpret_cast<ScriptedLayer*>(layer);
    s->pos = 0;
    layer_init(layer);
    return s->init_result;
}

int scripted_forward(Layer* layer) {
    ScriptedLayer* s = reinterpret_cast<ScriptedLayer*>(layer);
    layer_count_frame(layer);
    // pos stops at count, so once the script has run out every further call gives 0 until init
    // resets it.
    const int32_t r = (s->pos < s->count && s->pos < 8) ? s->results[s->pos++] : 0;
    if ((r == LAYER_RESULT_OK || r == LAYER_RESULT_MORE_OUTPUT) && layer->input && layer->output)
        pass_through(layer, 1.0f);
    return r;
}

Layer* scale2_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, sizeof(Scale2Layer), layer_init_with_same_output_type, scale2_forward);
}

Layer* scripted_load(uint8_t** cursor, LayerInfo* info) {
    Layer* l = layer_load_sized(cursor, info, sizeof(ScriptedLayer), scripted_init, scripted_forward);
    if (l == nullptr) return nullptr;
    ScriptedLayer* s = reinterpret_cast<ScriptedLayer*>(l);
    // count comes from the record, so it is checked before forward can use it as the bound for the
    // eight-entry results array.
    if (!nn_check(s->count >= 0 && s->count <= 8, "count <= 8")) return nullptr;
    return l;
}

const LayerLoaderEntry kTestLoaders[2] = {
    {TEST_LAYER_SCALE2, scale2_load},
    {TEST_LAYER_SCRIPTED, scripted_load},
};

}  // namespace

Layer* scale2_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, sizeof(Scale2Layer), flags, TEST_LAYER_SCALE2);
}

Layer* scripted_new(void* buffer, uint32_t* size, uint32_t flags, const std::vector<int32_t>& results,
                    int32_t init_result) {
    Layer* l = layer_new_record(buffer, size, sizeof(ScriptedLayer), flags, TEST_LAYER_SCRIPTED);
    // When no layer is returned there is nothing to fill in, so the script fields are left alone.
    if (l == nullptr) return nullptr;
    ScriptedLayer* s = reinterpret_cast<ScriptedLayer*>(l);
    // Longer scripts are cut: ten results keep the first eight, and the ninth call then returns 0.
    s->count = static_cast<int32_t>(results.size() < 8 ? results.size() : 8);
    for (int32_t i = 0; i < s->count; ++i) s->results[i] = results[static_cast<size_t>(i)];
    s->init_result = init_result;
    return l;
}

std::vector<uint8_t> scale2_record(uint32_t flags) {
    return layer_record([&](void* b, uint32_t* s) { return scale2_new(b, s, flags); });
}

std::vector<uint8_t> scripted_record(const std::vector<int32_t>& results, int32_t init_result) {
    return layer_record([&](void* b, uint32_t* s) { return scripted_new(b, s, 0, results, init_result); });
}

const LayerLoaderEntry* test_loaders(int32_t* count) {
    if (count) *count = 2;
    return kTestLoaders;
}

}  // namespace nnt
