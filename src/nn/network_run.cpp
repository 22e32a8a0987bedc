// Network initialisation, buffer planning in the scratch area, and the
// forward pass with its scheduler.
#include <string.h>

#include "nn/layers/recurrent.h"
#include "nn/network.h"
#include "platform/android_log.h"

namespace {

const char kTag[] = "Kelvo";

inline bool is_planned(const Tensor* t) {
    // A tensor that shares its input gets no buffer of its own, even with the planned flag set.
    return (t->flags & TENSOR_FLAG_PLANNED) && !(t->flags & TENSOR_FLAG_SHARE_INPUT);
}

inline int64_t buffer_bytes(const Tensor* t) {
    return IS_BINARY_TENSOR(t) ? binarytensor_size(reinterpret_cast<const BinaryTensor*>(t)) : tensor_size(t);
}

inline uintptr_t tensor_align(const Tensor* t) {
    return (!IS_BINARY_TENSOR(t) && (t->flags & TENSOR_FLAG_ALIGN_128)) ? 128 : 8;
}

// Places t at addr (already aligned); clears an ordinary tensor's buffer
// when it asked for that.
void place(Tensor* t, uint8_t* addr, int64_t bytes) {
    if (IS_BINARY_TENSOR(t)) {
        BinaryTensor* b = reinterpret_cast<BinaryTensor*>(t);
        b->data_bytes = static_cast<int32_t>(bytes);
        b->data = addr;
        return;
    }
    t->data = addr;
    if ((t->flags & TENSOR_FLAG_ZERO_ON_ASSIGN) && bytes > 0) memset(addr, 0, static_cast<size_t>(bytes));
}

// Planning starts from the state loading leaves: no planned or shared
// tensor has a buffer, so nothing points into an earlier scratch area.
// Returns true when some tensor needs a buffer from the scratch area.
bool clear_planned(Network* net) {
    bool needed = false;
    for (int32_t i = 0; i < net->tensors->count; ++i) {
        Tensor* t = net->tensors->entries[i].tensor;
        // The pointers must go because the assign functions skip a tensor that already has a
        // buffer; a second planning pass would otherwise keep addresses in the old scratch area.
        if (t->flags & (TENSOR_FLAG_PLANNED | TENSOR_FLAG_SHARE_INPUT)) {
            if (IS_BINARY_TENSOR(t))
                reinterpret_cast<BinaryTensor*>(t)->data = nullptr;
            else
                t->data = nullptr;
        }
        if (is_planned(t)) needed = true;
    }
    return needed;
}

// Gives the planned tensors separate stretches in list order. No stretch is reused, so contents
// can last from one forward pass to the next.
int plan_sequential(Network* net) {
    uint8_t* cur = net->scratch;
    const uint8_t* end = net->scratch ? net->scratch + net->scratch_size : nullptr;
    for (int32_t i = 0; i < net->tensors->count; ++i) {
        TensorInfo* info = &net->tensors->entries[i];
        Tensor* t = info->tensor;
        if (!is_planned(t)) continue;
        const int64_t room = cur ? end - cur : 0;
        const int rc = IS_BINARY_TENSOR(t)
                           ? binarytensor_set_buffer(reinterpret_cast<BinaryTensor*>(t), &cur, room)
                           : tensor_set_buffer(t, &cur, room);
        if (rc != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "error tensor_set_buffer, tensor:%s\n", info->name);
            return 1;
        }
    }
    net->scratch_used = cur ? static_cast<int32_t>(cur - net->scratch) : 0;
    return 0;
}

