// Deleting keywords, users and keyword-user pairs from a version-5 model, and
// stripping the background (UBM) states of its keywords.
//
// Every removal rebuilds the affected arrays without the removed entries,
// renumbers the indices that pointed past them and stores the new arrays
// through the field setters (tracked blocks owned by the model; the caller's
// blob is never written). A physical state is deleted only when no remaining
// reference uses it: for user states every entry of fields 704 and 706 is
// looked at; several states are deleted in descending index order. After a
// failure in the middle of a deletion the model is partly changed: callers
// serialize only after success and otherwise destroy the model.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

// Null model 7; version other than 5: 1; else ozm_model_deleter_v5.
int32_t ozm_model_deleter(_OZM_ModelType* model, const char* keyword, const char* user);
// Deletion by names: ensemble 9; a name given on a model other than version 5:
// 2; keyword not found 12; user not found 13; neither name 1.
//  - user only: the user's user-defined keywords, then the user;
//  - keyword only: the keyword, then every user left without any pair;
//  - both: the pair.
int32_t ozm_model_deleter_v5(_OZM_ModelType* model, const char* keyword, const char* user);

// Pair (user u, keyword k): keyword k user-defined 17; k or u out of range 8;
// pair not active 16; else 0.
int32_t ozm_model_active_user_delete_v5(_OZM_ModelType* model, int16_t k, uint16_t u);
// Keyword k with its pairs, background state, unshared keyword physical states,
// states, lists, scores and per-keyword entries. The only keyword: 11; k out
// of range 8; another keyword's states, lists, end states or checkpoints
// referring into keyword k's states, lists or duration scores, a list entry
// that one state reads as a count and another as an index, or a list of one
// on a state that would move into the first states of the model (which the
// decoder refuses there): 9, and nothing is changed. List entries are
// renumbered as the states that use them read them. A list that would move
// to entry 0 of field 613 (which no predecessor can name) keeps one zeroed
// entry in front of it.
int32_t ozm_model_keyword_deleter_v5(_OZM_ModelType* model, uint16_t k);
// User u with its pairs (a pair of a user-defined keyword gives 17); u out of
// range 8.
int32_t ozm_model_user_deleter_v5(_OZM_ModelType* model, uint16_t u);
// Deletes every user-defined keyword that user u has an active pair with; 0
// when none is left, else the failing keyword deletion's code.
int32_t ozm_model_user_defined_keyword_deleter_v5(_OZM_ModelType* model, uint16_t u);
// Keyword k's background state; 0 when it has none; k out of range 8.
int32_t ozm_model_delete_ubm_v5(_OZM_ModelType* model, int16_t k);
// One physical state, renumbering every reference to the states after it;
// 1 when s is not below the state count.
int32_t ozm_model_keyword_physical_state_deleter_v5(_OZM_ModelType* model, int16_t s);
int32_t ozm_model_user_physical_state_deleter_v5(_OZM_ModelType* model, int16_t s);

// Deletes the background state of every keyword. Null 7; version other than
// 5: 2. The _v5 form skips those checks.
int32_t ozm_model_stripper(_OZM_ModelType* model);
int32_t ozm_model_stripper_v5(_OZM_ModelType* model);
// *stripped = 1 when no keyword has a background state (or K is 0), else 0.
// Null model or flag 7; version other than 5: 2.
int32_t ozm_model_is_stripped(const _OZM_ModelType* model, uint8_t* stripped);
int32_t ozm_model_is_stripped_v5(const _OZM_ModelType* model, uint8_t* stripped);

#ifdef __cplusplus
}  // extern "C"
#endif
