// Multiple user verification of the fixed-point engine. Every active
// keyword-user pair has a user physical state and a background (impostor)
// physical state; each frame both are scored and their difference (Q4) is
// kept in a ring per pair. When a keyword is detected the engine asks for
// the pair scores over the keyword's span: the average difference in Q6,
// verified when above the pair's user threshold at its target level.
//
// All arrays lie in one caller buffer of get_size bytes; nothing is
// allocated.
#ifndef TSM_ENGINE_USER_VERIFICATION_H
#define TSM_ENGINE_USER_VERIFICATION_H

#include <stdint.h>

#include "engine/gaussian_scoring.h"
#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MUV_NO_SCORE (-32768)  // pair score when there is none

typedef struct _MultipleUserVerificationResultEntryType {
  int16_t score;  // average user-minus-background score, Q6; -32768 when none
  uint8_t verified;
} _MultipleUserVerificationResultEntryType;

typedef struct _MultipleUserVerificationResultType {
  int16_t anyVerified;
  _MultipleUserVerificationResultEntryType* entries;  // A entries, caller's
} _MultipleUserVerificationResultType;

typedef struct _MultipleUserVerificationType {
  const _OZM_ConfigurationTypeV5* configuration;
  const _OZM_UserModelTypeV5* user_model;
  uint8_t* active;          // A pair flags, copied from the caller
  uint16_t* target_levels;  // A
  int16_t H;                // history length in frames
  int16_t* history;         // A rows of H differences, pair-major
  PhysicalStateType scorer;
  int16_t write_position;   // 0..H-1
  int16_t frames_filled;    // up to H
  uint32_t impostors;       // entries of the impostor state list
} _MultipleUserVerificationType;

// History length H: the largest maximum decision length plus maximum
// keyword-end wait over the keywords.
int32_t MultipleUserVerification_history_length(const _OZM_ConfigurationTypeV5* configuration,
                                                const _OZM_KeywordModelTypeV5* keyword_model);

// (4 Nu + 14) rounded down to 16, + r8(2A) + r8(A) + r8(2 H A). 1 for a null
// argument or a history longer than 32767 frames (size 0), else 0.
int32_t MultipleUserVerification_get_size(const _OZM_ConfigurationTypeV5* configuration,
                                          const _OZM_KeywordModelTypeV5* keyword_model,
                                          const _OZM_UserPhysicalStateTypeV5* user_physical_states,
                                          uint32_t* size);
// Pair thresholds are sensitivity percentages; values of Lu - 1 or more are
// replaced by Lu - 1 in the caller's array. buffer: get_size bytes, 8-byte
// aligned. 1 when the layout does not take exactly get_size bytes or the
// scorer refuses the section.
int32_t MultipleUserVerification_init(_MultipleUserVerificationType* module,
                                      const _OZM_ConfigurationTypeV5* configuration,
                                      const _OZM_KeywordModelTypeV5* keyword_model,
                                      const _OZM_UserModelTypeV5* user_model,
                                      const _OZM_UserPhysicalStateTypeV5* user_physical_states,
                                      const uint8_t* pair_active, uint8_t* pair_thresholds, void* buffer);
int32_t MultipleUserVerification_reinit(_MultipleUserVerificationType* module);
// One frame of 39 Q11 normalised features.
int32_t MultipleUserVerification_process(_MultipleUserVerificationType* module, const int16_t* feature);
// Scores the pairs of `keyword` over `length` frames ending `offset` frames
// before the newest; entries of other keywords are left unchanged.
int32_t MultipleUserVerification_get_result(const _MultipleUserVerificationType* module, int32_t keyword,
                                            int32_t length, int32_t offset,
                                            _MultipleUserVerificationResultType* summary);
int32_t MultipleUserVerification_extract_target_threshold(const _MultipleUserVerificationType* module,
                                                          int32_t pair, int16_t* threshold);
// 1 when a pair of the keyword is marked verified in `results` (A entries).
int32_t MultipleUserVerification_is_verified(const _MultipleUserVerificationType* module,
                                             const _MultipleUserVerificationResultEntryType* results,
                                             int32_t keyword);
// 1 when the keyword has an associated pair whose active flag is set.
int32_t MultipleUserVerification_is_enabled(const _MultipleUserVerificationType* module, int32_t keyword);

#ifdef __cplusplus
}

