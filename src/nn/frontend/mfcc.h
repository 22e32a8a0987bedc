// Feature front end of the network engine: 16 kHz int16 PCM in hops of 160
// samples to one feature vector per hop (MFCC with deltas, log mel, PCEN,
// mel power or the raw complex spectrum). The state record lives in place
// inside layer records and model files, so its layout is fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define FRAME_SHIFT 160
#define N_CHANS_MEL 40

#define MFCC_WINDOW_LEN 480
#define MFCC_FFT_LEN 512
#define MFCC_STATE_SIZE 10720
#define MFCC_WORK_BYTES 2048

struct MfccPcenArea {
    float params[4][N_CHANS_MEL];  // alpha, delta, r, subtracted term s
    float smoothed[N_CHANS_MEL];   // M
    float work[N_CHANS_MEL];
};

struct MfccCepstrumArea {
    float log_mel[N_CHANS_MEL];  // first 22 used
    float ring[9][39];           // 12 cepstra, energy, 13 deltas, 13 delta-deltas
};

struct MfccState {
    int32_t mode;
    int32_t threshold;
    int32_t waiting;
    int32_t channels;
    int32_t ring_slot;
    int32_t frame_counter;
    int32_t discarded;
    uint8_t reserved0[20];
    float window[MFCC_WINDOW_LEN];
    // The 2048-byte work area starts at the first 2048-byte boundary at or
    // after this field's address.
    uint8_t work_space[4100];
    float bins[512];
    uint8_t reserved1[4];
    float spectrum[256];
    union {
        MfccPcenArea pcen;
        MfccCepstrumArea cep;
    } u;
    uint8_t reserved2[4];
    uint64_t work_area;
};

static_assert(sizeof(MfccState) == MFCC_STATE_SIZE, "MfccState size");
static_assert(offsetof(MfccState, discarded) == 24, "MfccState layout");
static_assert(offsetof(MfccState, window) == 48, "MfccState layout");
static_assert(offsetof(MfccState, work_space) == 1968, "MfccState layout");
static_assert(offsetof(MfccState, bins) == 6068, "MfccState layout");
static_assert(offsetof(MfccState, spectrum) == 8120, "MfccState layout");
static_assert(offsetof(MfccState, u) == 9144, "MfccState layout");
static_assert(offsetof(MfccState, u.cep.ring) == 9304, "MfccState layout");
static_assert(offsetof(MfccState, u.pcen.smoothed) == 9784, "MfccState layout");
static_assert(offsetof(MfccState, u.pcen.work) == 9944, "MfccState layout");
static_assert(offsetof(MfccState, work_area) == 10712, "MfccState layout");

#ifdef __cplusplus
extern "C" {
#endif

extern const float hamming_window[480];
extern const float mel_filter[480];
extern const int32_t mel_filter_start[22];
extern const int32_t mel_filter_offset[22];
extern const int32_t mel_filter_len[22];
extern const float mel_filter_40[494];
extern const int32_t mel_filter_start_40[40];
extern const int32_t mel_filter_offset_40[40];
extern const int32_t mel_filter_len_40[40];
extern const float dct_table[12][22];
extern const float cepstrum_weights[12];

// Writes a cleared record with mode and threshold when *size >= 10720;
// always stores 10720 in *size. Returns the record or NULL.
MfccState* mfcc_new(void* buffer, int32_t* size, int32_t mode, int32_t threshold);
// Takes the record at *cursor in place and advances the cursor by 10720. A
// mode outside 0-4 is logged and refused (NULL; the cursor still advances).
MfccState* mfcc_load(uint8_t** cursor);
int32_t mfcc_init(MfccState* state);
// One hop of 160 samples: 0 when a feature vector was written to `out`,
// 2 when this hop gives none.
int32_t mfcc_process(MfccState* state, const int16_t* pcm, float* out);
int32_t mfcc_get_feature_dim(const MfccState* state);
int32_t mfcc_get_initial_delay(const MfccState* state);
int32_t mfcc_get_discarded_frames(const MfccState* state);
int32_t mfcc_get_duration(const MfccState* state);

#ifdef __cplusplus
}
#endif
