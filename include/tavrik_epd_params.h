/*
 * End-point (speech segment) detection parameters.
 *
 * A 56-byte record of fourteen 4-byte fields, little-endian, passed by
 * callers that want to tune how recordings are cut into speech segments.
 * A null pointer wherever the library takes one selects the batch defaults.
 */
#ifndef TAVRIK_EPD_PARAMS_H
#define TAVRIK_EPD_PARAMS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavrik_epd_params {
    float speechStartSnr;     /* dB: a silence frame above this turns to speech */
    float speechHoldSnr;      /* dB: a speech frame at or above this stays speech */
    float snrFloor;           /* dB: ratio of a frame not above the noise */
    float minSegmentSnr;      /* dB: callers keep segments whose ratio exceeds this */
    float noiseUpdateRate;    /* factor of the noise tracking */
    int32_t noiseInitFrames;  /* frames at the start that only update the noise */
    float lowEnergyFraction;  /* batch: share of frames in the lowest-energy list */
    float energyFloor;        /* floor of frame and noise energies */
    int32_t minSpeechFrames;  /* shorter closed segments are dropped */
    int32_t reserved;         /* not read */
    int32_t mergeGapFrames;   /* closer segments are merged; online settle delay */
    int32_t beginPaddingFrames; /* frames taken off a segment's begin */
    int32_t endPaddingFrames; /* frames added to a segment's end */
    int32_t maxSegmentFrames; /* length limit of an open segment at the end of input */
} tavrik_epd_params;

/* Built-in defaults (used when the parameter store holds no override). */
#define TAVRIK_EPD_PARAMS_BATCH_DEFAULTS \
    { 3.0f, 3.0f, -30.0f, 6.0f, 0.03f, 10, 0.05f, 10.0f, 15, 0, 30, 0, 0, 10000 }
#define TAVRIK_EPD_PARAMS_ONLINE_DEFAULTS \
    { 6.0f, 3.0f, -30.0f, 16.0f, 0.1f, 10, 0.05f, 10.0f, 10, 0, 50, 30, 30, 10000 }

#ifdef __cplusplus
#define TAVRIK_EPD_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TAVRIK_EPD_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

TAVRIK_EPD_STATIC_ASSERT(sizeof(tavrik_epd_params) == 56, "tavrik_epd_params is 56 bytes");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, speechStartSnr) == 0, "field 0");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, speechHoldSnr) == 4, "field 1");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, snrFloor) == 8, "field 2");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, minSegmentSnr) == 12, "field 3");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, noiseUpdateRate) == 16, "field 4");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, noiseInitFrames) == 20, "field 5");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, lowEnergyFraction) == 24, "field 6");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, energyFloor) == 28, "field 7");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, minSpeechFrames) == 32, "field 8");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, reserved) == 36, "field 9");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, mergeGapFrames) == 40, "field 10");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, beginPaddingFrames) == 44, "field 11");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, endPaddingFrames) == 48, "field 12");
TAVRIK_EPD_STATIC_ASSERT(offsetof(tavrik_epd_params, maxSegmentFrames) == 52, "field 13");

#ifdef __cplusplus
}
#endif

#endif /* TAVRIK_EPD_PARAMS_H */
