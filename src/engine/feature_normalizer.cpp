/*
 * Incoming 16-bit frames are copied into the ring and summed until the thirtieth, which turns the
 * sums into starting means, deviations and ranges. A read normalises the frame at the read
 * position, then passes it through the smoothing ring of its kind, and pop moves on to the next
 * frame. Once pop has wrapped the read position, reads also adapt the statistics before using
 * them. A read therefore changes state: take a kind once per frame, between two pops, or that
 * frame is weighted twice. The two kinds keep separate statistics and smoothing rings, so their
 * order does not matter.
 */
#include "engine/feature_normalizer.h"

#include <cstddef>
#include <cstring>

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"
#include "engine/float/feature_normalizer_f.h"
#include "dsp/basic_op_inline.h"

namespace op = tsm_fx::op;

// MultipleFeatureNormalizer_available gets an untyped pointer and copies the first eight bytes of
// either state as its two counters, so moving these fields would break it without a compile error.
static_assert(offsetof(MultipleFeatureNormalizerType, frames_put) == 0, "counters lead the state");
static_assert(offsetof(MultipleFeatureNormalizerType, frames_taken) == 4, "counters lead the state");
static_assert(offsetof(MultipleFeatureNormalizerType_f, frames_put) == 0, "counters lead the state");
static_assert(offsetof(MultipleFeatureNormalizerType_f, frames_taken) == 4, "counters lead the state");

namespace {

constexpr int32_t kDeviationFloor = 6553;  // 0.1 of a feature unit, times 256
constexpr int16_t kDecay95 = 31129;        // 0.95 in Q15
// In Q16 the product with a 16-bit feature is already on the 2^16 scale of the stored means and
// needs no shift.
constexpr int16_t kMvaStep = 3276;         // 0.05 in Q16 (mean step of MVA)
constexpr int16_t kMraStep = 3278;         // mean step of MRA, Q16
// Q15 here because the square it scales is 32 bits wide and goes through the same shifted multiply
// as decay95.
constexpr int16_t kSquareStep = 1638;      // 0.05 in Q15

// The decay comes by value, so reinit can pass state->decay: it is read before the memset wipes
// it.
void clear_state(MultipleFeatureNormalizerType* st, int32_t decay) {
  std::memset(st, 0, sizeof(*st));
  st->decay = decay;
  for (int i = 0; i < MFN_DIM; ++i) {
    st->maximum_tracker[i] = INT32_MIN;
    st->minimum_tracker[i] = INT32_MAX;
  }
}

// 256 times the standard deviation of a variance in squared feature units,
// raised to the floor.
int32_t floored_deviation(int32_t variance) {
  // A variance of 10000 gives about 25600 (100 * 256); a variance of 400 gives about 5120 and is
  // raised to 6553, which also keeps the MVA divisor away from zero.
  const int32_t dev = sqrt_compute(variance, 15, 15);
  return dev < kDeviationFloor ? kDeviationFloor : dev;
}

// 0.95 * v, exact floor of v * 31129 / 2^15.
int32_t decay95(int32_t v) { return op::s32_saturate_s64(op::s64_mult_s32_s16_shift(v, kDecay95, 1)); }

// sat16(d / den * 2^19): the quotient in Q11 when den is 256 times the unit.
int16_t normalised_q11(int32_t d, int32_t den) {
  // A zero divisor gives the largest value of the sign of d (0 for d = 0).
  if (den == 0) return d == 0 ? 0 : op::s16_saturate_s32(d > 0 ? INT32_MAX : INT32_MIN);
  int16_t e = 0;
  const int32_t q = op::s32_div_s32_s32_normalized(d, den, &e);
  // The exponent e undoes the normalisation of the quotient, and the 4 completes the factor 2^19.
  // With d = 100 and den = 25600 the result is 2048, which is 1.0 in Q11; quotients of 16 units or
  // more saturate at 32767.
  return op::s16_saturate_s32(op::s32_shl_s32_sat(q, static_cast<int16_t>(e + 4)));
}

// Puts y into the current slot of a smoothing ring and returns the slot, or
// from the fifth frame taken on the five-frame average.
int16_t* smooth(MultipleFeatureNormalizerType* st, int16_t (*ring)[MFN_DIM], int32_t* running_sum, int16_t* output,
                int16_t* position, const int16_t* y) {
  int16_t* slot = ring[*position];
  for (int i = 0; i < MFN_DIM; ++i) {
    // The slot's old value leaves the sum as the new one enters. Slots start at zero, so the sum
    // is right from the first frame on.
    running_sum[i] = running_sum[i] - slot[i] + y[i];  // five 16-bit values at most
    slot[i] = y[i];
  }
  int16_t* out = slot;
  // frames_taken does not yet count the current frame, so 4 means this is the fifth. The count
  // comes from pop, not from this ring: the ring holds five real frames by then if this kind was
  // read for every frame popped.
  if (st->frames_taken >= MFN_SMOOTH_FRAMES - 1) {
    // The division truncates towards zero: a sum of -7 gives -1.
    for (int i = 0; i < MFN_DIM; ++i) output[i] = op::s16_saturate_s32(running_sum[i] / 5);
    out = output;
  }
  *position = static_cast<int16_t>(*position + 1 >= MFN_SMOOTH_FRAMES ? 0 : *position + 1);
  return out;
}

}  // namespace

