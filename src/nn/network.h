// A network: one contiguous blob used in place. Loading turns its stored
// indices into pointers and calls one loader per layer; initialisation runs
// the layers' X_init and places the planned tensors in the scratch area; the
// forward pass runs the layers under a small scheduler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/layer.h"
#include "nn/tensor.h"

#define NETWORK_START_CODE 0x6E657430u
#define NETWORK_VERSION 0u
#define NETWORK_HEADER_SIZE 112

// Header flags.
#define NETWORK_FLAG_PLAN_BUFFERS 0x1u
#define NETWORK_FLAG_CALLER_SCRATCH 0x2u

// plan_mode values.
#define NETWORK_PLAN_SEQUENTIAL 0
#define NETWORK_PLAN_PING_PONG 1

#define NETWORK_STACK_SIZE 10

struct Network;
typedef int (*NetworkPlanFn)(Network* net);

struct Network {
    uint32_t startcode;
    int32_t size;  // the whole blob
    uint32_t version;
    uint32_t flags;
    int32_t extra_size;
    int32_t plan_mode;
    int32_t scratch_size;
    int32_t scratch_used;
    int32_t status;
    // Reserved in the stored blob. Loading clears it; a successful planning
    // pass sets it to 1, and the forward pass runs only then.
    uint32_t planned;
    TensorInfoList* tensors;
    Int32List* input_indices;
    TensorPtrList* inputs;
    Int32List* output_indices;
    TensorPtrList* outputs;
    LayerInfoList* layers;
    uint8_t* scratch;
    uint8_t* extra;
    NetworkPlanFn plan_fn;
};

static_assert(sizeof(Network) == 112, "Network header");
static_assert(offsetof(Network, tensors) == 40 && offsetof(Network, layers) == 80, "Network header");
static_assert(offsetof(Network, scratch) == 88 && offsetof(Network, plan_fn) == 104, "Network header");

#ifdef __cplusplus
extern "C" {
#endif

// Loads the blob at *cursor (len bytes available) with the built-in loaders.
Network* network_load(uint8_t** cursor, size_t len);
// The same with a caller's loader table of count entries. Returns the network
// and moves *cursor to the end of the blob; a malformed blob gives no network
// and leaves *cursor unchanged.
Network* network_load_by_loaders(uint8_t** cursor, size_t len, const LayerLoaderEntry* loaders, int32_t count);
// Step over a tensor list known to be well-formed (names and records);
// network_load walks the same layout with every extent checked.
TensorInfoList* network_load_tensor_info_list(uint8_t** cursor);
TensorInfo* network_get_tensor_info(Network* net, int32_t i);
TensorPtrList* network_get_inputs(Network* net);
TensorPtrList* network_get_outputs(Network* net);

int network_init(Network* net);
Tensor* network_forward(Network* net);
Tensor* network_forward_from(Network* net, int32_t from);
int network_get_scratch_buffer(Network* net, uint8_t** buf, int32_t* len);
int network_set_scratch_buffer(Network* net, uint8_t* buf, int32_t len);
int network_set_scratch_buffer_init(Network* net, NetworkPlanFn fn);
int64_t network_assign_tensor_buffer_in_order(Tensor* t, uint8_t** cursor, int64_t remaining);
int64_t network_assign_tensor_buffer_reverse_order(Tensor* t, uint8_t** back, int64_t offset, int64_t remaining);
int network_reformat_tensors(Network* net);

#ifdef __cplusplus
}
#endif
