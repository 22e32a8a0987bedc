/*
 * Scores the states of two Gaussian sets in fixed point and keeps each score until the next frame.
 * Init validates a model section and lays a first-Gaussian table and a score cache in the caller's
 * block; process looks in the cache, scans the state's Gaussians on a miss and stores the best
 * result. Reinit must run between frames, because cached scores are returned without looking at
 * the feature. The keyword path takes the largest dot product through gss::ip_process, the user
 * path the smallest distance.
 */
#include "engine/gaussian_scoring.h"

#include <cstring>
#include <type_traits>

#include "dsp/basic_op.h"
#include "engine/engine_layout.h"
#include "engine/ip_dot.h"
#include "dsp/basic_op_inline.h"

namespace op = tsm_fx::op;

static_assert(IP_AUGMENTED_WORDS == OZM_V5_MAX_KEYWORD_DIMENSION, "augmented vector holds the keyword rows");
static_assert(PS_FEATURE_WORDS == OZM_V5_MAX_USER_DIMENSION, "feature copy holds the user rows");

namespace {

void fill_cache(int16_t* cache, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) cache[i] = GAUSSIAN_SCORE_SENTINEL;
}

// Sum of the N Gaussian counts, exactly.
uint64_t count_sum(const uint32_t* counts, uint32_t n) {
  // 64 bits keep the sum from wrapping: in 32 bits, counts of 0xFFFFFFFF and 3 would add up to 2
  // and match a total of 2.
  uint64_t total = 0;
  for (uint32_t s = 0; s < n; ++s) total += ozm_get_u32(counts, s);
  return total;
}

// Number of Gaussians of state s from the first-Gaussian table.
template <typename T>
uint32_t gaussians_of(const T* first, uint32_t n, uint32_t g_total, uint32_t s) {
  // The table has no entry past the last state, so the total closes its range: with first = {0, 2,
  // 5} and a total of 6, state 1 has 5 - 2 = 3 Gaussians and state 2 has 6 - 5 = 1.
  const uint32_t end = s + 1 < n ? static_cast<uint32_t>(first[s + 1]) : g_total;
  return end - static_cast<uint32_t>(first[s]);
}

// Checks a section and lays the scorer's table and cache out in the block:
// the table at the start, the cache at cache_offset, both within size bytes.
template <typename Scorer, typename Section>
int32_t init_scorer(Scorer* scorer, const Section* section, uint32_t n, uint32_t g, uint64_t row, uint32_t row_max,
                    const uint32_t* counts, bool arrays, void* block, uint64_t cache_offset, uint64_t size) {
  if (row > row_max || !arrays) return 1;
  if (n > 0 && (block == nullptr || counts == nullptr)) return 1;
  // Equality with g bounds every range in the table: no first index plus count exceeds g, so
  // process needs no check per Gaussian.
  if (count_sum(counts, n) != g) return 1;
  if (cache_offset + 2ull * n > size) return 1;
  uint8_t* base = static_cast<uint8_t*>(block);
  using Entry = typename std::remove_pointer<decltype(scorer->first_gaussian)>::type;
  // No write comes before this point, so a rejected section leaves scorer and block unchanged.
  // Both section and block are kept by pointer and must outlive the scorer.
  scorer->section = section;
  scorer->first_gaussian = reinterpret_cast<Entry*>(base);
  scorer->cache = n > 0 ? reinterpret_cast<int16_t*>(base + cache_offset) : nullptr;
  scorer->num_states = static_cast<uint16_t>(n);
  scorer->num_gaussians = static_cast<uint16_t>(g);
  scorer->row_length = static_cast<uint16_t>(row);
  // Running sum of the counts: 2, 3, 1 give the entries 0, 2, 5.
  uint32_t first = 0;
  for (uint32_t s = 0; s < n; ++s) {
    scorer->first_gaussian[s] = static_cast<Entry>(first);
    first += ozm_get_u32(counts, s);
  }
  fill_cache(scorer->cache, n);
  return 0;
}

}  // namespace

