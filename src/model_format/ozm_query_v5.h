// Read-only queries over a decoded version-5 model: Gaussian offsets of
// physical states, per-keyword totals and offsets, the keyword-user
// association and pair index, and the name <-> index lookups.
//
// Every array of the model is read through the unaligned readers of
// ozm_model.h; an array that was never set (null) counts as empty.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

// Index returned by the index lookups on a miss.
#define OZM_NO_INDEX 0xFFFFu
#define OZM_NO_GAUSS_OFFSET 0xFFFFFFFFu

// ---------------------------------------------------------------------------
// Offsets and totals (no null or version checks).

// First Gaussian row of physical state s (sum of the counts of states 0..s-1);
// OZM_NO_GAUSS_OFFSET when s is not below the state count.
uint32_t ozm_model_keyword_physical_state_get_gauss_offset(const _OZM_ModelType* model, uint16_t s);
uint32_t ozm_model_user_physical_state_get_gauss_offset(const _OZM_ModelType* model, uint16_t s);

// Sums of fields 607-611 over all keywords, and over keywords 0..k-1 (a k
// above K sums the K keywords that exist).
uint32_t ozm_model_get_keyword_model_total_num_states(const _OZM_ModelType* model);
uint32_t ozm_model_get_keyword_model_states_offset(const _OZM_ModelType* model, uint16_t k);
uint32_t ozm_model_get_keyword_model_total_num_prev_states(const _OZM_ModelType* model);
uint32_t ozm_model_get_keyword_model_prev_states_offset(const _OZM_ModelType* model, uint16_t k);
uint32_t ozm_model_get_keyword_model_total_num_duration_scores(const _OZM_ModelType* model);
uint32_t ozm_model_get_keyword_model_duration_scores_offset(const _OZM_ModelType* model, uint16_t k);
uint32_t ozm_model_get_keyword_model_total_num_end_states(const _OZM_ModelType* model);
uint32_t ozm_model_get_keyword_model_end_states_offset(const _OZM_ModelType* model, uint16_t k);
uint32_t ozm_model_get_keyword_model_total_num_checkpoints(const _OZM_ModelType* model);
uint32_t ozm_model_get_keyword_model_checkpoints_offset(const _OZM_ModelType* model, uint16_t k);

// Sum of the U*K association entries (703) / of the (U+1)*K impostor flags (705).
uint32_t ozm_model_get_user_model_total_num_user_physical_states(const _OZM_ModelType* model);
uint32_t ozm_model_get_user_model_total_num_impostor_physical_states(const _OZM_ModelType* model);

// -1 when k >= K or u >= U; else 1 when the pair (u, k) is active, else 0.
int32_t ozm_model_get_keyword_user_association(const _OZM_ModelType* model, uint16_t k, uint16_t u);

// ---------------------------------------------------------------------------
// Name and pair lookups. The checked forms test, in order: null model (7),
// version other than 5 (2), then the checks of the _v5 forms.

// k < 0 or k >= K: 8; out null: 7; else name k is copied into the 200-byte
// buffer `out` (at most 199 characters, byte 199 set to 0) and 0.
int32_t ozm_model_get_keyword_spell(const _OZM_ModelType* model, int16_t k, char* out);
int32_t ozm_model_get_keyword_spell_v5(const _OZM_ModelType* model, int16_t k, char* out);
int32_t ozm_model_get_keyword_spell_v5_FEx(const _OZM_ModelType* model, int16_t k, char* out);

// index null: 7; name null: *index = 0xFFFF, 7; first keyword named `name`:
// *index = k, 0; none: *index = 0xFFFF, 12.
int32_t ozm_model_get_keyword_index(const _OZM_ModelType* model, const char* name, uint16_t* index);
int32_t ozm_model_get_keyword_index_v5(const _OZM_ModelType* model, const char* name, uint16_t* index);
int32_t ozm_model_get_keyword_index_v5_FEx(const _OZM_ModelType* model, const char* name, uint16_t* index);

// As the keyword forms over the user names; a miss gives 13.
int32_t ozm_model_get_user_spell(const _OZM_ModelType* model, int16_t u, char* out);
int32_t ozm_model_get_user_spell_v5(const _OZM_ModelType* model, int16_t u, char* out);
int32_t ozm_model_get_user_index(const _OZM_ModelType* model, const char* name, uint16_t* index);
int32_t ozm_model_get_user_index_v5(const _OZM_ModelType* model, const char* name, uint16_t* index);

// index null: 7; k or u out of range: *index = 0xFFFF, 8; pair (u, k) not
// active: *index = 0xFFFF, 16; else *index = the pair index, 0.
int32_t ozm_model_get_active_user_index(const _OZM_ModelType* model, int16_t k, int16_t u, uint16_t* index);
int32_t ozm_model_get_active_user_index_v5(const _OZM_ModelType* model, int16_t k, int16_t u, uint16_t* index);

// ---------------------------------------------------------------------------
// Building blocks shared by the codec (and by the converted-model lookups,
// whose records hold the same names and association arrays elsewhere).

// Sum of n u16 entries of an array that may sit at any alignment; 0 for null.
uint64_t ozm_v5_sum_u16(const void* array, uint64_t n);

// Totals of a version-5 body, summed exactly (no 16-bit wrap).
typedef struct ozm_v5_totals {
    uint64_t states;           // S: field 607
    uint64_t prev_states;      // P: field 608
    uint64_t duration_scores;  // Dd: field 609
    uint64_t end_states;       // E: field 610
    uint64_t checkpoints;      // C: field 611
    uint64_t fillers;          // F: field 618
    uint64_t active_pairs;     // A': sum of field 703
    uint64_t impostors;        // I': sum of field 705
} ozm_v5_totals;
void ozm_v5_get_totals(const _OZM_ModelTypeV5* body, ozm_v5_totals* totals);

// Copies name k of a names area (`names_bytes` bytes, names back to back,
// found by walking `lengths`) into the 200-byte buffer `out`, never reading
// past the area; byte 199 is set to 0. A name outside the area comes out empty.
void ozm_names_copy(const char* names, uint32_t names_bytes, const uint16_t* lengths, uint32_t count,
                    uint32_t k, char* out);
// Index of the first name equal to `name` (NUL-terminated comparison bounded
// by the area), or -1.
int32_t ozm_names_find(const char* names, uint32_t names_bytes, const uint16_t* lengths, uint32_t count,
                       const char* name);
// Number of non-zero entries of `matrix` before position `position`.
uint32_t ozm_count_nonzero_before(const uint16_t* matrix, uint64_t position);

#ifdef __cplusplus
}  // extern "C"
#endif
