// VoiceWakeupMultiKW_*_f: the floating-point keyword engine, the same engine
// as engine/voice_wakeup_multikw.h computed in single precision over a
// converted (version 501) model. Plain functions over three caller-owned
// records (parameters, engine data, report) and one work buffer sized by
// VoiceWakeupMultiKW_get_size_f; nothing is allocated.
//
// Differences from the fixed engine: no activity gate and no report
// rejections; the end-point detector and the rejection check run on every
// call; every float comparison is tolerant; get_result hands the status out
// as it is and never rearms: a decided engine (2 or 4) stays decided until
// VoiceWakeupMultiKW_reinit_f, which also rereads the parameter record (mode
// flags, gain, end-point levels and percentages).
//
// Calling order: get_size_f, allocate (8-byte aligned), init_f (which ends
// with reinit_f), then per 10 ms process_f and, when it returns 0,
// get_result_f. The model bytes must be 4-byte aligned and must outlive the
// engine (the decoded model points into them). Results are the codes of
// VoiceWakeupReturnCode.
#ifndef TSM_ENGINE_FLOAT_VOICE_WAKEUP_MULTIKW_F_H
#define TSM_ENGINE_FLOAT_VOICE_WAKEUP_MULTIKW_F_H

#include <stdint.h>

#include "engine/float/feature_normalizer_f.h"
#include "engine/float/front_end_f.h"
#include "engine/float/keyword_detection_f.h"
#include "engine/float/keyword_end_detection_f.h"
#include "engine/float/user_verification_f.h"
#include "engine/voice_wakeup_multikw.h"
#include "model_format/ozm_model_fex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOICE_WAKEUP_FRONT_END_BYTES_F 8120u
#define VOICE_WAKEUP_EPD_RISE_F 39.0625f     // 1250 / 32
#define VOICE_WAKEUP_EPD_FALL_F (-86.28125f) // -2761 / 32

typedef struct _VoiceWakeupMultiKWParamType_f {
  uint8_t mode;                // bit 0 keyword detection, bit 1 user verification, bit 3 keep state
  uint8_t* active_flags;       // K + A bytes: keywords, then pairs in pair order
  uint16_t gain;               // Q8, 256 = unity
  float epd_rise_level;
  float epd_fall_level;
  uint8_t num_entries;         // K + A
  uint8_t* thresholds;         // K + A sensitivity percentages
  uint32_t model_size;
  const uint8_t* model_data;   // version-501 model file, 4-byte aligned
  uint32_t keyword_end_mask;   // bit k: keyword end detection for keyword k
} _VoiceWakeupMultiKWParamType_f;

typedef struct _VoiceWakeupMultiKWReportType_f {
  uint32_t size;               // K + A
  uint8_t* levels;             // K + A confidence levels
  int32_t keyword_end_offset;  // frames
} _VoiceWakeupMultiKWReportType_f;

typedef struct _VoiceWakeupKeywordEndResultType_f {
  uint32_t found;
  float score;
  int16_t length;
  int16_t end_offset;
} _VoiceWakeupKeywordEndResultType_f;

typedef struct _VoiceWakeupMultiKWDataType_f {
  uint8_t mode;
  uint8_t keyword_detection;
  uint8_t user_verification;
  uint8_t keep_state;
  uint8_t frame_skipping;
  uint16_t gain;
  float epd_rise_level;
  float epd_fall_level;
  _OZM_ModelType_FEx model;
  _FeatureExtractionParamType_f front_end_params;
  _FeatureExtractionDataType_f front_end;
  MultipleFeatureNormalizerType_f normalizer;
  _MultipleKeywordDetectionType_f keyword_search;
  _MultipleUserVerificationType_f user_verifier;
  Epd_f epd;
  _KeywordEndDetectionType_f keyword_end;
  int16_t best_keyword;  // -1 none
  int16_t best_pair;     // -1 none
  _MultipleKeywordDetectionResultType_f keyword_result;    // entries: K, the engine's copy
  _MultipleKeywordDetectionResultEntryType_f* detection_snapshot;  // K entries
  _MultipleUserVerificationResultType_f pair_result;       // entries: A
  _VoiceWakeupKeywordEndResultType_f keyword_end_result;
  int16_t frame[VOICE_WAKEUP_FRAME_SAMPLES];
  int16_t buffered;
  uint16_t status;
  uint32_t report_size;
  uint8_t* report_levels;
  int32_t report_keyword_end_offset;
  int16_t fast_follow;
  uint16_t keyword_feature_kind;  // 0 MVA, 1 MRA
  uint16_t user_feature_kind;
  uint16_t num_keywords;   // K
  uint16_t num_pairs;      // A
  int16_t epd_state;       // last state of the end-point detector
  uint8_t laid_out_mode;   // mode bits whose modules init laid out
  uint8_t skip_toggle;     // frame-skipping phase of the current call
} _VoiceWakeupMultiKWDataType_f;

