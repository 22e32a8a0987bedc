// Network keyword module: one AML0 model file kept in the caller's memory
// holds the module record, the network, the main decoder and an optional
// user section (thresholds, the user decoder and, in two-pass mode, two
// second-pass decoders and a score buffer). The module works entirely inside
// that buffer: the handle points at the record at file offset 16, and
// nothing is allocated.
//
// File layout (little-endian):
//   0  u32 start code "AML0"     4  u32 reserved
//   8  i32 file size (= length)  12 u32 reserved
//   16 the record (Aml, 11184 bytes)
//   11200 the network blob, then the main decoder blob
//   optional user section: six i32 {maximum duration ms, warm-up chunks,
//     mode, threshold count n, candidate index, detection index}, n f32
//     ascending thresholds, the user decoder blob; in mode 3 the decoders A
//     and B and a score buffer of (max duration * 50 / 1000 + 100) rows of
//     the user decoder's output dimension
//   size - 8 the footer "AML0MODE"
// The buffer must start on an 8-byte boundary and every blob in it too; the
// user decoder therefore needs an even threshold count.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/frontend/fst.h"
#include "nn/frontend/mfcc.h"
#include "nn/network.h"
#include "nn/tensor.h"

#define AML_START_CODE 0x304C4D41u
#define AML_RECORD_SIZE 11184
#define AML_RECORD_OFFSET 16
#define AML_NETWORK_OFFSET 11200
#define AML_FOOTER "AML0MODE"
#define AML_FOOTER_SIZE 8
#define AML_MODE_TWO_PASS 3
#define AML_VERSION 0x02000200
#define AML_RESULT_TEXT_SIZE 512

// Results.
#define AML_OK 0
#define AML_ERROR 1
#define AML_DETECTED 3
#define AML_BAD_VALUE 4
#define AML_SIZE_MISMATCH 7
#define AML_LOAD_ERROR 8
#define AML_NOT_DETECTED 12

struct Aml {
    uint32_t size;  // 11184
    int32_t status;  // last result of aml_process
    int32_t max_duration_ms;
    int32_t warmup_chunks;
    int32_t mode;  // 3: two-pass
    int32_t threshold_count;
    int32_t candidate_index;
    int32_t detection_index;
    int32_t hop_fill;  // samples in the hop buffer
    int32_t frames;    // feature rows collected for the next network pass
    int32_t user_mode;  // decoder mode a loaded user section must carry
    // Reserved in the file; set when the file or a user section is loaded,
    // so that later settings cannot widen what processing writes.
    int32_t score_rows;   // rows of the score buffer
    int32_t input_rows;   // rows of network input 0
    int32_t score_width;  // floats per score-buffer row
    int32_t feature_dim;  // floats the front end writes per row
    int32_t user_section_offset;  // from the file start
    int16_t hop[FRAME_SHIFT];
    float* thresholds;
    Tensor* input1;
    MfccState* feature_state;
    Tensor* input0;
    Network* net;
    Fst* main_fst;
    Fst* user_fst;  // the decoder that processing uses
    Fst* second_a;  // two-pass mode
    Fst* second_b;
    float* score_buffer;
    MfccState mfcc;
};

static_assert(sizeof(Aml) == AML_RECORD_SIZE, "Aml record");
static_assert(offsetof(Aml, user_mode) == 40 && offsetof(Aml, user_section_offset) == 60, "Aml layout");
static_assert(offsetof(Aml, hop) == 64 && offsetof(Aml, thresholds) == 384, "Aml layout");
static_assert(offsetof(Aml, input1) == 392 && offsetof(Aml, feature_state) == 400, "Aml layout");
static_assert(offsetof(Aml, input0) == 408 && offsetof(Aml, net) == 416, "Aml layout");
static_assert(offsetof(Aml, main_fst) == 424 && offsetof(Aml, user_fst) == 432, "Aml layout");
static_assert(offsetof(Aml, second_a) == 440 && offsetof(Aml, second_b) == 448, "Aml layout");
static_assert(offsetof(Aml, score_buffer) == 456 && offsetof(Aml, mfcc) == 464, "Aml layout");

// Result record of aml_get 6.
struct AmlResult {
    int32_t detected;
    int32_t confidence_index;  // of the candidate score
    int32_t keyword_start;     // 10 ms units
    int32_t keyword_end;
    int32_t last_confidence_index;  // of the last frame's best final score
    char text[AML_RESULT_TEXT_SIZE];
};
static_assert(sizeof(AmlResult) == 532, "Aml result record");

// Value of aml_set 3 / aml_get 3.
struct AmlScratch {
    int32_t size;
    int32_t pad;
    uint8_t* pointer;
};
static_assert(sizeof(AmlScratch) == 16, "scratch value");

// Value of aml_set 12.
struct AmlDynamicWord {
    int32_t slot_id;
    int32_t pad;
    const char* word;
    const char* symbol;
    int32_t word_length;
    int32_t symbol_length;
};
static_assert(sizeof(AmlDynamicWord) == 32, "dynamic word value");

// Value of aml_get 9.
struct AmlThresholds {
    int32_t index;
    int32_t capacity;
    float* pointer;
};
static_assert(sizeof(AmlThresholds) == 16, "threshold copy value");

#ifdef __cplusplus
extern "C" {
#endif

// Opens the file in place; *handle receives the record once the file has
// been taken (also when resetting it then fails).
int32_t aml_init(Aml** handle, const void* ignored1, const void* ignored2, const void* ignored3, void* buffer,
                 int32_t length);
int32_t aml_init_internal(Aml* handle);
// Feeds bytes / 2 samples of 16 kHz PCM.
int32_t aml_process(Aml* handle, const void* ignored1, const int16_t* pcm, const void* ignored2, int32_t bytes);
// id 14 takes a pointer to a cursor at a user section and moves the cursor
// past it. A section inside the model file is bounded by the file; one
// elsewhere is checked against its own counts only. The module decodes in
// the section in place: the caller keeps it alive and unmoved for as long as
// the handle is used.
int32_t aml_set(Aml* handle, int32_t id, const void* value, int32_t length);
int32_t aml_get(Aml* handle, int32_t id, void* out, int32_t length, int32_t* written);
int32_t aml_get_req(int32_t id, void* out, int32_t out_length, int32_t zero, const void* request,
                    int32_t request_length);

// Confidence index of a score in an ascending table of n values.
int32_t map_score_to_index(const float* table, int32_t n, float score);
float map_confidence_index_to_float(const float* table, int32_t i);

#ifdef __cplusplus
}
#endif
