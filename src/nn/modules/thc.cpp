// Threshold-network module over a THC_ file used in place.
#include "nn/modules/thc.h"

#include "nn/modules/model_file.h"

#include <string.h>

#include "nn/layer.h"
#include "nn/nn_assert.h"
#include "platform/android_log.h"

namespace {

const char kTag[] = "Kelvo";
// 64 + 112 + 8 = 184 bytes; this keeps length - THC_NETWORK_OFFSET positive when thc_init converts
// it to size_t.
constexpr int32_t kMinFileSize = THC_NETWORK_OFFSET + NETWORK_HEADER_SIZE + THC_FOOTER_SIZE;

// The tensor of the entry named exactly `name`, or nullptr.
Tensor* find_named(const TensorPtrList* list, const char* name) {
    const int32_t n = list ? list->count : 0;
    for (int32_t i = 0; i < n; ++i) {
        const TensorInfo* info = list->plist[i];
        // An entry stored with index -1 is null and is passed over; among equal names the first
        // wins.
        if (info && info->name && strcmp(info->name, name) == 0) return info->tensor;
    }
    return nullptr;
}

void put_written(int32_t* written, int32_t n) {
    if (written) *written = n;
}

}  // namespace

extern "C" {

// The record and the network live inside buffer and are written to, so it must be writable and
// outlive the handle.
int32_t thc_init(Thc** handle, const void* ignored1, const void* ignored2, void* buffer, int32_t length) {
    (void)ignored1;
    (void)ignored2;
    const int32_t checked = model_file_check(buffer, length, THC_START_CODE, kMinFileSize);
    if (checked != 0) return checked;
    uint8_t* base = static_cast<uint8_t*>(buffer);
    Thc* h = reinterpret_cast<Thc*>(base + THC_RECORD_OFFSET);
    if (h->size != THC_RECORD_SIZE) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Thc structure size mismatch, sizeof(Thc)=%d, but %d given\n",
                            THC_RECORD_SIZE, static_cast<int>(h->size));
        return THC_SIZE_MISMATCH;
    }
    // Pointers stored in the file are dropped. If "__info__" is not found, info stays null and
    // thc_get 10 reports 0 written.
    h->info = h->pcm = h->mean = nullptr;
    uint8_t* cur = base + THC_NETWORK_OFFSET;
    h->net = network_load(&cur, static_cast<size_t>(length - THC_NETWORK_OFFSET));
    if (h->net == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Error in network_load\n");
        return THC_LOAD_ERROR;
    }
    h->pcm = find_named(network_get_inputs(h->net), "pcm");
    h->info = find_named(network_get_inputs(h->net), "__info__");
    h->mean = find_named(network_get_outputs(h->net), "Mean");
    // network_load has moved cur to the end of the blob. In a 1000-byte file with a 928-byte
    // network cur is at 992, which leaves the 8 footer bytes.
    const int64_t remaining = base + length - cur;
    if (remaining != THC_FOOTER_SIZE) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Unexpected footer size in model file\n");
        return THC_SIZE_MISMATCH;
    }
    if (memcmp(cur, THC_FOOTER, THC_FOOTER_SIZE) != 0) {
        model_file_log_footer(cur, THC_FOOTER);
        return THC_LOAD_ERROR;
    }
    // Stored before network_init runs, so the caller has the handle even on a nonzero result. A
    // network with caller scratch needs it for thc_set 3, then 5 or 6.
    if (handle) *handle = h;
    return network_init(h->net);
}