// Lets layers reuse one area by placing outputs at alternating ends: an even step uses the front,
// an odd one the back, so a layer can read from one end and write to the other. A tensor that does
// not fit is left without a buffer for check_ping_pong to find.
void plan_ping_pong(Network* net) {
    if (net->scratch == nullptr || net->layers->count < 1) return;
    const int64_t size = net->scratch_size;
    int c = 0;
    // The last layer has no next and is not placed here; if it lists a planned tensor that still
    // has no buffer and is no network input, check_ping_pong fails.
    for (Layer* layer = net->layers->entries[0].layer; layer && layer->next; layer = layer->next, ++c) {
        uint8_t* front = net->scratch;
        uint8_t* back = net->scratch + size;
        int64_t stacked = 0;
        bool on_back = (c & 1) != 0;
        Tensor* out = layer->output;
        if (out && (out->flags & TENSOR_FLAG_SHARE_INPUT)) {
            if (!IS_BINARY_TENSOR(out)) out->data = layer->input ? layer->input->data : nullptr;
            // A shared output stays on its input's side, so this step is not counted. If layer 1
            // shares, c drops from 1 to 0 and is 1 again for layer 2, whose output goes to the
            // back while the shared data stays at the front.
            --c;
            on_back = (c & 1) != 0;
        } else if (out && (out->flags & TENSOR_FLAG_PLANNED)) {
            if (on_back)
                stacked = network_assign_tensor_buffer_reverse_order(out, &back, stacked, size);
            else
                network_assign_tensor_buffer_in_order(out, &front, size);
        }
        // Extra outputs, then extra inputs, go on the same side as the main output. One that an
        // earlier layer placed keeps its address and takes no new room.
        for (int pass = 0; pass < 2; ++pass) {
            const TensorPtrList* list = pass == 0 ? layer->outputs : layer->inputs;
            const int32_t n = list ? list->count : 0;
            for (int32_t k = 1; k < n; ++k) {
                Tensor* t = tensor_info_p_get(list, k);
                if (t == nullptr || !(t->flags & TENSOR_FLAG_PLANNED)) continue;
                if (on_back)
                    stacked = network_assign_tensor_buffer_reverse_order(t, &back, stacked, size - stacked);
                else
                    network_assign_tensor_buffer_in_order(t, &front, back - front);
            }
        }
    }
}

bool is_network_input(const Network* net, const Tensor* t) {
    for (int32_t k = 0; net->inputs && k < net->inputs->count; ++k)
        if (tensor_info_p_get(net->inputs, k) == t) return true;
    return false;
}

// After ping-pong planning: every planned tensor a layer uses has a buffer
// (network inputs are pointed at their data by the owner), and no two
// buffers of one layer overlap unless they are one shared buffer.
inline uintptr_t data_address(const Tensor* t) {
    const void* p = IS_BINARY_TENSOR(t) ? reinterpret_cast<const BinaryTensor*>(t)->data : t->data;
    return reinterpret_cast<uintptr_t>(p);
}

