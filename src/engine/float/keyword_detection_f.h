// Multiple keyword detection of the floating-point engine: the twin of the
// fixed-point search over a converted (floating-point) model. Scores are
// floats without saturation, every comparison is tolerant, the dead value is
// -2^26, and the rebase subtracts one maximum from all keywords and keeps
// the accumulated offset.
//
// The module reads the model through small views (counts and array
// pointers), which the engine fills from its decoded converted model; the
// module keeps its own copies of the views.
#ifndef TSM_ENGINE_FLOAT_KEYWORD_DETECTION_F_H
#define TSM_ENGINE_FLOAT_KEYWORD_DETECTION_F_H

#include <stdint.h>

#include "engine/float/gaussian_scoring_f.h"
#include "engine/keyword_detection_core.h"
#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KWS_DEAD_SCORE_F (-67108864.0f)  // -2^26
#define KWS_NO_CONFIDENCE_F (-1.0f)      // entry score when there is none

// The configuration values the search reads.
typedef struct _KeywordDetectionConfiguration_f {
  uint16_t number_keywords;                    // K
  uint16_t number_keyword_sensitivity_levels;  // L
  float keyword_gmap_scale;
  float keyword_gmap_ratio;
  uint16_t max_smm_buffer_size;  // rebase period
} KeywordDetectionConfiguration_f;

// The keyword-model arrays the search reads (field ids in the comments).
typedef struct _KeywordDetectionModel_f {
  const uint16_t* minimum_decision_lengths;             // 601
  const uint16_t* maximum_decision_lengths;             // 602
  const float* keyword_thresholds;                      // 605, K rows of L
  const float* rejection_confidence_thresholds;         // 606
  const uint16_t* number_states_per_keywords;           // 607
  const uint16_t* number_prev_states_per_keywords;      // 608
  const uint16_t* number_duration_scores_per_keywords;  // 609
  const uint16_t* number_end_states_per_keywords;       // 610
  const _OZM_KeywordStateTypeV5* states_per_keywords;   // 612
  const int16_t* prev_states_per_keywords;              // 613
  const float* duration_scores;                         // 614
  const uint16_t* end_states;                           // 615
  const float* rejection_filler_thresholds;             // 617
  const uint16_t* number_filler_state_per_keyword;      // 618
  const uint16_t* number_physical_states_index_for_filler;  // 619
  const uint16_t* rejection_window_size;                // 622
} KeywordDetectionModel_f;

typedef struct _MultipleKeywordDetectionResultEntryType_f {
  float score;             // -1.0 when there is none
  int16_t length;          // frames
  int16_t clamped_length;  // length limited to Lmax - 1
  float filler_score;
  uint8_t detected;
} _MultipleKeywordDetectionResultEntryType_f;

typedef struct _MultipleKeywordDetectionResultType_f {
  int16_t anyDetected;
  _MultipleKeywordDetectionResultEntryType_f* entries;  // K entries
} _MultipleKeywordDetectionResultType_f;

typedef struct _MultipleKeywordDetectionType_f {
  KeywordDetectionConfiguration_f configuration;
  KeywordDetectionModel_f keyword_model;
  uint8_t* active;
  uint16_t* target_levels;
  int16_t S, F, Lmax, Dmin, E;
  uint16_t* end_state_keywords;
  uint8_t* state_keywords;
  uint8_t* live;
  float* slot_scores;
  uint16_t* slot_bases;
  float** filler_rings;
  int16_t* slot_lengths;
  int32_t frame_counter;
  int32_t rebase_counter;
  float rebase_offset;  // sum of everything the rebases subtracted
  int16_t ring_position;
  uint16_t* hold_counters;
  float* long_term_sums;
  float* span_filler_averages;
  uint16_t* long_term_counts;
  InnerProductPhysicalStateType_f scorer;
  _MultipleKeywordDetectionResultType_f result;
  KeywordSearchTopology topology;
  KeywordPhysicalStateSection_f physical_states;  // the scorer's section
} _MultipleKeywordDetectionType_f;

