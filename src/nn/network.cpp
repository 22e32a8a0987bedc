/*
 * Turns a network blob into a linked structure without copying it. network_load supplies the
 * built-in loader table, and network_load_by_loaders walks the blob in its stored order: header,
 * tensors, network inputs and outputs, layers, scratch area, extra bytes. Tensors come first
 * because the later lists name them by index. The steps share one walk object that holds the
 * position and the end, and a step that fails ends the load with a null result. Accessors expose
 * the loaded parts; replacing the scratch buffer makes a new network_init necessary before a
 * forward pass.
 */
#include "nn/network.h"

#include <string.h>

#include "platform/android_log.h"

namespace {

const char kTag[] = "Kelvo";

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
inline size_t pad8(size_t v) { return (v + 7) & ~static_cast<size_t>(7); }

// A bounded walk over the blob: every step checks that what it takes lies
// before `end`. Positions stay 8-aligned because every step is a multiple of 8.
struct Walk {
    uint8_t* cur;
    uint8_t* end;

    // cur must not pass end, or the cast would turn a negative difference into a huge size.
    size_t left() const { return static_cast<size_t>(end - cur); }

    bool take_name(const char** name) {
        const void* nul = memchr(cur, 0, left());
        if (!nn_check(nul != nullptr, "name is NUL-terminated")) return false;
        // The + 1 counts the terminator: "pcm" takes 4 bytes and is padded to 8. The padding can
        // run past the end even when the terminator does not, hence the second check.
        const size_t n = pad8(static_cast<size_t>(static_cast<const uint8_t*>(nul) - cur) + 1);
        if (!nn_check(n <= left(), "name <= buffer_end")) return false;
        *name = reinterpret_cast<const char*>(cur);
        cur += n;
        return true;
    }

