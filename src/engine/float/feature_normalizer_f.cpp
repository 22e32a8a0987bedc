/*
 * Normalises float feature frames with the same put, read and pop cycle as the fixed-point form,
 * sharing its counters and pop logic. Frames are only stored during warm-up; the thirtieth
 * triggers one pass over the full ring that yields the starting statistics. Reads then normalise
 * the frame at the read position, adapting first once the read position has wrapped, and smooth
 * the result over five frames. The arrays are reached through pointers into the state's own
 * storage, so init must run before any put or read.
 */
#include "engine/float/feature_normalizer_f.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/float/float_compare.h"

namespace {

// Floor of the standard deviation: 6553/65536, as in the fixed-point form.
constexpr float kDeviationFloor = 0.0999908447265625f;

// Points every array of the state at its place in the storage area.
void place_arrays(MultipleFeatureNormalizerType_f* st) {
  // The pointers refer to this very object: a bytewise copy of the state would still point into
  // the original. In floats, the ring starts at 0, the smoothing rings at 1170 and 1366, and the
  // short arrays at 1562, ending at 2122, the size of the storage.
  float* p = reinterpret_cast<float*>(st->storage);
  st->ring = p;
  p += MFN_RING_FRAMES * MFN_DIM;
  st->mra_smoothing = p;
  p += MFN_F_SMOOTH_STRIDE;
  st->mva_smoothing = p;
  p += MFN_F_SMOOTH_STRIDE;
  float** dims[] = {&st->sum,           &st->sum_square,      &st->mva_mean_square, &st->mva_deviation,
                    &st->mva_mean,      &st->mra_output,      &st->minimum,         &st->maximum,
                    &st->maximum_tracker, &st->minimum_tracker, &st->mra_mean,      &st->mva_output,
                    &st->mra_running_sum, &st->mva_running_sum};
  // The count must match the 14 in MFN_F_STORAGE_FLOATS, or the last arrays would run past the
  // storage.
  static_assert(sizeof(dims) / sizeof(dims[0]) == 14, "per-dimension arrays");
  for (float** d : dims) {
    *d = p;
    // The stride is 40, not 39, to keep each start 8-byte aligned.
    p += MFN_F_DIM_STRIDE;
  }
}

void clear_state(MultipleFeatureNormalizerType_f* st, float decay) {
  std::memset(st, 0, sizeof(*st));
  // The memset has cleared the pointers too, so they must be set again before the trackers are
  // written through them.
  place_arrays(st);
  st->decay = decay;
  for (int i = 0; i < MFN_DIM; ++i) {
    st->maximum_tracker[i] = -FLT_MAX;
    st->minimum_tracker[i] = FLT_MAX;
  }
}

float floored_deviation(float mean_square, float mean) {
  // With a mean square of 5 and a mean of 2 the deviation is 1. A constant feature gives about 0
  // and takes the floor, which keeps the division in MVA_f finite.
  const float dev = std::sqrt(mean_square - mean * mean);
  return tolerant_greater(dev, kDeviationFloor) ? dev : kDeviationFloor;
}

// Initial statistics over the 30 frames of the ring.
void initial_statistics(MultipleFeatureNormalizerType_f* st) {
  // Needs all 30 rows filled, which put_f ensures by calling it right after storing the last one.
  // Frame order plays no part in these statistics.
  for (int i = 0; i < MFN_DIM; ++i) {
    float sum = 0.0f, sum_square = 0.0f, mn = FLT_MAX, mx = -FLT_MAX;
    for (int f = 0; f < MFN_RING_FRAMES; ++f) {
      const float x = st->ring[f * MFN_DIM + i];
      sum += x;
      sum_square += x * x;
      if (tolerant_less(x, mn)) mn = x;
      if (tolerant_greater(x, mx)) mx = x;
    }
    st->sum[i] = sum;
    st->sum_square[i] = sum_square;
    const float mean = sum / 30.0f;
    const float mean_square = sum_square / 30.0f;
    st->mva_mean[i] = mean;
    st->mva_mean_square[i] = mean_square;
    st->mva_deviation[i] = floored_deviation(mean_square, mean);
    st->mra_mean[i] = mean;
    st->minimum[i] = mn;
    st->maximum[i] = mx;
    // Trackers and extremes start equal and part once adaptation lets the trackers drift.
    st->minimum_tracker[i] = mn;
    st->maximum_tracker[i] = mx;
  }
}

// Moving average over the smoothing ring: the slot gets y; the output is the
// average of five from the fifth frame taken on, else the slot itself.
float* smooth(MultipleFeatureNormalizerType_f* st, float* ring, float* running_sum, float* output,
              int16_t* position, const float* y) {
  float* slot = ring + *position * MFN_DIM;
  for (int i = 0; i < MFN_DIM; ++i) {
    running_sum[i] = running_sum[i] - slot[i] + y[i];
    slot[i] = y[i];
  }
  float* out = slot;
  // Counts frames popped before this one. For inputs 1, 2, 3, 4, 5, with a pop after each read,
  // the first four come back as they are and the fifth read returns 3.
  if (st->frames_taken >= MFN_SMOOTH_FRAMES - 1) {
    for (int i = 0; i < MFN_DIM; ++i) output[i] = running_sum[i] / 5.0f;
    out = output;
  }
  *position = static_cast<int16_t>(*position + 1 >= MFN_SMOOTH_FRAMES ? 0 : *position + 1);
  // The pointer leads into the state, to either the slot or the output array, and later reads of
  // this kind overwrite it.
  return out;
}

}  // namespace