int32_t thc_process(Thc* h, const void* ignored, const float* input) {
    (void)ignored;
    if (h == nullptr) return THC_ERROR;
    Tensor* in = tensor_info_p_get(network_get_inputs(h->net), 0);
    if (in == nullptr || input == nullptr || IS_BINARY_TENSOR(in)) return THC_BAD_VALUE;
    // The tensor borrows the caller's array for one pass; the old pointer goes back before the
    // output is tested, so a failing return restores it too.
    void* const kept = in->data;
    in->data = const_cast<float*>(input);
    const Tensor* out = network_forward(h->net);
    // The caller's values are not referred to after the call.
    in->data = kept;
    // These tests make sure the copy has 4 bytes to read; on failure h->result keeps its earlier
    // value.
    if (out == nullptr || IS_BINARY_TENSOR(out) || out->elem_size != 4 || out->data == nullptr ||
        out->num_elems < 1)
        return THC_NO_OUTPUT;
    memcpy(&h->result, out->data, 4);
    return THC_OK;
}

int32_t thc_set(Thc* h, int32_t id, const void* value, int32_t length) {
    if (h == nullptr) return THC_ERROR;
    switch (id) {
        case 3: {
            if (length != 16 || value == nullptr) return THC_BAD_VALUE;
            int32_t size;
            uint8_t* pointer;
            memcpy(&size, value, 4);
            memcpy(&pointer, static_cast<const uint8_t*>(value) + 8, sizeof(pointer));
            // An accepted size becomes the new scratch_size: after 4096 is set, 2048 is refused
            // even if the file asked for 1024.
            if (pointer == nullptr || size < h->net->scratch_size) return THC_ERROR;
            return network_set_scratch_buffer(h->net, pointer, size) == 0 ? THC_OK : THC_ERROR;
        }
        case 5:
        case 6:
            if (length != 0) return THC_BAD_VALUE;
            // Plans the buffers again; needed after id 3, which clears net->planned and so blocks
            // the forward pass.
            return network_init(h->net);
        default:
            return THC_ERROR;
    }
}

int32_t thc_get(Thc* h, int32_t id, void* out, int32_t length, int32_t* written) {
    if (h == nullptr || id < 1 || id > 10) return THC_ERROR;
    uint8_t* o = static_cast<uint8_t*>(out);
    auto needs = [&](int32_t len) { return length == len && o != nullptr; };
    switch (id) {
        case 1: {
            if (!needs(8)) return THC_BAD_VALUE;
            const int32_t version[2] = {0, THC_VERSION};
            memcpy(o, version, 8);
            put_written(written, 8);
            return THC_OK;
        }
        case 3: {
            if (!needs(16)) return THC_BAD_VALUE;
            // The size goes to byte 4 here, while thc_set 3 reads it at byte 0; bytes 0 to 3 are
            // left as they were.
            memcpy(o + 4, &h->net->scratch_size, 4);
            memcpy(o + 8, &h->net->scratch, sizeof(h->net->scratch));
            put_written(written, 16);
            return THC_OK;
        }
        case 7:
            if (!needs(8)) return THC_BAD_VALUE;
            memcpy(o + 4, &h->result, 4);
            put_written(written, 8);
            return THC_OK;
        case 10: {
            if (!needs(static_cast<int32_t>(sizeof(ThcInfoCopy)))) return THC_BAD_VALUE;
            ThcInfoCopy c;
            // The value is input here: the caller fills in pointer and capacity, and the tensor
            // data goes to that pointer, not into out.
            memcpy(&c, o, sizeof(c));
            if (c.pointer == nullptr) return THC_BAD_VALUE;
            const int64_t bytes = h->info && h->info->data && !IS_BINARY_TENSOR(h->info) ? tensor_size(h->info) : 0;
            if (bytes <= 0) {
                put_written(written, 0);
                return THC_OK;
            }
            if (c.capacity < bytes) return THC_SIZE_MISMATCH;
            memcpy(c.pointer, h->info->data, static_cast<size_t>(bytes));
            // Reports the 24 bytes of the value, not the number of tensor bytes copied.
            put_written(written, static_cast<int32_t>(sizeof(c)));
            return THC_OK;
        }
        default:
            return THC_ERROR;
    }
}

}  // extern "C"