static_assert(sizeof(_MultipleUserVerificationResultEntryType) == 4, "pair result entry is 4 bytes");

namespace muv {

// Calls f(pair) for every pair of keyword k (associated (u, k) entries of
// the U x K association matrix, in pair order). Pair indices stop at A.
template <typename F>
inline void for_each_pair(const uint16_t* association, uint32_t U, uint32_t K, uint32_t A, uint32_t k, F f) {
  if (association == nullptr || k >= K) return;
  uint32_t pair = 0;
  for (uint32_t u = 0; u < U && pair < A; ++u) {
    for (uint32_t kk = 0; kk < K && pair < A; ++kk) {
      if (ozm_get_u16(association, static_cast<size_t>(u) * K + kk) == 0) continue;
      if (kk == k) f(pair);
      ++pair;
    }
  }
}

// Number of entries of the impostor state list ((U + 1) x K flags).
inline uint32_t impostor_count(const uint16_t* flags, uint32_t U, uint32_t K) {
  uint32_t n = 0;
  for (uint64_t i = 0; flags != nullptr && i < static_cast<uint64_t>(U + 1u) * K; ++i) n += ozm_get_u16(flags, i) != 0;
  return n;
}

// Byte offsets of the module's arrays in the caller's buffer: active flags
// r8(A), target levels r8(2A), history r8(H A entry_bytes), then the scorer.
struct Layout {
  uint64_t active, targets, history, scorer, total;
};
Layout layout(uint32_t A, uint32_t H, uint32_t entry_bytes, uint32_t scorer_bytes);
constexpr uint32_t kMaxHistory = 32767;  // H, positions and counts are 16-bit

// History length from the decision lengths and keyword-end waits.
uint32_t history_length(uint32_t K, const uint16_t* max_decision_lengths, const void* keyword_ends);

// Target level of a percentage, clamping it (and the caller's copy) to Lu - 1.
uint16_t target_level(uint8_t* percentage, uint32_t Lu);

// 1 when any pair of keyword k has a non-zero flag in `flags` (stride bytes
// apart, at `offset` inside each element).
inline int32_t any_pair_flag(const uint16_t* association, uint32_t U, uint32_t K, uint32_t A, int32_t k,
                             const uint8_t* flags, size_t stride) {
  if (k < 0 || flags == nullptr) return 0;
  int32_t any = 0;
  for_each_pair(association, U, K, A, static_cast<uint32_t>(k), [&](uint32_t a) {
    if (flags[static_cast<size_t>(a) * stride] != 0) any = 1;
  });
  return any;
}

// Points the module's arrays into the caller's buffer (layout l) and fills
// the A active flags and target levels; the history holds H entries per pair.
template <typename Module>
inline void place_arrays(Module* module, uint8_t* base, const Layout& l, uint32_t H, uint32_t A,
                         const uint8_t* pair_active, uint8_t* pair_thresholds, uint32_t Lu) {
  module->active = base + l.active;
  module->target_levels = reinterpret_cast<uint16_t*>(base + l.targets);
  module->H = static_cast<int16_t>(H);
  module->history = reinterpret_cast<decltype(module->history)>(base + l.history);
  for (uint32_t a = 0; a < A; ++a) {
    module->active[a] = pair_active[a];
    module->target_levels[a] = target_level(&pair_thresholds[a], Lu);
  }
}

// Moves the history ring (H >= 1 entries) on by one frame.
template <typename Module>
inline void advance_ring(Module* module, int32_t H) {
  module->write_position = static_cast<int16_t>(module->write_position + 1 >= H ? 0 : module->write_position + 1);
  if (module->frames_filled < H) module->frames_filled = static_cast<int16_t>(module->frames_filled + 1);
}

// The span of *n frames ending `offset` (>= 0) frames before the newest:
// *n is cut to the frames the ring holds and *start is the ring position of
// the span's first frame. false when nothing is left.
template <typename Module>
inline bool history_span(const Module* module, int32_t offset, int32_t* n, int32_t* start) {
  if (static_cast<int64_t>(offset) + *n > module->frames_filled) *n = module->frames_filled - offset;
  if (*n < 1) return false;
  *start = module->write_position - *n - offset;
  if (*start < 0) *start += module->H;
  return true;
}

}  // namespace muv
#endif

#endif  // TSM_ENGINE_USER_VERIFICATION_H
