// Enrollment of personal commands for the network keyword module. Each
// recording is decoded with the module's main decoder; its best path,
// collapsed to a label sequence, becomes a new command of the user decoder
// (a chain of new arcs and states from state 0 ending in a new final state).
// Everything changes in place inside the caller's AML0 buffer, which the
// caller then keeps as the user's model. A second, separate step measures
// how well the enrolled commands separate genuine recordings from shuffled
// ones and lets a threshold network turn that into the detection threshold.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nn/frontend/fst.h"
#include "nn/modules/aml.h"
#include "nn/modules/thc.h"

// At most this many recordings: the threshold features keep 20 x 19 cross
// scores per kind.
#define KWD_MAX_RECORDINGS 20
// Shortest recording: a 4800-sample head, an 11200-sample tail.
#define KWD_MIN_SAMPLES 16000

// Results of kwd_enroll.
#define KWD_OK 0
#define KWD_ERROR 1
#define KWD_SHORT_RECORDING 2

#pragma pack(push, 4)
struct KwdEnrollParams {
    uint8_t* model;  // the AML0 buffer, changed in place (8-aligned)
    uint32_t model_size;
    uint32_t pad;
    uint8_t* threshold_model;  // a THC_ file, or null
    uint32_t threshold_model_size;
    float threshold;  // out: the user decoder's detection threshold
    int32_t threshold_index;  // out: the module's detection-threshold index
};
#pragma pack(pop)

static_assert(sizeof(KwdEnrollParams) == 36, "KwdEnrollParams size");
static_assert(offsetof(KwdEnrollParams, threshold_model) == 16 && offsetof(KwdEnrollParams, threshold) == 28,
              "KwdEnrollParams layout");

// One recording: 16 kHz int16 PCM. The same layout as the public
// tavrik_user_recording {int16_t* data; uint32_t numSamples}; a count above
// INT32_MAX reads as negative and is refused as too short.
struct KwdRecording {
    const int16_t* data;
    int32_t num_samples;
    int32_t pad;
};

static_assert(sizeof(KwdRecording) == 16 && offsetof(KwdRecording, num_samples) == 8, "KwdRecording layout");

#ifdef __cplusplus
extern "C" {
#endif

// Adds one command named `name` per recording to the user decoder of the
// module in params->model. With a threshold model given, commands enrolled
// earlier are dropped first. Does not compute the threshold (see
// udk_compute_threshold). Returns 0; 1 for bad arguments (null params,
// model or recordings, more than 20 recordings) or a module that does not
// open or has no user decoder; 2 for a recording shorter than 16000 samples
// (commands added for earlier recordings stay). The model must be reopened
// (aml_init) before it detects.
int32_t kwd_enroll(KwdEnrollParams* params, const KwdRecording* const* recordings, int32_t count, const char* name);

// Runs the threshold network on the four threshold features of the
// recordings and stores its first output as the user decoder's detection
// threshold. Returns 0; 1 without a threshold handle, when network_init
// fails, when network input 0 does not hold exactly 4 floats, or when the
// result is not finite. On failure the user decoder keeps the threshold it
// had before the call. The module must be reset before it detects.
int32_t udk_compute_threshold(Aml* aml, Thc* thc, const KwdRecording* const* recordings, int32_t count);

// features[0..1]: mean and variance of the genuine cross scores of at least
// -100; features[2..3]: the same over the scores of five shuffled versions
// of every recording. Returns 0, or 1 (features untouched) for null
// arguments, more than 20 recordings, a null or short recording, no user
// decoder, or memory that cannot be allocated. Sets the user decoder's
// detection threshold to 100.
int32_t compute_threshold_input(Aml* aml, const KwdRecording* const* recordings, int32_t count, float* features);

// Adds the chain of n labels from state 0 with `name` as the output symbol
// and `weight` on the last arc; its end state becomes final. 1 on success,
// 0 on failure (messages on standard error; arcs and states taken before a
// failure stay).
int32_t add_new_command(Fst* fst, const int32_t* labels, int32_t n, const char* name, float weight);
// Drops blanks (label 1) and every label equal to the one before it in the
// input; *n becomes the new length.
void remove_duplications_and_blanks(int32_t* labels, int32_t* n);
// For every current token in the final state at list position j >= 2:
// scores[j - 2] = its score per length. Writes at most final count - 2 values.
void get_final_scores(const Fst* fst, float* scores);
// The same writing at most `capacity` values.
void get_final_scores_bounded(const Fst* fst, float* scores, int32_t capacity);
void set_arc(FstArc* arc, int32_t ilabel, int32_t olabel, int32_t next_state, int32_t next_arc, float weight);
void state_add_arc_to_head(Fst* fst, int32_t state, int32_t arc);

#ifdef __cplusplus
}
#endif
