// Constants and result codes shared by the fixed-point and floating-point
// feature normalisers.
#ifndef TSM_ENGINE_FEATURE_NORMALIZER_COMMON_H
#define TSM_ENGINE_FEATURE_NORMALIZER_COMMON_H

#include <stdint.h>

#define MFN_DIM 39            // values per feature frame
#define MFN_C0 12             // index of c0 in a frame
#define MFN_RING_FRAMES 30    // raw frames buffered; statistics of the first 30
#define MFN_SMOOTH_FRAMES 5   // length of the moving average

// Normalisation kinds of get.
#define MFN_KIND_MRA 0
#define MFN_KIND_MVA 1

// Results.
#define MFN_OK 0
#define MFN_UNKNOWN_KIND 1
#define MFN_NOT_AVAILABLE 2
#define MFN_COUNTER_FULL 7

#ifdef __cplusplus
extern "C" {
#endif

// 0 when at least 30 frames were put and fewer were taken than put, else 2.
// Serves the fixed and the floating-point state: both begin with the frames
// put and frames taken counters (i32 each).
int32_t MultipleFeatureNormalizer_available(const void* state);

#ifdef __cplusplus
}

// Counts one frame put into either state. Only the counters' difference and
// whether they passed the warm-up and smoothing lengths matter, so when the
// put counter is full both are moved down together and a long-running
// listener keeps going; 7 remains for a state whose frames are not taken.
template <typename State>
int32_t mfn_count_put(State* state) {
  if (state->frames_put == INT32_MAX) {
    if (state->frames_taken <= MFN_RING_FRAMES) return MFN_COUNTER_FULL;
    const int32_t shift = state->frames_taken - MFN_RING_FRAMES;
    state->frames_put -= shift;
    state->frames_taken = MFN_RING_FRAMES;
  }
  ++state->frames_put;
  return MFN_OK;
}

// Pop of either state: advances the read position (wrapping at the ring end
// and switching adaptation on) and counts the frame as taken.
template <typename State>
int32_t mfn_pop(State* state) {
  if (MultipleFeatureNormalizer_available(state) != MFN_OK) return MFN_NOT_AVAILABLE;
  state->read_position = static_cast<int16_t>(state->read_position + 1);
  if (state->read_position >= MFN_RING_FRAMES) {
    state->read_position = 0;
    state->adapting = 1;
  }
  ++state->frames_taken;
  return MFN_OK;
}
#endif

#endif  // TSM_ENGINE_FEATURE_NORMALIZER_COMMON_H