// The views of the search over a decoded converted model.
void MultipleKeywordDetection_views_from_FEx(const _OZM_ModelBodyType_FEx* model,
                                             KeywordDetectionConfiguration_f* configuration,
                                             KeywordDetectionModel_f* keyword_model,
                                             KeywordPhysicalStateSection_f* physical_states);

int32_t MultipleKeywordDetection_get_size_f(const KeywordDetectionConfiguration_f* configuration,
                                            const KeywordDetectionModel_f* keyword_model,
                                            const KeywordPhysicalStateSection_f* physical_states,
                                            const uint8_t* active, uint32_t* size);
int32_t MultipleKeywordDetection_init_f(_MultipleKeywordDetectionType_f* module,
                                        const KeywordDetectionConfiguration_f* configuration,
                                        const KeywordDetectionModel_f* keyword_model,
                                        const KeywordPhysicalStateSection_f* physical_states, const uint8_t* active,
                                        uint8_t* thresholds, void* buffer);
int32_t MultipleKeywordDetection_reinit_f(_MultipleKeywordDetectionType_f* module);
int32_t MultipleKeywordDetection_process_f(_MultipleKeywordDetectionType_f* module, const float* feature,
                                           int32_t reuse);
int32_t MultipleKeywordDetection_get_result_f(const _MultipleKeywordDetectionType_f* module,
                                              _MultipleKeywordDetectionResultType_f* summary);
int32_t MultipleKeywordDetection_extract_target_threshold_f(const _MultipleKeywordDetectionType_f* module,
                                                            int32_t keyword, float* threshold);
int32_t MultipleKeywordDetection_check_rejection_f(const _MultipleKeywordDetectionType_f* module, int32_t* flag);
int32_t MultipleKeywordDetection_get_filler_score_f(const _MultipleKeywordDetectionType_f* module, int32_t state,
                                                    int32_t ring_index, float* score);
int32_t MultipleKeywordDetection_search_f(_MultipleKeywordDetectionType_f* module);
int32_t MultipleKeywordDetection_update_result_f(_MultipleKeywordDetectionType_f* module,
                                                 _MultipleKeywordDetectionResultType_f* summary);
int32_t MultipleKeywordDetection_update_rejection_result_f(_MultipleKeywordDetectionType_f* module);
int32_t MultipleKeywordDetection_rebase_f(_MultipleKeywordDetectionType_f* module);
int32_t MultipleKeywordDetection_update_rejection_f(_MultipleKeywordDetectionType_f* module, int32_t filler,
                                                    float score);
// gmap_scale * (gmap_ratio * score - filler_score) / length; a path of no
// frames has no confidence (-1.0, result 1).
int32_t MultipleKeywordDetection_compute_confidence_f(const _MultipleKeywordDetectionType_f* module, int32_t length,
                                                      float* confidence, float score, float filler_score);
// The live-state walks over the views, as their fixed-point twins: with a
// stack of S entries, marks (S bytes) := 1 for every live state and the
// number of live states; without, the number of duration slots of the live
// states. -1 for an inconsistent graph. Neither writes into the model.
int32_t MultipleKeywordDetection_travel_nodes_f(int16_t S, const KeywordDetectionConfiguration_f* configuration,
                                                const KeywordDetectionModel_f* keyword_model, const uint8_t* active,
                                                uint32_t* stack, uint8_t* marks);
int32_t MultipleKeywordDetection_travel_nodes_no_stack_f(int16_t S, const KeywordDetectionConfiguration_f* configuration,
                                                         const KeywordDetectionModel_f* keyword_model,
                                                         const uint8_t* active);
int32_t MultipleKeywordDetection_travel_model_rollback_f(int16_t S, const KeywordDetectionModel_f* keyword_model);

#ifdef __cplusplus
}
static_assert(sizeof(_MultipleKeywordDetectionResultEntryType_f) == 16, "result entry is 16 bytes");
#endif

#endif  // TSM_ENGINE_FLOAT_KEYWORD_DETECTION_F_H
