// Epd: energy end-point detector of the fixed-point engine. It follows the
// c0 (log energy, Q8) value of each feature vector through a 25-tap
// antisymmetric edge filter (positive on rising energy, negative on falling)
// and a five-state machine:
//   1 silence -> 2 rising (edge >= rise) -> 4 speech (edge <= fall)
//   -> 5 falling (edge > fall) -> 2 again (edge >= rise), 4 (edge < fall),
//   or 3 end after 50 frames in 5; 3 lasts until Epd_reinit.
// The first 24 frames only fill the history (result 2).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EPD_OK = 0,
    EPD_PRIMING = 2,
    EPD_NULL = 4,
};

enum {
    EPD_STATE_SILENCE = 1,
    EPD_STATE_RISING = 2,
    EPD_STATE_END = 3,
    EPD_STATE_SPEECH = 4,
    EPD_STATE_FALLING = 5,
};

#define EPD_HISTORY 25
#define EPD_HANGOVER_FRAMES 50

typedef struct _EpdDataType {
    int16_t rise;        // edge level that starts speech (the engine passes 1250)
    int16_t fall;        // edge level that ends it (the engine passes -2761)
    int16_t state;       // EPD_STATE_*
    int16_t primed;      // 0 until the history first filled
    int16_t writeIndex;  // next history slot, 0..24
    int16_t hangover;    // frames spent in state 5
    int16_t history[EPD_HISTORY];  // last 25 c0 values, a ring
} _EpdDataType;
typedef _EpdDataType Epd;

// Edge filter taps, Q16 (tap 24 - i = -tap i, tap 12 = 0).
extern const int16_t Epd_edge_taps[EPD_HISTORY];

int32_t Epd_init(Epd* state, int16_t rise, int16_t fall);
int32_t Epd_reinit(Epd* state);
// The filter over the history, oldest value first (from writeIndex).
int32_t Epd_compute_edge(const Epd* state, int16_t* edge);
// One frame: 2 while priming (nothing written), else 0 with the new state.
int32_t Epd_process(Epd* state, int16_t c0, int16_t* stateOut);

#ifdef __cplusplus
}
#endif
