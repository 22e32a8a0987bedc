// Multiple keyword detection of the fixed-point engine: a Viterbi search over
// keyword state graphs with explicit durations, one filler path per keyword,
// per-frame confidences against the filler, detection at the keyword's
// target sensitivity level, rejection counters and a periodic rebase that
// keeps the 32-bit sums small. All memory comes from one caller buffer of
// the size that MultipleKeywordDetection_get_size reports; the model is
// never written.
#ifndef TSM_ENGINE_KEYWORD_DETECTION_H
#define TSM_ENGINE_KEYWORD_DETECTION_H

#include <stdint.h>

#include "engine/gaussian_scoring.h"
#include "engine/keyword_detection_core.h"
#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KWS_DEAD_SCORE (-1073741824)  // -2^30: a slot without a path
#define KWS_NO_CONFIDENCE (-32768)    // entry score when there is none

// Results.
#define KWS_OK 0
#define KWS_FAILED 1       // set-up refused, or a frame could not be scored
#define KWS_NO_MODEL 4     // configuration or model missing

typedef struct _MultipleKeywordDetectionResultEntryType {
  int16_t score;           // confidence, Q15; -32768 when there is none
  int16_t length;          // frames
  int16_t clamped_length;  // length limited to Lmax - 1
  int32_t filler_score;    // filler path score over the clamped span
  uint8_t detected;
} _MultipleKeywordDetectionResultEntryType;

typedef struct _MultipleKeywordDetectionResultType {
  int16_t anyDetected;
  _MultipleKeywordDetectionResultEntryType* entries;  // K entries
} _MultipleKeywordDetectionResultType;

typedef struct _MultipleKeywordDetectionType {
  const _OZM_ConfigurationTypeV5* configuration;
  const _OZM_KeywordModelTypeV5* keyword_model;
  uint8_t* active;           // K
  uint16_t* target_levels;   // K
  int16_t S, F, Lmax, Dmin, E;
  uint16_t* end_state_keywords;  // E
  uint8_t* state_keywords;       // S
  uint8_t* live;                 // S
  int32_t* slot_scores;          // Z
  uint16_t* slot_bases;          // S
  int32_t** filler_rings;        // F rings of Lmax cumulative filler scores
  int16_t* slot_lengths;         // Z
  int32_t frame_counter;
  int32_t rebase_counter;
  int16_t ring_position;
  uint16_t* hold_counters;         // K
  int32_t* long_term_sums;         // F
  int32_t* span_filler_averages;   // K, Q11
  uint16_t* long_term_counts;      // F
  InnerProductPhysicalStateType scorer;
  _MultipleKeywordDetectionResultType result;
  // The graph as validated at init.
  KeywordSearchTopology topology;
} _MultipleKeywordDetectionType;

// 4 without configuration, model or physical states; 1 for a model that
// cannot be searched safely (indices out of range, a minimum duration of 0,
// decision lengths of 0 or beyond 16 bits); else 0 with the byte count.
int32_t MultipleKeywordDetection_get_size(const _OZM_ConfigurationTypeV5* configuration,
                                          const _OZM_KeywordModelTypeV5* keyword_model,
                                          const _OZM_KeywordPhysicalStateTypeV5* physical_states,
                                          const uint8_t* active, uint32_t* size);
// thresholds: per-keyword sensitivity percentages; values of L - 1 or more
// are replaced by L - 1. buffer: 8-byte aligned, get_size bytes.
int32_t MultipleKeywordDetection_init(_MultipleKeywordDetectionType* module,
                                      const _OZM_ConfigurationTypeV5* configuration,
                                      const _OZM_KeywordModelTypeV5* keyword_model,
                                      const _OZM_KeywordPhysicalStateTypeV5* physical_states, const uint8_t* active,
                                      uint8_t* thresholds, void* buffer);
int32_t MultipleKeywordDetection_reinit(_MultipleKeywordDetectionType* module);
// One frame of 39 Q11 features; reuse != 0 keeps the previous frame's state
// scores. 1 when a state score cannot be computed or is saturated.
int32_t MultipleKeywordDetection_process(_MultipleKeywordDetectionType* module, const int16_t* feature,
                                         int32_t reuse);
int32_t MultipleKeywordDetection_get_result(const _MultipleKeywordDetectionType* module,
                                            _MultipleKeywordDetectionResultType* summary);
int32_t MultipleKeywordDetection_extract_target_threshold(const _MultipleKeywordDetectionType* module,
                                                          int32_t keyword, int16_t* threshold);
int32_t MultipleKeywordDetection_check_rejection(const _MultipleKeywordDetectionType* module, int32_t* flag);
int32_t MultipleKeywordDetection_get_filler_score(const _MultipleKeywordDetectionType* module, int32_t state,
                                                  int32_t ring_index, int32_t* score);

// Steps of process.
int32_t MultipleKeywordDetection_search(_MultipleKeywordDetectionType* module);
int32_t MultipleKeywordDetection_update_result(_MultipleKeywordDetectionType* module,
                                               _MultipleKeywordDetectionResultType* summary);
int32_t MultipleKeywordDetection_update_rejection_result(_MultipleKeywordDetectionType* module);
int32_t MultipleKeywordDetection_rebase(_MultipleKeywordDetectionType* module);
int32_t MultipleKeywordDetection_update_rejection(_MultipleKeywordDetectionType* module, int32_t filler,
                                                  int32_t score);
// Confidence in Q15 of a path of `length` frames whose score exceeds the
// filler score by sat32(score - filler_score); a path of no frames has no
// confidence (-32768, result 1).
int32_t MultipleKeywordDetection_compute_confidence(const _MultipleKeywordDetectionType* module, int32_t score,
                                                    int32_t filler_score, int32_t length, int16_t* confidence);

// Live-state walks over the model's graph; neither writes into the model.
// With a stack of S entries: marks (S bytes) := 1 for every live state;
// returns the number of live states, -1 for an inconsistent graph.
int32_t MultipleKeywordDetection_travel_nodes(int16_t S, const _OZM_ConfigurationTypeV5* configuration,
                                              const _OZM_KeywordModelTypeV5* keyword_model, const uint8_t* active,
                                              uint32_t* stack, uint8_t* marks);
// Without a stack (marks kept in scratch memory of its own): returns the
// number of duration slots of the live states, -1 for an inconsistent graph.
int32_t MultipleKeywordDetection_travel_nodes_no_stack(int16_t S, const _OZM_ConfigurationTypeV5* configuration,
                                                       const _OZM_KeywordModelTypeV5* keyword_model,
                                                       const uint8_t* active);
// The walks leave the model untouched, so there is nothing to roll back: 0.
int32_t MultipleKeywordDetection_travel_model_rollback(int16_t S, const _OZM_KeywordModelTypeV5* keyword_model);

#ifdef __cplusplus
}
static_assert(sizeof(_MultipleKeywordDetectionResultEntryType) == 16, "result entry is 16 bytes");
#endif

#endif  // TSM_ENGINE_KEYWORD_DETECTION_H