    // A list record: i32 count, padding, count items of item_size bytes.
    template <class T>
    T* take_list(size_t item_size) {
        // The count may be read only once the 8-byte head is known to fit.
        if (!nn_check(left() >= 8, "list <= buffer_end")) return nullptr;
        T* list = reinterpret_cast<T*>(cur);
        if (!nn_check(list->count >= 0, "list->count >= 0")) return nullptr;
        // Three 4-byte items give 8 + 12 = 20, padded to 24. The sign test above keeps a negative
        // count from becoming a huge size_t.
        const size_t n = pad8(8 + static_cast<size_t>(list->count) * item_size);
        if (!nn_check(n <= left(), "list <= buffer_end")) return nullptr;
        cur += n;
        return list;
    }
};

// Takes an Int32List of tensor indices and the TensorPtrList behind it, and
// points every entry at its TensorInfo (an index of -1 gives an empty entry).
bool take_tensor_refs(Walk& w, TensorInfoList* tensors, Int32List** indices_out, TensorPtrList** ptrs_out) {
    Int32List* indices = w.take_list<Int32List>(4);
    if (indices == nullptr) return false;
    TensorPtrList* p = w.take_list<TensorPtrList>(8);
    if (p == nullptr) return false;
    // One k indexes both lists below, so their lengths must agree.
    if (!nn_check(p->count == indices->count, "p->count == indices->count")) return false;
    for (int32_t k = 0; k < p->count; ++k) {
        const int32_t i = indices->items[k];
        if (!nn_check(i >= -1 && i < tensors->count, "index >= -1 && index < net->tensors->count")) return false;
        // Overwrites what the blob stored in the slot, so a stored pointer is not followed.
        p->plist[k] = i < 0 ? nullptr : &tensors->entries[i];
    }
    *indices_out = indices;
    *ptrs_out = p;
    return true;
}

bool load_tensors(Walk& w, TensorInfoList** out) {
    // The entries lie together first; behind them come a name and a tensor record for each entry
    // in turn.
    TensorInfoList* list = w.take_list<TensorInfoList>(sizeof(TensorInfo));
    if (list == nullptr) return false;
    for (int32_t i = 0; i < list->count; ++i) {
        TensorInfo* info = &list->entries[i];
        if (!w.take_name(&info->name)) return false;
        if (!nn_check(w.left() >= TENSOR_HEADER_SIZE, "tensor <= buffer_end")) return false;
        uint8_t* rec = w.cur;
        Tensor* t;
        // The kind is read from the record's header, which is why the header must fit before this
        // test.
        if (IS_BINARY_TENSOR(reinterpret_cast<Tensor*>(rec)))
            t = reinterpret_cast<Tensor*>(binarytensor_load_bounded(&w.cur, w.left()));
        else
            t = tensor_load_bounded(&w.cur, w.left());
        if (t == nullptr) return false;
        info->tensor = t;
        if (!nn_check(IS_ALIGNED(w.cur, 8), "IS_ALIGNED(buffer, 8)")) return false;
    }
    *out = list;
    return true;
}

bool load_layers(Walk& w, Network* net, const LayerLoaderEntry* loaders, int32_t count) {
    LayerInfoList* list = w.take_list<LayerInfoList>(sizeof(LayerInfo));
    if (list == nullptr) return false;
    Layer* prev = nullptr;
    for (int32_t i = 0; i < list->count; ++i) {
        LayerInfo* info = &list->entries[i];
        // Stays null until the layer has passed its checks.
        info->layer = nullptr;
        if (!w.take_name(&info->name)) return false;
        if (!take_tensor_refs(w, net->tensors, &info->input_indices, &info->inputs)) return false;
        if (!take_tensor_refs(w, net->tensors, &info->output_indices, &info->outputs)) return false;
        if (!nn_check(w.left() >= LAYER_HEADER_SIZE, "layer <= buffer_end")) return false;
        uint8_t* rec = w.cur;
        Layer* layer = reinterpret_cast<Layer*>(rec);
        // The size comes from the blob, so it is bounded before buffer_end is formed; a multiple
        // of 8 keeps the next record aligned.
        if (!nn_check(layer->size >= LAYER_HEADER_SIZE && IS_ALIGNED(layer->size, 8) && layer->size <= w.left(),
                      "layer->size>=sizeof(Layer) && IS_ALIGNED(layer->size, 8) && layer->size <= buffer_end"))
            return false;
        uint8_t* const buffer_end = rec + layer->size;
        const uint32_t type = layer->type;
        // Pointers stored in the blob are never used: loaders fill them in.
        memset(rec + offsetof(Layer, prev), 0, LAYER_HEADER_SIZE - offsetof(Layer, prev));
        bool matched = false;
        // The search does not stop at the first match: if an id occurs twice, both loaders run on
        // the same record, starting at rec.
        for (int32_t k = 0; k < count; ++k) {
            if (loaders[k].id != type || loaders[k].loader == nullptr) continue;
            uint8_t* c = rec;
            Layer* got = loaders[k].loader(&c, info);
            // A loader must consume exactly layer->size bytes and return the record itself,
            // because the walk continues at buffer_end and the list stores layer.
            if (!nn_check(c == buffer_end, "buffer == buffer_end")) return false;
            if (got != layer) return false;
            matched = true;
        }
        if (!matched) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed to load layer type:%d(%s)\n",
                                static_cast<int>(type), layer_name(type));
            return false;
        }
        w.cur = buffer_end;
        layer->index = i;
        // Links the layers in list order; plan_ping_pong follows next and takes null as the end.
        layer->prev = prev;
        layer->next = nullptr;
        if (prev) prev->next = layer;
        prev = layer;
        info->layer = layer;
    }
    net->layers = list;
    return true;
}

}  // namespace

