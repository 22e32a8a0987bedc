// Fixed-point multiple feature normaliser: buffers raw 39-value feature frames
// (16-bit) in a 30-frame ring, takes its initial statistics from the first 30
// frames and hands frames out oldest first, normalised to Q11 by mean and
// variance (MVA) or by mean and range (MRA), each followed by a five-frame
// moving average. Both kinds are tracked in the same state, so one frame can
// be read in both kinds before it is popped.
#ifndef TSM_ENGINE_FEATURE_NORMALIZER_H
#define TSM_ENGINE_FEATURE_NORMALIZER_H

#include <stdint.h>

#include "engine/feature_normalizer_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _MultipleFeatureNormalizerType {
  int32_t frames_put;
  int32_t frames_taken;
  int16_t adapting;  // 1 once the read position wrapped past the ring end
  int16_t ring[MFN_RING_FRAMES][MFN_DIM];
  int16_t write_position;
  int16_t read_position;
  int32_t sum[MFN_DIM];
  int32_t sum_square[MFN_DIM];
  int32_t mva_mean_square[MFN_DIM];  // squared feature units
  int32_t mva_deviation[MFN_DIM];    // 256 times the deviation, at least 6553
  int32_t mva_mean[MFN_DIM];         // mean * 2^16
  int16_t mra_smoothing[MFN_SMOOTH_FRAMES][MFN_DIM];
  int16_t mra_output[MFN_DIM];
  int32_t decay;  // Q31 forgetting factor of the range trackers
  int16_t minimum[MFN_DIM];
  int16_t maximum[MFN_DIM];
  int32_t maximum_tracker[MFN_DIM];  // value * 2^16
  int32_t minimum_tracker[MFN_DIM];  // value * 2^16
  int32_t mra_mean[MFN_DIM];         // mean * 2^16
  int16_t mva_smoothing[MFN_SMOOTH_FRAMES][MFN_DIM];
  int16_t mva_output[MFN_DIM];
  int16_t mra_smoothing_position;
  int32_t mra_running_sum[MFN_DIM];
  int16_t mva_smoothing_position;
  int32_t mva_running_sum[MFN_DIM];
} MultipleFeatureNormalizerType;

// Reads the Q31 decay factor through the pointer (null reads as 0), clears
// the state and sets the trackers to their extremes.
int32_t MultipleFeatureNormalizer_init(MultipleFeatureNormalizerType* state, const int32_t* decay);
// The same as init, keeping the decay factor.
int32_t MultipleFeatureNormalizer_reinit(MultipleFeatureNormalizerType* state);
// Stores one raw frame; quarters c0 of the caller's frame in place.
int32_t MultipleFeatureNormalizer_put(MultipleFeatureNormalizerType* state, int16_t* feature);
// kind 1: MVA, kind 0: MRA. *out points to 39 Q11 values inside the state,
// valid until the next call. Does not consume the frame.
int32_t MultipleFeatureNormalizer_get(MultipleFeatureNormalizerType* state, int32_t kind, int16_t** out);
int32_t MultipleFeatureNormalizer_MVA(MultipleFeatureNormalizerType* state, int16_t** out);
int32_t MultipleFeatureNormalizer_MRA(MultipleFeatureNormalizerType* state, int16_t** out);
// Consumes the frame at the read position.
int32_t MultpleFeatureNormalizer_pop(MultipleFeatureNormalizerType* state);

#ifdef __cplusplus
}
#endif

#endif  // TSM_ENGINE_FEATURE_NORMALIZER_H