extern "C" {

uint32_t InnerProductPhysicalState_get_size(const _OZM_KeywordPhysicalStateTypeV5* section) {
  if (section == nullptr) return 0;
  const uint64_t n = section->num_keyword_physical_states;
  return static_cast<uint32_t>(eng_r8(4 * n) + eng_r8(2 * n));
}

// Applies the same section tests as init, but needs neither a scorer nor a block.
int32_t InnerProductPhysicalState_check(const _OZM_KeywordPhysicalStateTypeV5* section) {
  if (section == nullptr) return 1;
  const uint32_t n = section->num_keyword_physical_states;
  if (n > 0 && section->gauss_offset == nullptr) return 1;
  if (eng_r4(section->num_keyword_physical_states_dimension) > IP_AUGMENTED_WORDS) return 1;
  if (section->num_keyword_physical_states_total_gaussian > 0 && section->inner_product_params == nullptr) return 1;
  // gauss_offset is summed as one Gaussian count per state, not read as offsets.
  return count_sum(section->gauss_offset, n) == section->num_keyword_physical_states_total_gaussian ? 0 : 1;
}

int32_t InnerProductPhysicalState_init(InnerProductPhysicalStateType* scorer,
                                       const _OZM_KeywordPhysicalStateTypeV5* section, void* block) {
  if (scorer == nullptr || section == nullptr) return 1;
  const bool arrays = section->num_keyword_physical_states_total_gaussian == 0 || section->inner_product_params;
  return init_scorer(scorer, section, section->num_keyword_physical_states,
                     section->num_keyword_physical_states_total_gaussian,
                     eng_r4(section->num_keyword_physical_states_dimension), IP_AUGMENTED_WORDS,
                     section->gauss_offset, arrays, block, eng_r8(4ull * section->num_keyword_physical_states),
                     InnerProductPhysicalState_get_size(section));
}

// Call before scoring a new frame; the table stays valid, as it depends only on the section.
int32_t InnerProductPhysicalState_reinit(InnerProductPhysicalStateType* scorer) {
  fill_cache(scorer->cache, scorer->num_states);
  return 0;
}

// Brings all terms to one scale so that a row can weight them together: a feature of 1.0, 2048 in
// Q11, gives 2048 * 2048 = 2^22 both as square and as linear term. ip_prepare reads the words back
// as signed.
void InnerProductPhysicalState_compute_sqrfeature(const int16_t* feature, uint32_t* vector) {
  for (int i = 0; i < 39; ++i) {
    const int32_t x = feature[i];
    vector[i] = static_cast<uint32_t>(x * x);                        // Q22
    vector[39 + i] = static_cast<uint32_t>(x) * 2048u;               // x * 2^11, Q22, two's complement
  }
  // Makes row word 78 an additive constant, while the zero after it cancels the row's padding
  // word.
  vector[78] = 1u << 22;  // 1.0 in Q22
  vector[79] = 0;
}

int32_t InnerProductPhysicalState_process(InnerProductPhysicalStateType* scorer, int32_t state,
                                          const uint32_t* vector, int16_t* score) {
  if (state < 0 || state >= scorer->num_states) return 1;
  // Tested here as well as in ip_process so that a cached state skips ip_prepare. Each miss
  // prepares the vector anew; to score many states, prepare it once and call gss::ip_process.
  if (scorer->cache[state] != GAUSSIAN_SCORE_SENTINEL) {
    *score = scorer->cache[state];
    return 0;
  }
  gss::IpVector v;
  gss::ip_prepare(vector, scorer->row_length, &v);
  return gss::ip_process(scorer, state, v, score);
}

uint32_t PhysicalState_get_size(const _OZM_UserPhysicalStateTypeV5* section) {
  if (section == nullptr) return 0;
  const uint64_t n = section->num_user_physical_states;
  // Rounding down still leaves room: 5 states give 34, hence 32 bytes, with the table in the first
  // 10 and the cache from 16 to 26.
  return static_cast<uint32_t>(eng_floor16(4 * n + 14));
}

int32_t PhysicalState_init(PhysicalStateType* scorer, const _OZM_UserPhysicalStateTypeV5* section, void* block) {
  if (scorer == nullptr || section == nullptr) return 1;
  const bool arrays = section->num_user_physical_states_total_gaussian == 0 ||
                      (section->weight_gconst && section->means && section->invvar);
  return init_scorer(scorer, section, section->num_user_physical_states,
                     section->num_user_physical_states_total_gaussian,
                     eng_r4(section->num_user_physical_states_dimension), PS_FEATURE_WORDS, section->gauss_offset,
                     arrays, block, eng_r8(2ull * section->num_user_physical_states), PhysicalState_get_size(section));
}

int32_t PhysicalState_reinit(PhysicalStateType* scorer) {
  fill_cache(scorer->cache, scorer->num_states);
  return 0;
}

int32_t PhysicalState_process(PhysicalStateType* scorer, int32_t state, const int16_t* feature, int16_t* score) {
  if (state < 0 || state >= scorer->num_states) return 1;
  const uint32_t s = static_cast<uint32_t>(state);
  if (scorer->cache[s] != GAUSSIAN_SCORE_SENTINEL) {
    *score = scorer->cache[s];
    return 0;
  }
  const uint32_t c = gaussians_of(scorer->first_gaussian, scorer->num_states, scorer->num_gaussians, s);
  int32_t best = INT32_MAX;  // the distance of a state without Gaussians
  if (c > 0) {
    // The rows are r4(D) long; the padding word meets a zero feature.
    int16_t x[PS_FEATURE_WORDS];
    std::memcpy(x, feature, 39 * sizeof(int16_t));
    x[39] = 0;
    const _OZM_UserPhysicalStateTypeV5* sec = scorer->section;
    const uint32_t rl = scorer->row_length;
    for (uint32_t k = 0; k < c; ++k) {
      const uint32_t gi = scorer->first_gaussian[s] + k;
      const size_t row = static_cast<size_t>(gi) * rl;
      // The distance starts from weight_gconst; 64 bits hold it plus at most 40 clamped terms
      // without overflow.
      int64_t acc = ozm_get_i32(sec->weight_gconst, gi);
      for (uint32_t i = 0; i < rl; ++i) {
        const int16_t mean = ozm_get_i16(sec->means, row + i);
        const int16_t ivar = ozm_get_i16(sec->invvar, row + i);
        // Halving both sides first keeps the difference within 16 bits, even for a mean of 32767
        // against a feature of -32768: 16383 + 16384 = 32767.
        const int16_t d = op::s16_saturate_s32(op::s16_shr_s16(mean, 1) - op::s16_shr_s16(x[i], 1));
        const int32_t d2 = op::s32_mult_s16_s16(d, d);
        const int64_t p = static_cast<int64_t>(ivar) * d2;  // exact 48-bit product
        acc += op::s16_saturate_s32(op::s32_saturate_s64(eng_asr64(p, 23)));
      }
      const int32_t dist = op::s32_saturate_s64(acc);
      if (k == 0 || dist < best) best = dist;
    }
  }
  int16_t result = 0;
  // A distance of 101 scores -50, and a state without Gaussians -32768. Halving before negating
  // keeps INT32_MIN from overflowing the negation.
  if (best != 0) result = op::s16_saturate_s32(-op::s32_shr_s32(best, 1));
  scorer->cache[s] = result;
  *score = result;
  return 0;
}

}  // extern "C"

