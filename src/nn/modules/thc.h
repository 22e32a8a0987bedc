// Threshold-network module: one THC_ file kept in the caller's memory holds
// the module record and a small network that maps a vector of enrollment
// statistics to one number, a user command's detection threshold. The handle
// points at the record at file offset 16; nothing is allocated.
//
// File layout (little-endian):
//   0  u32 start code "THC_"     4  u32 reserved
//   8  i32 file size (= length)  12 u32 reserved
//   16 the record (Thc, 48 bytes)
//   64 the network blob
//   size - 8 the footer "THC_MODE"
// The buffer must start on an 8-byte boundary.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/network.h"
#include "nn/tensor.h"

#define THC_START_CODE 0x5F434854u
#define THC_RECORD_SIZE 48
#define THC_RECORD_OFFSET 16
#define THC_NETWORK_OFFSET 64
#define THC_FOOTER "THC_MODE"
#define THC_FOOTER_SIZE 8
#define THC_VERSION 0x01000100

// Results.
#define THC_OK 0
#define THC_ERROR 1
#define THC_NO_OUTPUT 2
#define THC_BAD_VALUE 4
#define THC_SIZE_MISMATCH 7
#define THC_LOAD_ERROR 8

struct Thc {
    uint32_t size;  // 48
    float result;   // first output value of the last forward pass
    uint64_t reserved;
    Tensor* info;  // network input "__info__"
    Tensor* pcm;   // network input "pcm"
    Tensor* mean;  // network output "Mean"
    Network* net;
};

static_assert(sizeof(Thc) == THC_RECORD_SIZE, "Thc record");
static_assert(offsetof(Thc, info) == 16 && offsetof(Thc, net) == 40, "Thc layout");

// Value of thc_get 10.
struct ThcInfoCopy {
    uint64_t reserved;
    void* pointer;
    int32_t capacity;
    int32_t pad;
};
static_assert(sizeof(ThcInfoCopy) == 24, "info copy value");

#ifdef __cplusplus
extern "C" {
#endif

// Opens the file in place; on success *handle receives the record and the
// result is that of network_init.
int32_t thc_init(Thc** handle, const void* ignored1, const void* ignored2, void* buffer, int32_t length);
// Runs the network on `input` (floats laid out as network input 0); the
// input is used only during the call.
int32_t thc_process(Thc* handle, const void* ignored, const float* input);
int32_t thc_set(Thc* handle, int32_t id, const void* value, int32_t length);
int32_t thc_get(Thc* handle, int32_t id, void* out, int32_t length, int32_t* written);

#ifdef __cplusplus
}
#endif
