// Tensor records of the network engine. A record is at the same time an
// in-memory structure and a piece of the network blob: it is written by
// tensor_new / binarytensor_new (or an offline tool) and used in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/nn_assert.h"

#define MAX_NDIM 5

// TensorFlag bits.
#define TENSOR_FLAG_MOVE_ON_REALIGN 0x1u
#define TENSOR_FLAG_ALIGN_128 0x2u
#define TENSOR_FLAG_PLANNED 0x4u
#define TENSOR_FLAG_BINARY_TENSOR 0x60u
#define TENSOR_FLAG_SHARE_INPUT 0x100u
#define TENSOR_FLAG_ZERO_ON_ASSIGN 0x200000u

#define IS_BINARY_TENSOR(t) ((((const Tensor*)(t))->flags & TENSOR_FLAG_BINARY_TENSOR) != 0)

// DataType codes (ONNX TensorProto numbering) plus the packed binary types.
enum DataType {
    DATATYPE_1BIT = -1,
    DATATYPE_2BIT = -2,
    DATATYPE_FLOAT32 = 1,
    DATATYPE_ACCU_TYPE = 1,
    DATATYPE_UINT8 = 2,
    DATATYPE_INT8 = 3,
    DATATYPE_UINT16 = 4,
    DATATYPE_INT16 = 5,
    DATATYPE_INT32 = 6,
    DATATYPE_INT64 = 7,
    DATATYPE_FLOAT16 = 10,
    DATATYPE_DOUBLE = 11,
    DATATYPE_UINT32 = 12,
    DATATYPE_UINT64 = 13
};

#define TENSOR_HEADER_SIZE 112
#define BINARYTENSOR_HEADER_SIZE 176

struct Tensor {
    uint32_t size;      // whole record: header + padding + data, multiple of 8
    uint32_t reserved;  // written as 0
    uint32_t flags;
    int32_t ndim;
    int32_t num_elems;
    int32_t elem_size;
    int32_t padding_size;
    int32_t step_size_q;
    int32_t scale;
    int32_t data_type;
    int32_t zero;
    int32_t multiplier;
    int32_t min_value;
    int32_t max_value;
    int32_t realign_offset;
    int32_t rows;
    int32_t dims[MAX_NDIM];
    int32_t strides[MAX_NDIM];  // bytes
    void* data;
};

struct BinaryTensor {
    uint32_t size;
    uint32_t reserved;
    uint32_t flags;
    int32_t ndim;
    int32_t num_elems;
    int32_t elem_size;
    int32_t padding_size;
    int32_t step_size_q;
    int32_t scale;
    int32_t data_type;
    int32_t zero;
    int32_t multiplier;
    int32_t min_value;
    int32_t max_value;
    int32_t realign_offset;
    int32_t rows;
    int32_t dims[MAX_NDIM];
    int32_t strides[MAX_NDIM];  // bits
    int32_t align[MAX_NDIM];    // bits
    float thresholds[3];
    float levels[4];
    float level_scale;
    uint32_t reserved2;
    int32_t data_bytes;
    void* data;
};

struct Int32List {
    int32_t count;
    int32_t pad;
    int32_t items[];
};

struct TensorInfo {
    const char* name;
    Tensor* tensor;
};

struct TensorInfoList {
    int32_t count;
    int32_t pad;
    TensorInfo entries[];
};

struct TensorPtrList {
    int32_t count;
    int32_t pad;
    TensorInfo* plist[];
};