namespace gss {

// The vector must be prepared with this scorer's row_length: ip_best takes the word count from the
// vector but the row stride from the scorer.
int32_t ip_process(InnerProductPhysicalStateType* scorer, int32_t state, const IpVector& vector, int16_t* score) {
  if (state < 0 || state >= scorer->num_states) return 1;
  const uint32_t s = static_cast<uint32_t>(state);
  if (scorer->cache[s] != GAUSSIAN_SCORE_SENTINEL) {
    *score = scorer->cache[s];
    return 0;
  }
  const uint32_t c = gaussians_of(scorer->first_gaussian, scorer->num_states, scorer->num_gaussians, s);
  int16_t result;
  if (c == 0) {
    result = op::s16_saturate_s32(INT32_MIN);  // -32768, sets the overflow flag
  } else {
    const size_t row_bytes = 2u * static_cast<size_t>(scorer->row_length);
    const uint8_t* row =
        reinterpret_cast<const uint8_t*>(scorer->section->inner_product_params) + scorer->first_gaussian[s] * row_bytes;
    const int64_t best = ip_best(vector, row, row_bytes, c);
    // 2^53 >> 22 is 2^31, one past INT32_MAX, so between the two limits the shifted value fits 32
    // bits and only the 16-bit step can clip.
    const int64_t limit = static_cast<int64_t>(1) << 53;
    if (best >= limit) {
      result = op::s16_saturate_s32(INT32_MAX);
    } else if (best <= -limit - 1) {
      result = op::s16_saturate_s32(INT32_MIN);
    } else {
      result = op::s16_saturate_s32(op::s32_saturate_s64(eng_asr64(best, 22)));
    }
  }
  // A score clipped to 32767 equals the sentinel, so the next call computes it again, with the
  // same value for the same vector.
  scorer->cache[s] = result;
  *score = result;
  return 0;
}

}  // namespace gss
