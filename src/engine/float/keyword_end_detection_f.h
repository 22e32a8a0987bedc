// Keyword end detection of the floating-point engine: the twin of the
// fixed-point module over a converted model. The frame is recorded before
// the tests, the peak search and the threshold test are tolerant, and a wait
// that runs out reports an end offset of -1.
//
// The module reads the model through small views (counts and array
// pointers) that the engine fills from its decoded converted model.
#ifndef TSM_ENGINE_FLOAT_KEYWORD_END_DETECTION_F_H
#define TSM_ENGINE_FLOAT_KEYWORD_END_DETECTION_F_H

#include <stdint.h>

#include "engine/keyword_end_detection.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _KeywordEndDetectionConfiguration_f {
  uint16_t number_keywords;                    // K
  uint16_t number_keyword_sensitivity_levels;  // L
} KeywordEndDetectionConfiguration_f;

typedef struct _KeywordEndDetectionModel_f {
  const float* keyword_thresholds;   // 605, K rows of L (any alignment)
  const void* keyword_ends;          // 620, K 8-byte records (any alignment)
} KeywordEndDetectionModel_f;

typedef struct _KeywordEndDetectionResultType_f {
  uint32_t found;
  float score;
  uint16_t length;
  int16_t end_offset;
} _KeywordEndDetectionResultType_f;

typedef struct _KeywordEndDetectionType_f {
  KeywordEndDetectionConfiguration_f configuration;  // copies of the views
  KeywordEndDetectionModel_f keyword_model;
  uint32_t mask;
  uint16_t max_wait;  // X*
  uint16_t frames_waited;
  float* score_history;      // X* entries
  uint16_t* length_history;  // X* entries
  uint16_t write_position;
  _KeywordEndDetectionResultType_f result;
} _KeywordEndDetectionType_f;

// r8(4 X*) + r8(2 X*); 0 when K = 0.
int32_t KeywordEndDetection_get_size_f(const KeywordEndDetectionConfiguration_f* configuration,
                                       const KeywordEndDetectionModel_f* keyword_model, uint32_t* size);
int32_t KeywordEndDetection_init_f(_KeywordEndDetectionType_f* module, const uint32_t* mask,
                                   const KeywordEndDetectionConfiguration_f* configuration,
                                   const KeywordEndDetectionModel_f* keyword_model, void* buffer);
int32_t KeywordEndDetection_reinit_f(_KeywordEndDetectionType_f* module);
int32_t KeywordEndDetection_isEnabled_f(const _KeywordEndDetectionType_f* module, int32_t keyword);
// Note the argument order: length before score.
int32_t KeywordEndDetection_process_f(_KeywordEndDetectionType_f* module, int32_t keyword, int16_t length,
                                      float score);
int32_t KeywordEndDetection_get_result_f(const _KeywordEndDetectionType_f* module,
                                         _KeywordEndDetectionResultType_f* result);

#ifdef __cplusplus
}
static_assert(sizeof(_KeywordEndDetectionResultType_f) == 12, "float keyword-end result layout");
#endif

#endif  // TSM_ENGINE_FLOAT_KEYWORD_END_DETECTION_F_H