int32_t VoiceWakeupMultiKW_get_feature_extraction_param_f(_FeatureExtractionParamType_f* params);
int32_t VoiceWakeupMultiKW_get_size_f(const _VoiceWakeupMultiKWParamType_f* param, uint32_t* size);
int32_t VoiceWakeupMultiKW_get_num_models_f(const _VoiceWakeupMultiKWParamType_f* param, uint16_t* num_keywords,
                                            uint16_t* num_pairs);
int32_t VoiceWakeupMultiKW_compute_peak_cycles_per_frame_f(const _VoiceWakeupMultiKWParamType_f* param,
                                                           uint32_t* cycles);
int32_t VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery_f(
    const _VoiceWakeupMultiKWParamType_f* param, int32_t* delay);
// Writes the clamped percentages back into the parameter's thresholds.
int32_t VoiceWakeupMultiKW_init_f(_VoiceWakeupMultiKWDataType_f* data, _VoiceWakeupMultiKWParamType_f* param,
                                  void* buffer);
// Rereads mode flags, gain, end-point levels and percentages from `param`
// and resets every module; status 1. 1 when the data has neither keyword
// detection nor user verification on, or when `param` asks for a module
// that init did not lay out.
int32_t VoiceWakeupMultiKW_reinit_f(_VoiceWakeupMultiKWDataType_f* data, _VoiceWakeupMultiKWParamType_f* param);

// One call per 10 ms (160 samples); null samples with count 0 flushes.
int32_t VoiceWakeupMultiKW_process_f(_VoiceWakeupMultiKWDataType_f* data, const int16_t* samples, int32_t count);
// report->levels must hold K + A bytes.
int32_t VoiceWakeupMultiKW_get_result_f(_VoiceWakeupMultiKWDataType_f* data, _VoiceWakeupMultiKWReportType_f* report,
                                        uint16_t* status);

int32_t VoiceWakeupMultiKW_process_feature_f(_VoiceWakeupMultiKWDataType_f* data, int32_t reuse);
int32_t VoiceWakeupMultiKW_status_update_f(_VoiceWakeupMultiKWDataType_f* data, int32_t rejection,
                                           int32_t epd_state);
int32_t VoiceWakeupMultiKW_generate_report_f(_VoiceWakeupMultiKWDataType_f* data);
int32_t VoiceWakeupMultiKW_isDetected_f(const _VoiceWakeupMultiKWDataType_f* data);
int32_t VoiceWakeupMultiKW_find_best_keywordIdx_f(const _VoiceWakeupMultiKWDataType_f* data, int16_t* index);
int32_t VoiceWakeupMultiKW_find_best_activeUserIdx_f(const _VoiceWakeupMultiKWDataType_f* data, int16_t* index);
// The largest index below count whose threshold (any alignment) is not
// greater than the score; 0 when there is none.
int32_t VoiceWakeupMultiKW_convert_confidence_level_f(const float* thresholds, int32_t count, int32_t* level,
                                                      float score);

#ifdef __cplusplus
}
#endif

#endif  // TSM_ENGINE_FLOAT_VOICE_WAKEUP_MULTIKW_F_H