static_assert(sizeof(Tensor) == 112, "Tensor header");
static_assert(offsetof(Tensor, flags) == 8, "Tensor flags");
static_assert(offsetof(Tensor, realign_offset) == 56, "Tensor realign_offset");
static_assert(offsetof(Tensor, rows) == 60, "Tensor rows");
static_assert(offsetof(Tensor, dims) == 64, "Tensor dims");
static_assert(offsetof(Tensor, strides) == 84, "Tensor strides");
static_assert(offsetof(Tensor, data) == 104, "Tensor data");
static_assert(sizeof(BinaryTensor) == 176, "BinaryTensor header");
static_assert(offsetof(BinaryTensor, align) == 104, "BinaryTensor align");
static_assert(offsetof(BinaryTensor, thresholds) == 124, "BinaryTensor thresholds");
static_assert(offsetof(BinaryTensor, levels) == 136, "BinaryTensor levels");
static_assert(offsetof(BinaryTensor, level_scale) == 152, "BinaryTensor level_scale");
static_assert(offsetof(BinaryTensor, data_bytes) == 160, "BinaryTensor data_bytes");
static_assert(offsetof(BinaryTensor, data) == 168, "BinaryTensor data");
static_assert(sizeof(Int32List) == 8 && sizeof(TensorInfo) == 16, "list records");
static_assert(sizeof(TensorInfoList) == 8 && sizeof(TensorPtrList) == 8, "list records");

// Shape accessors over the last dimensions.
#define DIM_W(t) ((t)->dims[(t)->ndim - 1])
#define DIM_H(t) ((t)->dims[(t)->ndim - 2])
#define DIM_C(t) ((t)->dims[(t)->ndim - 3])
#define STRIDE_H(t) ((t)->strides[(t)->ndim - 2])

#ifdef __cplusplus
extern "C" {
#endif

// Element size of a DataType code; invalid codes log "assert(0) FAILED\n" and give 0.
int32_t datatype_size(int32_t data_type);

// Ordinary tensors.
uint32_t tensor_new(void* buffer, int32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                    const int32_t* src_strides, int32_t data_type, const void* data);
// Takes the record at *cursor in place. A record that is not self-consistent
// (shape, sizes, data extent inside `size`) is refused: no tensor, cursor kept.
Tensor* tensor_load(uint8_t** cursor);
// The same with the bytes available at *cursor; refuses a record longer than len.
Tensor* tensor_load_bounded(uint8_t** cursor, size_t len);
int tensor_init(Tensor* t);
int64_t tensor_size(const Tensor* t);
void tensor_set_zero(Tensor* t);
int tensor_set_buffer(Tensor* t, uint8_t** cursor, int64_t len);
void tensor_set_dimension(Tensor* t, int32_t ndim, const int32_t* dims, const int32_t* strides);
void binarytensor_set_dimension(Tensor* t, int32_t ndim, const int32_t* dims, const int32_t* strides);
void tensor_copy_dimension(Tensor* dst, const Tensor* src);
void tensor_copy_data(Tensor* t, const void* src, const int32_t* src_strides);
int64_t dims_size(int32_t ndim, const int32_t* dims);
int is_same_dimension(const Tensor* a, const Tensor* b);
void expand_tensor_strides(const Tensor* t, int32_t n, int32_t* out);
void expand_binarytensor_strides(const Tensor* t, int32_t n, int32_t* out);

// Lists.
Int32List* load_int32_list(uint8_t** cursor);
Tensor* tensor_info_p_find(const TensorPtrList* list, const char* name);
Tensor* tensor_info_p_get(const TensorPtrList* list, int32_t i);

// Binary tensors.
uint32_t binarytensor_new(void* buffer, int32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                          const int32_t* align, int32_t data_type, const void* data);
int binarytensor_calculate_strides(const int32_t* dims, const int32_t* align, int32_t ndim, int32_t* strides);
BinaryTensor* binarytensor_load(uint8_t** cursor);
BinaryTensor* binarytensor_load_bounded(uint8_t** cursor, size_t len);
int binarytensor_init(BinaryTensor* t);
int64_t binarytensor_size(const BinaryTensor* t);
void binarytensor_set_zero(BinaryTensor* t);
int binarytensor_set_buffer(BinaryTensor* t, uint8_t** cursor, int64_t len);
void binarytensor_copy_data(BinaryTensor* t, const void* src, const int32_t* src_strides);
int binarytensor_calculate_byte_dims(const int32_t* dims, const int32_t* align, int32_t ndim, int32_t* byte_dims);

#ifdef __cplusplus
}
#endif