extern "C" {

Network* network_load(uint8_t** cursor, size_t len) {
    const LayerLoaderEntry* table = nullptr;
    const int32_t n = layer_get_all_loaders(&table);
    return network_load_by_loaders(cursor, len, table, n);
}

Network* network_load_by_loaders(uint8_t** cursor, size_t len, const LayerLoaderEntry* loaders, int32_t count) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    uint8_t* base = *cursor;
    if (!nn_check(IS_ALIGNED(base, 8), "IS_ALIGNED(buffer, 8)")) return nullptr;
    if (len < NETWORK_HEADER_SIZE) return nullptr;
    Network* net = reinterpret_cast<Network*>(base);
    nn_check(net->startcode == NETWORK_START_CODE, "net->startcode == NETWORK_START_CODE");
    nn_check(net->version == NETWORK_VERSION, "net->version == NETWORK_VERSION");
    if (net->size < NETWORK_HEADER_SIZE || static_cast<size_t>(net->size) > len) return nullptr;
    if (loaders == nullptr) count = 0;

    net->planned = 0;
    net->plan_fn = nullptr;
    // The walk ends at the blob's own size, not at len, so bytes behind the blob, such as the THC_
    // footer, are out of reach.
    Walk w{base + NETWORK_HEADER_SIZE, base + net->size};
    if (!load_tensors(w, &net->tensors)) return nullptr;
    if (!take_tensor_refs(w, net->tensors, &net->input_indices, &net->inputs)) return nullptr;
    if (!take_tensor_refs(w, net->tensors, &net->output_indices, &net->outputs)) return nullptr;
    if (!load_layers(w, net, loaders, count)) return nullptr;

    if (net->flags & NETWORK_FLAG_CALLER_SCRATCH) {
        // scratch_size stays as the minimum that network_set_scratch_buffer will accept.
        net->scratch = nullptr;
    } else {
        if (!nn_check(net->scratch_size >= 0 && static_cast<size_t>(net->scratch_size) <= w.left(),
                      "net->scratch_size <= buffer_end - buffer"))
            return nullptr;
        // Without the flag the scratch area is part of the blob, and the extra bytes start right
        // after it.
        net->scratch = w.cur;
        w.cur += net->scratch_size;
    }
    if (!nn_check(net->extra_size >= 0 && static_cast<size_t>(net->extra_size) <= w.left(),
                  "net->extra_size <= buffer_end - buffer"))
        return nullptr;
    net->extra = net->extra_size > 0 ? w.cur : nullptr;
    w.cur += net->extra_size;
    nn_check(w.cur == w.end, "buffer == buffer_end");
    *cursor = w.end;
    return net;
}

TensorInfoList* network_load_tensor_info_list(uint8_t** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    TensorInfoList* list = reinterpret_cast<TensorInfoList*>(*cursor);
    // A negative count is taken as 0 here and the loop then runs zero times, leaving the cursor
    // just behind the list head.
    uint8_t* p = *cursor + pad8(8 + static_cast<size_t>(list->count < 0 ? 0 : list->count) * sizeof(TensorInfo));
    for (int32_t i = 0; i < list->count; ++i) {
        list->entries[i].name = reinterpret_cast<const char*>(p);
        p += pad8(strlen(list->entries[i].name) + 1);
        // The record's first 4 bytes serve as the limit for its loader.
        uint32_t size;
        memcpy(&size, p, 4);
        Tensor* t = IS_BINARY_TENSOR(reinterpret_cast<Tensor*>(p))
                        ? reinterpret_cast<Tensor*>(binarytensor_load_bounded(&p, size))
                        : tensor_load_bounded(&p, size);
        if (t == nullptr) return nullptr;
        list->entries[i].tensor = t;
    }
    *cursor = p;
    return list;
}

TensorInfo* network_get_tensor_info(Network* net, int32_t i) {
    if (net == nullptr || net->tensors == nullptr || i < 0 || i >= net->tensors->count) return nullptr;
    return &net->tensors->entries[i];
}

TensorPtrList* network_get_inputs(Network* net) { return net ? net->inputs : nullptr; }

TensorPtrList* network_get_outputs(Network* net) { return net ? net->outputs : nullptr; }

int network_get_scratch_buffer(Network* net, uint8_t** buf, int32_t* len) {
    if (net == nullptr) return 1;
    if (buf) *buf = net->scratch;
    if (len) *len = net->scratch_size;
    return 0;
}

int network_set_scratch_buffer(Network* net, uint8_t* buf, int32_t len) {
    // A larger buffer is accepted; its length replaces scratch_size and so becomes the minimum for
    // the next call.
    if (net == nullptr || buf == nullptr || len < net->scratch_size || len < 0) return 1;
    net->scratch = buf;
    net->scratch_size = len;
    // Buffers placed in the old area are stale until the next planning pass.
    net->planned = 0;
    return 0;
}

int network_set_scratch_buffer_init(Network* net, NetworkPlanFn fn) {
    // A function set here replaces the built-in planning in network_init; null brings that back.
    if (net) net->plan_fn = fn;
    return 0;
}

int network_reformat_tensors(Network* net) {
    (void)net;
    return 0;
}

}  // extern "C"
