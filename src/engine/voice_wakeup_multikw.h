// VoiceWakeupMultiKW: the fixed-point keyword engine as a caller sees it.
// Plain functions over three caller-owned records (parameters, engine data,
// report) and one work buffer sized by VoiceWakeupMultiKW_get_size. Per
// 10 ms of 16 kHz PCM, VoiceWakeupMultiKW_process runs the front end, the
// optional activity gate and end-point detector, the feature normaliser,
// keyword search, user verification and keyword-end detection, and advances
// the engine's state machine; VoiceWakeupMultiKW_get_result hands out the
// report and the status and rearms the engine after a decision. The engine
// allocates nothing.
//
// Calling order: get_size, allocate (8-byte aligned), init (which ends with
// reinit), then per 10 ms process and, when it returns 0, get_result.
#ifndef TSM_ENGINE_VOICE_WAKEUP_MULTIKW_H
#define TSM_ENGINE_VOICE_WAKEUP_MULTIKW_H

#include <stdint.h>

#include "engine/energy_epd.h"
#include "engine/feature_normalizer.h"
#include "engine/front_end.h"
#include "engine/keyword_detection.h"
#include "engine/keyword_end_detection.h"
#include "engine/swbix.h"
#include "engine/user_verification.h"
#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

// Engine status.
typedef enum VoiceWakeupEngineStatus {
  VOICE_WAKEUP_STATUS_INITIALISING = 0,
  VOICE_WAKEUP_STATUS_SEARCHING = 1,
  VOICE_WAKEUP_STATUS_DETECTED = 2,
  VOICE_WAKEUP_STATUS_REJECTED = 4,
  VOICE_WAKEUP_STATUS_WAITING_FOR_END = 5
} VoiceWakeupEngineStatus;

// Engine results.
typedef enum VoiceWakeupReturnCode {
  VOICE_WAKEUP_DONE = 0,
  VOICE_WAKEUP_INVALID = 1,        // invalid record, no frame on a flush, inconsistent state
  VOICE_WAKEUP_MORE_INPUT = 2,     // frame incomplete, front end / gate / normaliser not producing
  VOICE_WAKEUP_NO_SECTIONS = 4,    // missing model sections in sizing
  VOICE_WAKEUP_BAD_INPUT = 5,      // null samples with a count, count below 1, bad front-end window
  VOICE_WAKEUP_BAD_MODEL = 6,      // not a decodable version-5 model
  VOICE_WAKEUP_COUNTER_LIMIT = 7,  // a frame counter reached its limit
  VOICE_WAKEUP_NOT_ENABLED = 8     // neither keyword detection nor user verification
} VoiceWakeupReturnCode;

#define VOICE_WAKEUP_MODE_KEYWORD_DETECTION 0x01u
#define VOICE_WAKEUP_MODE_USER_VERIFICATION 0x02u
#define VOICE_WAKEUP_MODE_KEEP_STATE 0x08u

#define VOICE_WAKEUP_FRAME_SAMPLES 160
#define VOICE_WAKEUP_FRONT_END_BYTES 10840u
#define VOICE_WAKEUP_DEFAULT_GATE_THRESHOLD (-4500)

// Filled by the caller.
typedef struct _VoiceWakeupMultiKWParamType {
  uint8_t mode;                // bit 0 keyword detection, bit 1 user verification, bit 3 keep state
  uint8_t* active_flags;       // K + A bytes: keywords, then pairs in pair order
  uint16_t gain;               // Q8, 256 = unity
  int32_t epd_rise_level;      // Q15
  int32_t epd_fall_level;      // Q15
  uint8_t num_entries;         // K + A
  uint8_t* thresholds;         // K + A sensitivity percentages 0-99
  uint8_t report_rejections;
  uint8_t activity_gate;
  uint32_t model_size;
  const uint8_t* model_data;   // version-5 model file; must outlive the engine
  const uint8_t* classifier_map;  // null: the built-in map
  int32_t classifier_threshold;   // ignored without a map (-4500 is used)
  uint32_t keyword_end_mask;      // bit k: keyword end detection for keyword k
} _VoiceWakeupMultiKWParamType;

typedef struct _VoiceWakeupMultiKWReportType {
  uint32_t size;        // K + A
  uint8_t* levels;      // K + A confidence levels: keywords, then pairs
  int32_t keyword_end_offset;  // frames
} _VoiceWakeupMultiKWReportType;

typedef struct _VoiceWakeupKeywordEndResultType {
  int16_t found;
  int16_t score;
  int16_t length;
  int16_t end_offset;
} _VoiceWakeupKeywordEndResultType;

