// Layer types for driving the network loader and scheduler in tests, with a
// loader table of their own (ids outside the built-in registry).
#pragma once

#include <stdint.h>

#include <vector>

#include "nn/layer.h"

namespace nnt {

enum : uint32_t { TEST_LAYER_SCALE2 = 1000, TEST_LAYER_SCRIPTED = 1001 };

// "Scale by 2": output[i] = 2 * input[i] over the float elements both hold;
// output rows = input rows; `frames` counts the calls. An output that shares
// its input's buffer is pointed at it when the layer runs.
struct Scale2Layer {
    Layer base;
};

// "Scripted results": returns results[0..count-1] in turn, then 0; copies its
// input to its output when it returns 0 or 3; `frames` counts the calls; its
// X_init returns init_result and restarts the script.
struct ScriptedLayer {
    Layer base;
    int32_t count;
    int32_t pos;
    int32_t results[8];
    int32_t init_result;
    int32_t pad;
};

Layer* scale2_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* scripted_new(void* buffer, uint32_t* size, uint32_t flags, const std::vector<int32_t>& results,
                    int32_t init_result = 0);

// The record of a layer, ready for NetworkBlobWriter::addLayer.
std::vector<uint8_t> scale2_record(uint32_t flags = 0);
std::vector<uint8_t> scripted_record(const std::vector<int32_t>& results, int32_t init_result = 0);

// The loader table of the test layers.
const LayerLoaderEntry* test_loaders(int32_t* count);

}  // namespace nnt
