// Merging two version-5 models.
//
// ozm_model_merger(a, b, out) makes `out` a deep copy of `a`, appends every
// keyword of `b` that `a` does not already hold identically (with its states,
// keyword physical states and background state), registers every user of `b`
// and adds every keyword-user pair of `b`. Keywords, pairs and physical states
// are matched by content, not by index, because two models number their
// states independently: state, list, duration and checkpoint references of a
// keyword are compared relative to the keyword's own first entries.
//
// Every array that changes is rebuilt in a new block tracked by `out`; `a`
// and `b` are never written. After a failure `out` is partly built and the
// caller destroys it. 19 means that `b` brought nothing new: `out` is then a
// copy of `a`.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

// Comparator results.
#define OZM_COMPARE_IDENTICAL 0
#define OZM_COMPARE_DIFFERENT 1
#define OZM_COMPARE_BAD_INDEX (-1)

// Null argument 7; versions of a and b differ: 1; out's version becomes a's;
// not 5: 1; else ozm_model_merger_v5.
int32_t ozm_model_merger(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out);
// Versions differ: 1; else out's version := a's and 0.
int32_t ozm_model_global_header_merger(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out);
// 0 when something was added, 19 when nothing was; 7 null argument, 2 a
// container not of version 5, 9 an ensemble model, 18 a keyword of the same
// name but different content, 15 a pair already active or in conflict, 12/13
// a keyword or user missing from `out`, 1 incompatible models, a bad index or
// `out` being a or b, or the code of the step that failed.
int32_t ozm_model_merger_v5(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out);

// 0 identical, 1 different, -1 for an index out of range, a bad state
// reference or arrays the model lacks.
int32_t ozm_model_keyword_comparator_v5(const _OZM_ModelType* m1, uint32_t k1, const _OZM_ModelType* m2, uint32_t k2);
int32_t ozm_model_active_user_comparator_v5(const _OZM_ModelType* m1, uint32_t pair1, const _OZM_ModelType* m2,
                                            uint32_t pair2);
// Only the first Gaussian of each state is compared (keyword states: its
// parameter row; user states: its weight_gconst and row of means).
int32_t ozm_model_inner_physical_state_comparator_v5(const _OZM_ModelType* m1, uint16_t s1, const _OZM_ModelType* m2,
                                                     uint16_t s2);
int32_t ozm_model_physical_state_comparator_v5(const _OZM_ModelType* m1, uint16_t s1, const _OZM_ModelType* m2,
                                               uint16_t s2);

// Appends keyword k of `b` to `out`: 1 when feature kind, L, forgetting
// factor, checkpoint unit, D or Du differ, or when a user-defined keyword
// would need a flag bit at 64 or above; 9 when the keyword's references leave
// its own states, lists, duration scores or physical states; 5 when the result
// would not fit its 16-bit fields; 8 for k out of range; else a setter's code.
int32_t ozm_model_merge_keyword_v5(_OZM_ModelType* out, _OZM_ModelType* b, uint32_t k);
// Makes the pair (user u, keyword k) of `out` active with the user state,
// impostor state, update counter and thresholds of pair pairB of `b`.
// 8 indices out of range; 15 pair already active; 9 an impostor entry that
// does not follow the pair layout; 1 Lu or Du differ.
int32_t ozm_model_merge_active_user_v5(_OZM_ModelType* out, uint16_t k, uint16_t u, _OZM_ModelType* b, uint32_t pairB);
// Append keyword (inner) or user physical state s of `b` to `out`; *index =
// its index in `out`. 1 when the dimensions differ, 8 for s out of range, 9
// for Gaussians outside b's section, 5 when the counts would not fit 16 bits.
int32_t ozm_model_merge_inner_physical_state_v5(_OZM_ModelType* out, _OZM_ModelType* b, uint16_t s, uint16_t* index);
int32_t ozm_model_merge_physical_state_v5(_OZM_ModelType* out, _OZM_ModelType* b, uint32_t s, uint16_t* index);
// Appends the user states userState and impostorState of `b` to `out`.
int32_t ozm_model_insert_user_physical_state_v5(_OZM_ModelType* out, int16_t k, _OZM_ModelType* b, uint16_t userState,
                                                uint16_t impostorState, uint16_t* userIndex, uint16_t* impostorIndex);
// Replaces weight_gconst, means and invvar of user state s of `out` with those
// of state sB of `b`: 8 indices out of range, 1 Gaussian counts or Du differ.
int32_t ozm_model_update_user_physical_states_v5(_OZM_ModelType* out, uint32_t s, _OZM_ModelType* b, uint16_t sB);

#ifdef __cplusplus
}  // extern "C"
#endif