extern "C" {

int32_t MultipleFeatureNormalizer_init_f(MultipleFeatureNormalizerType_f* state, const float* decay) {
  if (state == nullptr) return MFN_UNKNOWN_KIND;
  float d = 0.0f;
  if (decay != nullptr) std::memcpy(&d, decay, sizeof(d));
  clear_state(state, d);
  return MFN_OK;
}

int32_t MultipleFeatureNormalizer_reinit_f(MultipleFeatureNormalizerType_f* state) {
  if (state == nullptr) return MFN_UNKNOWN_KIND;
  // The old decay is read before the clearing, so init must have set it once.
  clear_state(state, state->decay);
  return MFN_OK;
}

int32_t MultipleFeatureNormalizer_put_f(MultipleFeatureNormalizerType_f* state, float* feature) {
  if (state->frames_taken > state->frames_put) return MFN_NOT_AVAILABLE;
  // Done in place, so the caller's c0 is quartered as well and a buffer must not be put twice.
  feature[MFN_C0] = feature[MFN_C0] * 0.25f;
  std::memcpy(state->ring + state->write_position * MFN_DIM, feature, MFN_DIM * sizeof(float));
  // The test sees the count before this frame: 29 means the thirtieth row has just been filled.
  // Counting earlier would start the pass with a row missing.
  if (state->frames_put == MFN_RING_FRAMES - 1) initial_statistics(state);
  state->write_position =
      static_cast<int16_t>(state->write_position + 1 >= MFN_RING_FRAMES ? 0 : state->write_position + 1);
  return mfn_count_put(state);
}

// One check serves both forms because both states begin with the same two counters.
int32_t MultipleFeatureNormalizer_available_f(const void* state) { return MultipleFeatureNormalizer_available(state); }

int32_t MultipleFeatureNormalizer_MVA_f(MultipleFeatureNormalizerType_f* state, float** out) {
  if (MultipleFeatureNormalizer_available(state) != MFN_OK) return MFN_NOT_AVAILABLE;
  const float* x = state->ring + state->read_position * MFN_DIM;
  float y[MFN_DIM];
  for (int i = 0; i < MFN_DIM; ++i) {
    // Zero during the first 30 frames, whose values the initial statistics already hold.
    if (state->adapting) {
      state->mva_mean[i] = 0.95f * state->mva_mean[i] + 0.05f * x[i];
      state->mva_mean_square[i] = 0.95f * state->mva_mean_square[i] + 0.05f * (x[i] * x[i]);
      // Comes after both updates, so that the mean and mean square describe the same frames. A
      // mean of 10 and a value of 20 give a new mean of 10.5.
      state->mva_deviation[i] = floored_deviation(state->mva_mean_square[i], state->mva_mean[i]);
    }
    y[i] = (x[i] - state->mva_mean[i]) / state->mva_deviation[i];
  }
  *out = smooth(state, state->mva_smoothing, state->mva_running_sum, state->mva_output,
                &state->mva_smoothing_position, y);
  return MFN_OK;
}

int32_t MultipleFeatureNormalizer_MRA_f(MultipleFeatureNormalizerType_f* state, float** out) {
  if (MultipleFeatureNormalizer_available(state) != MFN_OK) return MFN_NOT_AVAILABLE;
  const float* x = state->ring + state->read_position * MFN_DIM;
  const float decay = state->decay;
  float y[MFN_DIM];
  for (int i = 0; i < MFN_DIM; ++i) {
    if (state->adapting) {
      state->mra_mean[i] = 0.95f * state->mra_mean[i] + 0.05f * x[i];
      float& lo = state->minimum_tracker[i];
      // The comparison is with the drifting tracker, not with minimum, so an old extreme can be
      // replaced by a milder one: with a decay of 0.01, a tracker at -100 moves to -99, and -99.5
      // then becomes the minimum.
      if (tolerant_less(x[i], lo)) {
        state->minimum[i] = x[i];
        lo = x[i];
      } else {
        lo = lo >= 0.0f ? lo + lo * decay : lo - lo * decay;  // rises by |lo| * decay
      }
      float& hi = state->maximum_tracker[i];
      // When a value is accepted, tracker and maximum meet again; otherwise maximum stays and only
      // the tracker falls.
      if (tolerant_greater(x[i], hi)) {
        state->maximum[i] = x[i];
        hi = x[i];
      } else {
        hi = hi >= 0.0f ? hi - hi * decay : hi + hi * decay;  // falls by |hi| * decay
      }
    }
    const float mx = state->maximum[i];
    const float mn = state->minimum[i];
    const float range = mx - mn;
    const float small = std::fabs(mx) < std::fabs(mn) ? std::fabs(mx) : std::fabs(mn);
    // The range must be more than rounding noise relative to the smaller extreme. Extremes of 5
    // and 5 give a range of 0, which fails the test, as does 0 and 0; with extremes of 0 and 2 the
    // limit is 0 and the division goes ahead.
    if (static_cast<double>(std::fabs(range)) > static_cast<double>(FLT_EPSILON) * static_cast<double>(small)) {
      y[i] = (x[i] - state->mra_mean[i]) / range;
    } else {
      // Differs from the fixed-point form, which answers a zero range with a saturated value of
      // the sign of the difference.
      y[i] = 0.0f;
    }
  }
  *out = smooth(state, state->mra_smoothing, state->mra_running_sum, state->mra_output,
                &state->mra_smoothing_position, y);
  return MFN_OK;
}

int32_t MultipleFeatureNormalizer_get_f(MultipleFeatureNormalizerType_f* state, int32_t kind, float** out) {
  // The kinds have their own statistics and smoothing, so both can be read for one frame before
  // the pop.
  if (kind == MFN_KIND_MVA) return MultipleFeatureNormalizer_MVA_f(state, out);
  if (kind == MFN_KIND_MRA) return MultipleFeatureNormalizer_MRA_f(state, out);
  return MFN_UNKNOWN_KIND;
}

// The thirtieth pop wraps the read position and switches adaptation on for the reads that follow.
int32_t MultpleFeatureNormalizer_pop_f(MultipleFeatureNormalizerType_f* state) { return mfn_pop(state); }

}  // extern "C"