typedef struct _VoiceWakeupMultiKWDataType {
  uint8_t mode;
  uint8_t keyword_detection;
  uint8_t user_verification;
  uint8_t keep_state;
  uint8_t frame_skipping;
  uint8_t report_rejections;
  uint8_t activity_gate;
  uint8_t epd_tracking;
  uint16_t gain;
  int16_t epd_rise_level;
  int16_t epd_fall_level;
  _OZM_ModelType model;
  SwBix gate;
  _FeatureExtractionParamType front_end_params;
  _FeatureExtractionDataType front_end;
  MultipleFeatureNormalizerType normalizer;
  _MultipleKeywordDetectionType keyword_search;
  _MultipleUserVerificationType user_verifier;
  Epd epd;
  _KeywordEndDetectionType keyword_end;
  int16_t best_keyword;  // -1 none
  int16_t best_pair;     // -1 none
  _MultipleKeywordDetectionResultType keyword_result;      // entries: K, the engine's copy
  _MultipleKeywordDetectionResultType detection_snapshot;  // entries: K
  _MultipleUserVerificationResultType pair_result;         // entries: A
  _VoiceWakeupKeywordEndResultType keyword_end_result;
  int16_t frame[VOICE_WAKEUP_FRAME_SAMPLES];
  int16_t buffered;
  uint16_t status;
  uint32_t report_size;
  uint8_t* report_levels;
  int32_t report_keyword_end_offset;
  int16_t fast_follow;
  uint16_t keyword_feature_kind;  // 0 MVA, 1 MRA
  uint16_t user_feature_kind;
  uint16_t num_keywords;  // K
  uint16_t num_pairs;     // A
  int16_t epd_state;      // last state of the end-point detector
} _VoiceWakeupMultiKWDataType;

int32_t VoiceWakeupMultiKW_get_feature_extraction_param(_FeatureExtractionParamType* params);
int32_t VoiceWakeupMultiKW_get_size(const _VoiceWakeupMultiKWParamType* param, uint32_t* size);
int32_t VoiceWakeupMultiKW_get_num_models(const _VoiceWakeupMultiKWParamType* param, uint16_t* num_keywords,
                                          uint16_t* num_pairs);
int32_t VoiceWakeupMultiKW_compute_peak_cycles_per_frame(const _VoiceWakeupMultiKWParamType* param,
                                                         uint32_t* cycles);
int32_t VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(
    const _VoiceWakeupMultiKWParamType* param, int32_t* delay);
// Writes the clamped percentages back into the parameter's thresholds.
int32_t VoiceWakeupMultiKW_init(_VoiceWakeupMultiKWDataType* data, _VoiceWakeupMultiKWParamType* param,
                                void* buffer);
int32_t VoiceWakeupMultiKW_reinit(_VoiceWakeupMultiKWDataType* data);

// One call per 10 ms (160 samples); null samples with count 0 flushes.
int32_t VoiceWakeupMultiKW_process(_VoiceWakeupMultiKWDataType* data, const int16_t* samples, int32_t count);
// report->levels must hold K + A bytes.
int32_t VoiceWakeupMultiKW_get_result(_VoiceWakeupMultiKWDataType* data, _VoiceWakeupMultiKWReportType* report,
                                      uint16_t* status);

int32_t VoiceWakeupMultiKW_process_feature(_VoiceWakeupMultiKWDataType* data, int32_t reuse);
int32_t VoiceWakeupMultiKW_status_update(_VoiceWakeupMultiKWDataType* data, int32_t rejection,
                                         int32_t epd_state);
int32_t VoiceWakeupMultiKW_generate_report(_VoiceWakeupMultiKWDataType* data);
int32_t VoiceWakeupMultiKW_isDetected(const _VoiceWakeupMultiKWDataType* data);
int32_t VoiceWakeupMultiKW_find_best_keywordIdx(const _VoiceWakeupMultiKWDataType* data, int16_t* index);
int32_t VoiceWakeupMultiKW_find_best_activeUserIdx(const _VoiceWakeupMultiKWDataType* data, int16_t* index);
// The largest index below count whose threshold (any alignment) is at or
// below the score; 0 when there is none.
int32_t VoiceWakeupMultiKW_convert_confidence_level(int16_t score, const int16_t* thresholds, int32_t count,
                                                    int32_t* level);
int32_t VoiceWakeupMultiKW_frame_skipping_available(const _VoiceWakeupMultiKWDataType* data, int32_t* toggle);

#ifdef __cplusplus
}
static_assert(sizeof(_VoiceWakeupKeywordEndResultType) == 8, "keyword-end result is four 16-bit values");
#endif

#endif  // TSM_ENGINE_VOICE_WAKEUP_MULTIKW_H
