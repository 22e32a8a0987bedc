// Floating-point multiple feature normaliser: buffers raw 39-value feature
// frames in a 30-frame ring, takes its initial statistics from the first 30
// frames and hands frames out oldest first, normalised by mean and variance
// (MVA) or by mean and range (MRA), each followed by a five-frame moving
// average. Both kinds are tracked in the same state.
#ifndef TSM_ENGINE_FLOAT_FEATURE_NORMALIZER_F_H
#define TSM_ENGINE_FLOAT_FEATURE_NORMALIZER_F_H

#include <stddef.h>
#include <stdint.h>

#include "engine/feature_normalizer_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Floats of one per-dimension array in the storage area (39 values, padded
// so that every array starts 8-byte aligned).
#define MFN_F_DIM_STRIDE 40
// Floats of a smoothing ring (5 frames of 39, padded to a multiple of 2).
#define MFN_F_SMOOTH_STRIDE 196
// The ring, two smoothing rings and 14 per-dimension arrays.
#define MFN_F_STORAGE_FLOATS \
  (MFN_RING_FRAMES * MFN_DIM + 2 * MFN_F_SMOOTH_STRIDE + 14 * MFN_F_DIM_STRIDE)

typedef struct _MultipleFeatureNormalizerType_f {
  int32_t frames_put;
  int32_t frames_taken;
  int16_t adapting;
  float* ring;  // MFN_RING_FRAMES frames of MFN_DIM raw features
  int16_t write_position;
  int16_t read_position;
  float* sum;
  float* sum_square;
  float* mva_mean_square;
  float* mva_deviation;
  float* mva_mean;
  float* mra_smoothing;  // MFN_SMOOTH_FRAMES frames of MFN_DIM
  float* mra_output;
  float decay;
  float* minimum;
  float* maximum;
  float* maximum_tracker;
  float* minimum_tracker;
  float* mra_mean;
  float* mva_smoothing;  // MFN_SMOOTH_FRAMES frames of MFN_DIM
  float* mva_output;
  int16_t mra_smoothing_position;
  float* mra_running_sum;
  int16_t mva_smoothing_position;
  float* mva_running_sum;
  // Storage of every array above; the pointers are set by init.
  double storage[MFN_F_STORAGE_FLOATS / 2];
} MultipleFeatureNormalizerType_f;

int32_t MultipleFeatureNormalizer_init_f(MultipleFeatureNormalizerType_f* state, const float* decay);
int32_t MultipleFeatureNormalizer_reinit_f(MultipleFeatureNormalizerType_f* state);
int32_t MultipleFeatureNormalizer_put_f(MultipleFeatureNormalizerType_f* state, float* feature);
int32_t MultipleFeatureNormalizer_available_f(const void* state);
int32_t MultipleFeatureNormalizer_get_f(MultipleFeatureNormalizerType_f* state, int32_t kind, float** out);
int32_t MultipleFeatureNormalizer_MVA_f(MultipleFeatureNormalizerType_f* state, float** out);
int32_t MultipleFeatureNormalizer_MRA_f(MultipleFeatureNormalizerType_f* state, float** out);
int32_t MultpleFeatureNormalizer_pop_f(MultipleFeatureNormalizerType_f* state);

#ifdef __cplusplus
}
#endif

#endif  // TSM_ENGINE_FLOAT_FEATURE_NORMALIZER_F_H
