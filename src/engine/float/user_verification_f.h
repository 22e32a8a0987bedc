// Multiple user verification of the floating-point engine: the twin of the
// fixed-point module over a converted model. History entries are plain
// float differences, a pair score is their mean, and the threshold test is
// tolerant; -512.0 marks a pair without a score.
//
// The module reads the model through small views that the engine fills from
// its decoded converted model; the module keeps copies of them.
#ifndef TSM_ENGINE_FLOAT_USER_VERIFICATION_F_H
#define TSM_ENGINE_FLOAT_USER_VERIFICATION_F_H

#include <stdint.h>

#include "engine/float/gaussian_scoring_f.h"
#include "engine/user_verification.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MUV_NO_SCORE_F (-512.0f)

typedef struct _UserVerificationConfiguration_f {
  uint16_t number_keywords;                 // K
  uint16_t number_users;                    // U
  uint16_t number_user_sensitivity_levels;  // Lu
  uint16_t number_active_users;             // A
} UserVerificationConfiguration_f;

// Keyword-model arrays that set the history length.
typedef struct _UserVerificationKeywordModel_f {
  const uint16_t* maximum_decision_lengths;  // 602, K
  const void* keyword_ends;                  // 620, K 8-byte records
} UserVerificationKeywordModel_f;

typedef struct _UserVerificationUserModel_f {
  const float* thresholds;                                // 701, A rows of Lu
  const uint16_t* num_user_state_per_keyword;             // 703, U x K
  const uint16_t* user_physical_state_index_per_user;     // 704, A
  const uint16_t* num_impostor_state_per_keyword;         // 705, (U + 1) x K
  const uint16_t* user_physical_state_index_per_impostor; // 706
} UserVerificationUserModel_f;

typedef struct _MultipleUserVerificationResultEntryType_f {
  float score;  // mean user-minus-background score; -512.0 when none
  uint8_t verified;
} _MultipleUserVerificationResultEntryType_f;

typedef struct _MultipleUserVerificationResultType_f {
  int16_t anyVerified;
  _MultipleUserVerificationResultEntryType_f* entries;  // A entries, caller's
} _MultipleUserVerificationResultType_f;

typedef struct _MultipleUserVerificationType_f {
  UserVerificationConfiguration_f configuration;
  UserVerificationUserModel_f user_model;
  uint8_t* active;
  uint16_t* target_levels;
  int16_t H;
  float* history;  // A rows of H
  PhysicalStateType_f scorer;
  int16_t write_position;
  int16_t frames_filled;
  uint32_t impostors;
  UserPhysicalStateSection_f physical_states;  // the scorer's section
} _MultipleUserVerificationType_f;

// r8(2Nu) + r8(4Nu) + r8(2A) + r8(A) + r8(4 H A).
int32_t MultipleUserVerification_get_size_f(const UserVerificationConfiguration_f* configuration,
                                            const UserVerificationKeywordModel_f* keyword_model,
                                            const UserPhysicalStateSection_f* user_physical_states,
                                            uint32_t* size);
int32_t MultipleUserVerification_init_f(_MultipleUserVerificationType_f* module,
                                        const UserVerificationConfiguration_f* configuration,
                                        const UserVerificationKeywordModel_f* keyword_model,
                                        const UserVerificationUserModel_f* user_model,
                                        const UserPhysicalStateSection_f* user_physical_states,
                                        const uint8_t* pair_active, uint8_t* pair_thresholds, void* buffer);
int32_t MultipleUserVerification_reinit_f(_MultipleUserVerificationType_f* module);
int32_t MultipleUserVerification_process_f(_MultipleUserVerificationType_f* module, const float* feature);
int32_t MultipleUserVerification_get_result_f(const _MultipleUserVerificationType_f* module, int32_t keyword,
                                              int32_t length, int32_t offset,
                                              _MultipleUserVerificationResultType_f* summary);
int32_t MultipleUserVerification_extract_target_threshold_f(const _MultipleUserVerificationType_f* module,
                                                            int32_t pair, float* threshold);
int32_t MultipleUserVerification_is_verified_f(const _MultipleUserVerificationType_f* module,
                                               const _MultipleUserVerificationResultEntryType_f* results,
                                               int32_t keyword);
int32_t MultipleUserVerification_is_enabled_f(const _MultipleUserVerificationType_f* module, int32_t keyword);

#ifdef __cplusplus
}
static_assert(sizeof(_MultipleUserVerificationResultEntryType_f) == 8, "float pair result entry is 8 bytes");
#endif

#endif  // TSM_ENGINE_FLOAT_USER_VERIFICATION_F_H