extern "C" {

int32_t MultipleFeatureNormalizer_available(const void* state) {
  int32_t counters[2];
  std::memcpy(counters, state, sizeof(counters));
  // With 30 put and 0 taken a frame is ready; with 30 put and 30 taken the reader must wait for
  // the next put.
  return (counters[0] >= MFN_RING_FRAMES && counters[1] < counters[0]) ? MFN_OK : MFN_NOT_AVAILABLE;
}

int32_t MultipleFeatureNormalizer_init(MultipleFeatureNormalizerType* state, const int32_t* decay) {
  if (state == nullptr) return MFN_UNKNOWN_KIND;
  int32_t d = 0;
  // A null decay leaves 0, with which the range trackers stand still between new extremes.
  if (decay != nullptr) std::memcpy(&d, decay, sizeof(d));
  clear_state(state, d);
  return MFN_OK;
}

int32_t MultipleFeatureNormalizer_reinit(MultipleFeatureNormalizerType* state) {
  if (state == nullptr) return MFN_UNKNOWN_KIND;
  clear_state(state, state->decay);
  return MFN_OK;
}

int32_t MultipleFeatureNormalizer_put(MultipleFeatureNormalizerType* state, int16_t* feature) {
  // Pop keeps frames_taken at or below frames_put, so a state it has maintained passes this test.
  if (state->frames_taken > state->frames_put) return MFN_NOT_AVAILABLE;
  // The caller's buffer is changed, so putting the same buffer twice would quarter c0 twice.
  feature[MFN_C0] = op::s16_shr_s16(feature[MFN_C0], 2);
  // The slot being written is the oldest once the ring has wrapped. Callers keep at most 30 frames
  // unread, or an unread one is replaced.
  std::memcpy(state->ring[state->write_position], feature, MFN_DIM * sizeof(int16_t));
  // Warm-up runs once: mfn_count_put never lowers frames_put below 30 again.
  if (state->frames_put < MFN_RING_FRAMES) {
    for (int i = 0; i < MFN_DIM; ++i) {
      const int16_t x = feature[i];
      state->sum[i] += x;  // at most 30 16-bit values
      // Saturating, because thirty large squares do not fit 32 bits: 30 * 8461^2 is already past
      // 2^31 - 1.
      state->sum_square[i] = op::s32_add_s32_s32_sat(state->sum_square[i], op::s32_mult_s16_s16(x, x));
      // The first frame sets both extremes; starting from the cleared zeros would pin the minimum
      // of an all-positive feature at 0.
      if (state->write_position == 0) {
        state->minimum[i] = x;
        state->maximum[i] = x;
      } else {
        state->minimum[i] = op::s16_min_s16_s16(state->minimum[i], x);
        state->maximum[i] = op::s16_max_s16_s16(state->maximum[i], x);
      }
    }
    // frames_put is raised at the end of this method, so 29 here means the thirtieth frame is
    // already in the sums.
    if (state->frames_put == MFN_RING_FRAMES - 1) {
      for (int i = 0; i < MFN_DIM; ++i) {
        const int16_t mean = op::s16_saturate_s32(state->sum[i] / MFN_RING_FRAMES);
        const int32_t mean_square = state->sum_square[i] / MFN_RING_FRAMES;
        state->mva_mean_square[i] = mean_square;
        state->mva_deviation[i] =
            floored_deviation(op::s32_sub_s32_s32_sat(mean_square, op::s32_mult_s16_s16(mean, mean)));
        // The two means start equal but are kept apart, since their adaptation steps differ
        // slightly.
        state->mva_mean[i] = op::s32_deposit_s16_h(mean);
        state->mra_mean[i] = op::s32_deposit_s16_h(mean);
        state->maximum_tracker[i] = op::s32_deposit_s16_h(state->maximum[i]);
        state->minimum_tracker[i] = op::s32_deposit_s16_h(state->minimum[i]);
      }
    }
  }
  state->write_position =
      static_cast<int16_t>(state->write_position + 1 >= MFN_RING_FRAMES ? 0 : state->write_position + 1);
  return mfn_count_put(state);
}

int32_t MultipleFeatureNormalizer_MVA(MultipleFeatureNormalizerType* state, int16_t** out) {
  if (MultipleFeatureNormalizer_available(state) != MFN_OK) return MFN_NOT_AVAILABLE;
  const int16_t* x = state->ring[state->read_position];
  int16_t y[MFN_DIM];
  for (int i = 0; i < MFN_DIM; ++i) {
    // The first 30 frames are already part of the initial statistics, so adaptation waits until
    // they have been popped.
    if (state->adapting) {
      // A mean of 1000 and a value of 2000 give about 1050. The update precedes the normalisation,
      // so a frame counts in its own mean.
      state->mva_mean[i] = op::s32_add_s32_s32_sat(decay95(state->mva_mean[i]), op::s32_mult_s16_s16(kMvaStep, x[i]));
      const int32_t step = op::s32_saturate_s64(op::s64_mult_s32_s16_shift(op::s32_mult_s16_s16(x[i], x[i]), kSquareStep, 1));
      state->mva_mean_square[i] = op::s32_add_s32_s32_sat(decay95(state->mva_mean_square[i]), step);
      // The integer part of the mean is enough here: its square has the same unit as
      // mva_mean_square.
      const int16_t m = static_cast<int16_t>(op::s32_shr_s32(state->mva_mean[i], 16));
      state->mva_deviation[i] =
          floored_deviation(op::s32_sub_s32_s32_sat(state->mva_mean_square[i], op::s32_mult_s16_s16(m, m)));
    }
    const int32_t m = op::s32_shr_s32(state->mva_mean[i], 16);
    const int32_t d = op::s32_sub_s32_s32_sat(x[i], m);
    y[i] = normalised_q11(d, state->mva_deviation[i]);
  }
  *out = smooth(state, state->mva_smoothing, state->mva_running_sum, state->mva_output,
                &state->mva_smoothing_position, y);
  return MFN_OK;
}

int32_t MultipleFeatureNormalizer_MRA(MultipleFeatureNormalizerType* state, int16_t** out) {
  if (MultipleFeatureNormalizer_available(state) != MFN_OK) return MFN_NOT_AVAILABLE;
  const int16_t* x = state->ring[state->read_position];
  int16_t y[MFN_DIM];
  for (int i = 0; i < MFN_DIM; ++i) {
    if (state->adapting) {
      state->mra_mean[i] = op::s32_add_s32_s32_sat(decay95(state->mra_mean[i]), op::s32_mult_s16_s16(kMraStep, x[i]));
      const int32_t big = op::s32_deposit_s16_h(x[i]);
      int32_t& lo = state->minimum_tracker[i];
      // The tracker decides when a new minimum is accepted, while minimum keeps the last accepted
      // value and is what the range uses.
      if (big < lo) {
        state->minimum[i] = x[i];
        lo = big;
      } else {
        const int32_t t = op::s32_saturate_s64(op::s64_mult_s32_s32_shift(state->decay, lo, 1));
        // Both branches raise the tracker by |lo| * decay, since t has the sign of lo. With a
        // decay of 0.01, -1000 moves to about -990, and a later -995 then replaces a minimum of
        // -1000.
        lo = lo < 0 ? op::s32_sub_s32_s32_sat(lo, t) : op::s32_add_s32_s32_sat(lo, t);
      }
      int32_t& hi = state->maximum_tracker[i];
      if (hi < big) {
        state->maximum[i] = x[i];
        hi = big;
      } else {
        const int32_t t = op::s32_saturate_s64(op::s64_mult_s32_s32_shift(state->decay, hi, 1));
        // The mirror case: the tracker falls by |hi| * decay, so a smaller peak can in time
        // replace an old maximum.
        hi = hi < 0 ? op::s32_add_s32_s32_sat(hi, t) : op::s32_sub_s32_s32_sat(hi, t);
      }
    }
    const int32_t m = op::s32_shr_s32(state->mra_mean[i], 16);
    const int32_t d = op::s32_sub_s32_s32_sat(x[i], m);
    // The factor 256 gives the divisor the scale normalised_q11 expects: a deviation of 100 from
    // the mean over a range of 200 yields 1024, or 0.5. There is no floor as in MVA; equal
    // extremes reach its zero-divisor case.
    const int32_t range = op::s32_sub_s32_s32_sat(op::s32_shl_s32_sat(state->maximum[i], 8), op::s32_shl_s32_sat(state->minimum[i], 8));
    y[i] = normalised_q11(d, range);
  }
  *out = smooth(state, state->mra_smoothing, state->mra_running_sum, state->mra_output,
                &state->mra_smoothing_position, y);
  return MFN_OK;
}

// An unknown kind or an unavailable frame leaves *out unwritten, so check the result before using
// the pointer.
int32_t MultipleFeatureNormalizer_get(MultipleFeatureNormalizerType* state, int32_t kind, int16_t** out) {
  if (kind == MFN_KIND_MVA) return MultipleFeatureNormalizer_MVA(state, out);
  if (kind == MFN_KIND_MRA) return MultipleFeatureNormalizer_MRA(state, out);
  return MFN_UNKNOWN_KIND;
}

// Call it after reading the wanted kinds; its count also starts the averaging in smooth.
int32_t MultpleFeatureNormalizer_pop(MultipleFeatureNormalizerType* state) { return mfn_pop(state); }

}  // extern "C"
