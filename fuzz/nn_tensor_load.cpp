// Loads an arbitrary tensor or binary tensor record: a refused record must
// leave the cursor alone, an accepted one must keep its data inside the
// record, and loading it again must give the same data pointer.
// Input: one byte of placement (its low bits pick the record's offset from a
// 128-byte boundary, in 8-byte steps), then the record.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "nn/tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t offset = (data[0] & 0xF) * 8;
    const size_t len = size - 1;
    std::vector<uint8_t> store(len + offset + 128);
    uint8_t* base = store.data() + (128 - reinterpret_cast<uintptr_t>(store.data()) % 128) % 128 + offset;
    if (len) memcpy(base, data + 1, len);

    uint8_t* cur = base;
    const bool binary = len >= 12 && (base[8] & TENSOR_FLAG_BINARY_TENSOR);
    if (binary) {
        BinaryTensor* t = binarytensor_load_bounded(&cur, len);
        if (t == nullptr) {
            if (cur != base) __builtin_trap();
            return 0;
        }
        if (t->data) {
            binarytensor_set_zero(t);
            uint8_t* again = base;
            if (binarytensor_load_bounded(&again, len) != t) __builtin_trap();
        }
        int32_t byte_dims[MAX_NDIM];
        binarytensor_calculate_byte_dims(t->dims, t->align, t->ndim, byte_dims);
        return 0;
    }
    Tensor* t = tensor_load_bounded(&cur, len);
    if (t == nullptr) {
        if (cur != base) __builtin_trap();
        return 0;
    }
    if (cur != base + t->size) __builtin_trap();
    if (t->data) {
        const uint8_t* p = static_cast<const uint8_t*>(t->data);
        if (p < base + sizeof(Tensor) || p + tensor_size(t) > base + t->size) __builtin_trap();
        void* first = t->data;
        uint8_t* again = base;
        if (tensor_load_bounded(&again, len) != t || t->data != first) __builtin_trap();
        // Copy the data onto itself through its own strides, then clear it.
        std::vector<uint8_t> copy(p, p + tensor_size(t));
        tensor_copy_data(t, copy.data(), t->strides);
        tensor_set_zero(t);
    }
    int32_t strides[8];
    expand_tensor_strides(t, 8, strides);
    return 0;
}
