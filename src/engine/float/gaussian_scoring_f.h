// Gaussian state scoring of the floating-point engine over a converted
// (floating-point) model: the twins of InnerProductPhysicalState and
// PhysicalState. Scores are log-likelihoods in real units (the fixed-point Q4
// score divided by 16); 2047.9375 marks a cache entry not yet scored.
//
// The scorers read the model through small section views (counts and array
// pointers), which the engine fills from its decoded converted model.
#ifndef TSM_ENGINE_FLOAT_GAUSSIAN_SCORING_F_H
#define TSM_ENGINE_FLOAT_GAUSSIAN_SCORING_F_H

#include <stdint.h>

#include "model_format/ozm_model_fex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GAUSSIAN_SCORE_SENTINEL_F 2047.9375f  // 32767 / 16, bits 0x44FFFE00
#define IP_AUGMENTED_DIMENSION_F 79            // x^2, x, 1

// Keyword physical states of a converted model (inner-product form).
typedef struct _KeywordPhysicalStateSection_f {
  uint16_t num_keyword_physical_states;                 // N
  uint16_t num_keyword_physical_states_total_gaussian;  // G
  uint16_t num_keyword_physical_states_dimension;       // D
  const uint32_t* gauss_offset;                         // N Gaussian counts
  const float* inner_product_params;                    // G rows of r4(D)
} KeywordPhysicalStateSection_f;

// User physical states of a converted model (distance form).
typedef struct _UserPhysicalStateSection_f {
  uint16_t num_user_physical_states;                 // Nu
  uint16_t num_user_physical_states_total_gaussian;  // Gu
  uint16_t num_user_physical_states_dimension;       // Du
  const uint32_t* gauss_offset;                      // Nu Gaussian counts
  const float* weight_gconst;                        // Gu constants
  const float* means;                                // Gu rows of r4(Du)
  const float* invvar;                               // Gu rows of r4(Du)
} UserPhysicalStateSection_f;

typedef struct _InnerProductPhysicalStateType_f {
  const KeywordPhysicalStateSection_f* section;  // not owned
  uint32_t* first_gaussian;                      // N entries
  float* cache;                                  // N entries
  uint16_t num_states;
  uint16_t num_gaussians;
  uint16_t dimension;   // D, at most 79
  uint16_t row_length;  // r4(D)
} InnerProductPhysicalStateType_f;

typedef struct _PhysicalStateType_f {
  const UserPhysicalStateSection_f* section;  // not owned
  uint16_t* first_gaussian;                   // N entries
  float* cache;                               // N entries
  uint16_t num_states;
  uint16_t num_gaussians;
  uint16_t dimension;   // D, at most 39
  uint16_t row_length;  // r4(D)
} PhysicalStateType_f;

// Section views of a decoded converted model.
void KeywordPhysicalStateSection_from_FEx(const _OZM_KeywordPhysicalStateType_FEx* section,
                                          KeywordPhysicalStateSection_f* view);
void UserPhysicalStateSection_from_FEx(const _OZM_UserPhysicalStateType_FEx* section, UserPhysicalStateSection_f* view);

// (8N + 14) rounded down to a multiple of 16; 0 for a null section.
uint32_t InnerProductPhysicalState_get_size_f(const KeywordPhysicalStateSection_f* section);
// 0 when init accepts the section: counts summing to G, D at most 79, the
// arrays present; else 1.
int32_t InnerProductPhysicalState_check_f(const KeywordPhysicalStateSection_f* section);
// 1 when the arrays do not fit or the section is inconsistent (counts not
// summing to G, D above 79, missing arrays).
int32_t InnerProductPhysicalState_init_f(InnerProductPhysicalStateType_f* scorer,
                                         const KeywordPhysicalStateSection_f* section, void* block);
int32_t InnerProductPhysicalState_reinit_f(InnerProductPhysicalStateType_f* scorer);
// The augmented vector of 79 floats: x[i]^2, x[i], 1.0.
void InnerProductPhysicalState_compute_sqrfeature_f(const float* feature, float* vector);
// Best Gaussian's inner product; -FLT_MAX for a state without Gaussians.
int32_t InnerProductPhysicalState_process_f(InnerProductPhysicalStateType_f* scorer, int32_t state,
                                            const float* vector, float* score);

// r8(2N) + r8(4N); 0 for a null section.
uint32_t PhysicalState_get_size_f(const UserPhysicalStateSection_f* section);
int32_t PhysicalState_init_f(PhysicalStateType_f* scorer, const UserPhysicalStateSection_f* section, void* block);
int32_t PhysicalState_reinit_f(PhysicalStateType_f* scorer);
// -0.5 times the smallest distance; -2^26 for a state without Gaussians.
int32_t PhysicalState_process_f(PhysicalStateType_f* scorer, int32_t state, const float* feature, float* score);

#ifdef __cplusplus
}
namespace gss {
// Scores every state below `count` whose cache holds the sentinel, exactly
// as InnerProductPhysicalState_process_f would, several rows at a time.
void ip_score_states_f(InnerProductPhysicalStateType_f* scorer, const float* vector, uint32_t count);
}  // namespace gss
#endif

#endif  // TSM_ENGINE_FLOAT_GAUSSIAN_SCORING_F_H
