// Gaussian state scoring of the fixed-point engine over a decoded version-5
// model. InnerProductPhysicalState scores the keyword physical states: every
// Gaussian is one row of a quadratic form over an augmented feature vector
// (squared features, features, 1). PhysicalState scores the user physical
// states from diagonal Gaussians in the distance form. Both keep the best
// Gaussian only and cache each state's Q4 score for the current frame; 32767
// marks a state not yet scored. Neither allocates: the caller's block holds
// the first-Gaussian table and the cache.
#ifndef TSM_ENGINE_GAUSSIAN_SCORING_H
#define TSM_ENGINE_GAUSSIAN_SCORING_H

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GAUSSIAN_SCORE_SENTINEL 32767  // cache value of a state not yet scored
#define IP_AUGMENTED_WORDS 80           // words of the augmented vector (79 used)
#define IP_AUGMENTED_DIMENSION 79
#define PS_FEATURE_WORDS 40             // r4 of the 39 features

typedef struct _InnerProductPhysicalStateType {
  const _OZM_KeywordPhysicalStateTypeV5* section;  // not owned
  uint32_t* first_gaussian;                        // N entries
  int16_t* cache;                                  // N entries, Q4
  // Counts validated at init; process reads within them only.
  uint16_t num_states;
  uint16_t num_gaussians;
  uint16_t row_length;  // r4(D)
} InnerProductPhysicalStateType;

typedef struct _PhysicalStateType {
  const _OZM_UserPhysicalStateTypeV5* section;  // not owned
  uint16_t* first_gaussian;                     // N entries
  int16_t* cache;                               // N entries, Q4
  uint16_t num_states;
  uint16_t num_gaussians;
  uint16_t row_length;  // r4(D)
} PhysicalStateType;

// Bytes of the caller's block: r8(4N) + r8(2N); 0 for a null section.
uint32_t InnerProductPhysicalState_get_size(const _OZM_KeywordPhysicalStateTypeV5* section);
// 0 when init accepts the section: counts summing to G, rows no longer than
// the augmented vector, the arrays present; else 1.
int32_t InnerProductPhysicalState_check(const _OZM_KeywordPhysicalStateTypeV5* section);
// Builds the first-Gaussian table in the block and fills the cache with the
// sentinel. 1 when the arrays do not fit get_size bytes or the section is
// inconsistent (counts not summing to G, rows longer than the vector).
int32_t InnerProductPhysicalState_init(InnerProductPhysicalStateType* scorer,
                                       const _OZM_KeywordPhysicalStateTypeV5* section, void* block);
int32_t InnerProductPhysicalState_reinit(InnerProductPhysicalStateType* scorer);
// The augmented vector of 80 words from 39 Q11 features, in logical order:
// x[i]^2 (Q22), x[i] * 2^11 (Q22), 2^22, and a zero word.
void InnerProductPhysicalState_compute_sqrfeature(const int16_t* feature, uint32_t* vector);
// Score of one state for the current frame; 1 when the index is not below N.
int32_t InnerProductPhysicalState_process(InnerProductPhysicalStateType* scorer, int32_t state,
                                          const uint32_t* vector, int16_t* score);

// Bytes of the caller's block: (4N + 14) rounded down to a multiple of 16.
uint32_t PhysicalState_get_size(const _OZM_UserPhysicalStateTypeV5* section);
int32_t PhysicalState_init(PhysicalStateType* scorer, const _OZM_UserPhysicalStateTypeV5* section, void* block);
int32_t PhysicalState_reinit(PhysicalStateType* scorer);
// Score of one state from 39 Q11 features; 1 when the index is not below N.
int32_t PhysicalState_process(PhysicalStateType* scorer, int32_t state, const int16_t* feature, int16_t* score);

#ifdef __cplusplus
}
#endif

#endif  // TSM_ENGINE_GAUSSIAN_SCORING_H