int check_ping_pong(Network* net) {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(net->scratch);
    // With no scratch area hi is 0, so the range test below skips each address and no overlap is
    // looked for.
    const uintptr_t hi = net->scratch ? lo + static_cast<uintptr_t>(net->scratch_size) : 0;
    for (int32_t i = 0; i < net->layers->count; ++i) {
        const Layer* layer = net->layers->entries[i].layer;
        const TensorPtrList* lists[2] = {layer->inputs, layer->outputs};
        for (int a = 0; a < 2; ++a) {
            const int32_t na = lists[a] ? lists[a]->count : 0;
            for (int32_t ka = 0; ka < na; ++ka) {
                const TensorInfo* ia = lists[a]->plist[ka];
                if (ia == nullptr) continue;
                const Tensor* t = ia->tensor;
                const uintptr_t p = data_address(t);
                if (p == 0) {
                    if (is_planned(t) && !is_network_input(net, t)) {
                        __android_log_print(ANDROID_LOG_ERROR, kTag, "error tensor_set_buffer, tensor:%s\n", ia->name);
                        return 1;
                    }
                    continue;
                }
                if (p < lo || p >= hi) continue;
                const uintptr_t pe = p + static_cast<uintptr_t>(buffer_bytes(t));
                for (int b = 0; b < 2; ++b) {
                    const int32_t nb = lists[b] ? lists[b]->count : 0;
                    for (int32_t kb = 0; kb < nb; ++kb) {
                        const TensorInfo* ib = lists[b]->plist[kb];
                        if (ib == nullptr || ib->tensor == t) continue;
                        const uintptr_t q = data_address(ib->tensor);
                        // Equal starts count as one shared buffer, which is what plan_ping_pong
                        // sets up for a shared output.
                        if (q == 0 || q == p || q < lo || q >= hi) continue;
                        const uintptr_t qe = q + static_cast<uintptr_t>(buffer_bytes(ib->tensor));
                        // Ends are exclusive: 0 to 64 and 64 to 128 pass because 64 < 64 is false,
                        // while 0 to 72 and 64 to 128 overlap.
                        if (p < qe && q < pe) {
                            __android_log_print(ANDROID_LOG_ERROR, kTag, "error tensor_set_buffer, tensor:%s\n",
                                                ia->name);
                            return 1;
                        }
                    }
                }
            }
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// Returns the tensor's size even when it does not fit; the buffer then stays null and *cursor does
// not move. A tensor that already has a buffer gives 0.
int64_t network_assign_tensor_buffer_in_order(Tensor* t, uint8_t** cursor, int64_t remaining) {
    if (t == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
    const bool binary = IS_BINARY_TENSOR(t);
    if ((binary ? reinterpret_cast<BinaryTensor*>(t)->data : t->data) != nullptr) return 0;
    const int64_t bytes = buffer_bytes(t);
    if (binary) reinterpret_cast<BinaryTensor*>(t)->data_bytes = static_cast<int32_t>(bytes);
    const uintptr_t a = tensor_align(t);
    const uintptr_t v = reinterpret_cast<uintptr_t>(*cursor);
    // The outer remainder turns a full step into 0: at alignment 128, an address with remainder 40
    // needs a gap of 88, one with remainder 0 needs none.
    const int64_t gap = static_cast<int64_t>((a - v % a) % a);
    if (bytes >= 0 && gap + bytes <= remaining) {
        uint8_t* start = *cursor + gap;
        place(t, start, bytes);
        *cursor = start + bytes;
    }
    return bytes;
}

// Stacks downwards from *back, which is not moved; the caller carries the returned offset into the
// next call. A tensor that already has a buffer returns the offset unchanged.
int64_t network_assign_tensor_buffer_reverse_order(Tensor* t, uint8_t** back, int64_t offset, int64_t remaining) {
    if (t == nullptr || back == nullptr || *back == nullptr) return offset;
    const bool binary = IS_BINARY_TENSOR(t);
    if ((binary ? reinterpret_cast<BinaryTensor*>(t)->data : t->data) != nullptr) return offset;
    const int64_t bytes = buffer_bytes(t);
    if (binary) reinterpret_cast<BinaryTensor*>(t)->data_bytes = static_cast<int32_t>(bytes);
    if (bytes < 0 || offset < 0) return offset;
    // A tensor that does not fit gets no buffer, yet its bytes still count towards the offset.
    if (bytes > remaining) return offset + bytes;
    // The start rounds down to the alignment, so the tensor ends at or below
    // the tensors stacked before it; the gap counts towards the stacking.
    const uintptr_t top = reinterpret_cast<uintptr_t>(*back) - static_cast<uintptr_t>(offset + bytes);
    // With *back at 4096, offset 0, 100 bytes and alignment 8, top is 3996 and the gap 4: the
    // tensor starts at 3992 and the new offset is 104.
    const int64_t gap = static_cast<int64_t>(top % tensor_align(t));
    if (bytes + gap > remaining) return offset + bytes;
    place(t, *back - (offset + bytes + gap), bytes);
    return offset + bytes + gap;
}

int network_init(Network* net) {
    if (net == nullptr || net->tensors == nullptr || net->layers == nullptr) return 1;
    int failed = 0;
    for (int32_t i = 0; i < net->layers->count; ++i) {
        Layer* layer = net->layers->entries[i].layer;
        // A failing init does not end the loop; the remaining layers still get their call before
        // the result is judged.
        if (layer->init && !nn_check(layer->init(layer) == 0, "layer->init(layer) == 0")) failed = 1;
    }
    // Cleared before planning, so the error returns below leave the forward pass blocked.
    net->planned = 0;
    if (failed) {
        net->status = 1;
        return 1;
    }
    // A function set by the owner takes over completely: clear_planned and the built-in modes are
    // skipped, and its result is returned as it is.
    if (net->plan_fn) {
        const int r = net->plan_fn(net);
        net->planned = r == 0 ? 1u : 0u;
        return r;
    }
    if (net->plan_mode != NETWORK_PLAN_SEQUENTIAL && net->plan_mode != NETWORK_PLAN_PING_PONG) {
        nn_assert_failed("0");
        net->status = 1;
        return 1;
    }
    const bool needed = clear_planned(net);
    // Without the flag this call just sets it and leaves planned at 0 if a tensor still needs a
    // buffer. The owner can then supply scratch memory, and the next call does the planning.
    if (!(net->flags & NETWORK_FLAG_PLAN_BUFFERS)) {
        net->flags |= NETWORK_FLAG_PLAN_BUFFERS;
        net->planned = needed ? 0u : 1u;
        net->status = 0;
        return 0;
    }
    int rc;
    if (net->plan_mode == NETWORK_PLAN_SEQUENTIAL) {
        rc = plan_sequential(net);
    } else {
        // Ping-pong buffers are reused by later layers: a recurrent state
        // must be stored in the blob to survive until the next frame.
        rc = 0;
        for (int32_t i = 0; i < net->layers->count && rc == 0; ++i)
            rc = recurrent_check_stored_state(net->layers->entries[i].layer);
        if (rc == 0) {
            plan_ping_pong(net);
            rc = check_ping_pong(net);
        }
    }
    if (rc != 0) {
        net->status = 1;
        return 1;
    }
    net->planned = 1;
    net->status = 0;
    return 0;
}

Tensor* network_forward(Network* net) { return network_forward_from(net, 0); }

Tensor* network_forward_from(Network* net, int32_t from) {
    if (net == nullptr) return nullptr;
    const int32_t n = net->layers ? net->layers->count : 0;
    if (n < 1) {
        net->status = 1;
        return nullptr;
    }
    nn_check(from < n, "from<net->layers->count");
    // Refuses to run on buffers that are not placed, for instance after network_set_scratch_buffer
    // without a new network_init.
    if (!nn_check(net->planned != 0, "net->planned")) {
        net->status = 1;
        return nullptr;
    }
    // stack[0] is the next layer of the main chain; every deeper entry
    // belongs to a layer that returned 3 and is called again afterwards.
    int32_t stack[NETWORK_STACK_SIZE] = {0};
    int top = 0;
    int r = 0;
    while (stack[0] < n) {
        const int32_t pos = stack[top];
        Layer* layer = net->layers->entries[pos].layer;
        if (!nn_check(layer->forward != nullptr, "layer->forward")) {
            net->status = 1;
            return nullptr;
        }
        r = layer->forward(layer);
        if (r == LAYER_RESULT_OK) {
            stack[top] += 1;
        } else if (r == LAYER_RESULT_MORE_OUTPUT) {
            if (!nn_check(top + 1 < NETWORK_STACK_SIZE, "top + 1 < NETWORK_STACK_SIZE")) {
                net->status = 1;
                return nullptr;
            }
            // Runs the layers behind this one on the output just made, then comes back for more.
            // With n = 4 and layer 1 returning this, layers 2 and 3 run, stack[1] reaches 4 and is
            // dropped, and layer 1 is called again. Once it returns OK, layers 2 and 3 run again
            // in the main chain.
            stack[top + 1] = stack[top] + 1;
            ++top;
        } else if (r == LAYER_RESULT_NEED_MORE) {
            // A layer waiting for input ends this branch: control returns to the layer that still
            // has output, or leaves the loop if the main chain itself is waiting.
            if (--top < 0) break;
        } else {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "Unexpected result:%d from layer[%d]", r,
                                static_cast<int>(pos));
            return nullptr;
        }
        // Drops a finished branch; this also covers the last layer reporting more output, whose
        // branch would start at n.
        if (stack[top] == n) {
            if (--top < 0) break;
        }
    }
    net->status = r;
    // The main chain is still waiting for input, so no tensor is handed out; thc_process answers
    // this with THC_NO_OUTPUT.
    if (r == LAYER_RESULT_NEED_MORE) return nullptr;
    return net->layers->entries[n - 1].layer->output;
}

}  // extern "C"
