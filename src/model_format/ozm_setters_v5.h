// Field setters by id and the deep copy of a version-5 model.
//
// ozm_model_set_value / ozm_model_set_array dispatch through three constant
// tables of {id, setter}. Array setters check the element count against the
// counts already in the model, copy the data into a new block tracked by the
// model body (ozm_malloc) and point the field at it; the old array stays where
// it was until the model is destroyed. Counts must therefore be set before the
// arrays they size.
//
// Codes: 0 success, 1 allocation failure, 2 wrong version, 3 unknown id,
// 5 count mismatch (also a total, name length or name area that would not fit
// its 16-bit field), 7 null model, null value, null data with a count above 0,
// or keyword thresholds while L = 0.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*ozm_set_value_global_func)(_OZM_ModelType* model, const void* value);
typedef int32_t (*ozm_set_value_v5_func)(_OZM_ModelTypeV5* body, const void* value);
typedef int32_t (*ozm_set_array_v5_func)(_OZM_ModelTypeV5* body, const void* data, uint32_t count);

typedef struct ozm_set_value_global_entry {
    uint32_t id;
    ozm_set_value_global_func setter;
} ozm_set_value_global_entry;

typedef struct ozm_set_value_v5_entry {
    uint32_t id;
    ozm_set_value_v5_func setter;
} ozm_set_value_v5_entry;

typedef struct ozm_set_array_v5_entry {
    uint32_t id;
    ozm_set_array_v5_func setter;
} ozm_set_array_v5_entry;

#define OZM_SET_VALUE_GLOBAL_TABLE_SIZE 3
#define OZM_SET_VALUE_V5_TABLE_SIZE 22
#define OZM_SET_ARRAY_V5_TABLE_SIZE 35

// Ids 100-102.
extern const ozm_set_value_global_entry encode_set_value_func_table_global[OZM_SET_VALUE_GLOBAL_TABLE_SIZE];
// Ids 200, 300-312, 400-402, 500-502, 600, 623.
extern const ozm_set_value_v5_entry encode_set_value_func_table_v5[OZM_SET_VALUE_V5_TABLE_SIZE];
// Ids 403, 404, 503-506, 601-622, 700, 701, 703, 704, 705, 706, 702.
extern const ozm_set_array_v5_entry encode_set_array_func_table_v5[OZM_SET_ARRAY_V5_TABLE_SIZE];

// Ids 100-102 set the container's global header (any version); every other id
// needs version 5 (else 2) and an entry of the version-5 value table (else 3).
int32_t ozm_model_set_value(_OZM_ModelType* model, uint32_t id, const void* value);
// The count setters (300-303, 400-402, 500-502) refuse with 5 a count that an
// array already set does not hold, so the writer never reads past an array.
// An edit that grows a count and then sets every array the count sizes
// stores the count with ozm_v5_store_count (no such check; 7, 2, 3 as above).
int32_t ozm_v5_store_count(_OZM_ModelType* model, uint32_t id, uint16_t value);
// Ids 100-102: 3; version other than 5: 2; id not in the array table: 3;
// else the setter's result. A count array (607-611, 618, 703, 705) whose
// total asks more of an array already set than it holds is refused with 5,
// as the count setters above.
int32_t ozm_model_set_array(_OZM_ModelType* model, uint32_t id, const void* data, uint32_t count);
// The same without that check: for the edits and the deep copy, which set
// every array a grown total sizes right after it.
int32_t ozm_v5_set_array_unchecked(_OZM_ModelType* model, uint32_t id, const void* data, uint32_t count);

// Value setters (read the field's width from `value`, store, return 0).
int32_t set_global_header_magic_number(_OZM_ModelType* model, const void* value);
int32_t set_global_header_payload_bytes(_OZM_ModelType* model, const void* value);
int32_t set_global_header_model_version(_OZM_ModelType* model, const void* value);
int32_t set_header_feature_kind_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_number_keywords_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_number_users_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_number_keyword_sensitivity_levels_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_number_user_sensitivity_levels_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_keyword_gmap_scale_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_keyword_gmap_ratio_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_user_gmap_scale_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_user_gmap_ratio_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_duration_score_scale_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_frame_skip_rate_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_max_number_of_processing_frame_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_max_smm_buffer_size_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_configuration_forgetting_factor_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_num_keyword_physical_states_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_num_keyword_physical_states_total_gaussian_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_num_keyword_physical_states_dimension_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_num_user_physical_states_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_num_user_physical_states_total_gaussian_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_num_user_physical_states_dimension_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_keyword_model_check_point_unit_frame_length_v5(_OZM_ModelTypeV5* body, const void* value);
int32_t set_keyword_model_user_defined_keyword_bit_flags_v5(_OZM_ModelTypeV5* body, const void* value);

// Array setters.
int32_t set_keyword_physical_state_gauss_offset_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_physical_state_inner_product_params_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_physical_state_gauss_offset_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_physical_state_weight_gconst_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_physical_state_means_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_physical_state_invvar_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_minimum_decision_lengths_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_maximum_decision_lengths_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_keyword_spells_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_locale_id_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_keyword_thresholds_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_rejection_confidence_thresholds_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_number_states_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_number_prev_states_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_number_duration_scores_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_number_end_states_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_number_checkpoint_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_states_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_prev_states_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_duration_scores_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_end_states_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_checkpoints_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_rejection_filler_thresholds_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_number_filler_state_per_keyword_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_number_physical_states_index_for_filler_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_keyword_ends_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_user_threshold_seeds_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_rejection_window_size_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_model_update_counters_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_model_thresholds_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_model_keyword_spells_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_model_num_user_state_per_keyword_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_model_user_physical_state_index_per_user_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_model_num_impostor_state_per_keyword_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_user_model_user_physical_state_index_per_impostor_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);

// In no table and store nothing: 1 when the count matches (K, or the sum of
// field 607), else 5.
int32_t set_keyword_model_number_inital_score_per_keywords_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);
int32_t set_keyword_model_duration_ranges_v5(_OZM_ModelTypeV5* body, const void* data, uint32_t count);

// Deep copy. ozm_model_assigner: 7 for a null container, 1 unless both have
// version 5, else ozm_model_assigner_v5. The copy returns the first non-zero
// result of its setters (a copy that failed halfway is not a success).
int32_t ozm_model_assigner(_OZM_ModelType* src, _OZM_ModelType* dst);
int32_t ozm_model_assigner_v5(_OZM_ModelType* src, _OZM_ModelType* dst);
int32_t ozm_model_assigner_header_v5(const _OZM_ModelTypeV5* src, _OZM_ModelTypeV5* dst);
int32_t ozm_model_assigner_configuration_v5(const _OZM_ModelTypeV5* src, _OZM_ModelTypeV5* dst);
int32_t ozm_model_assigner_keyword_physical_state_v5(_OZM_ModelType* src, _OZM_ModelType* dst);
int32_t ozm_model_assigner_user_physical_state_v5(_OZM_ModelType* src, _OZM_ModelType* dst);
int32_t ozm_model_assigner_keywrod_model_v5(_OZM_ModelType* src, _OZM_ModelType* dst);
int32_t ozm_model_assigner_user_model_v5(_OZM_ModelType* src, _OZM_ModelType* dst);

#ifdef __cplusplus
}  // extern "C"
#endif
