// Keyword end detection of the fixed-point engine. A keyword is detected as
// soon as its confidence passes the threshold, usually before the speaker
// has finished it. For keywords selected by the engine's keyword-end mask
// this module keeps collecting the detected keyword's per-frame confidence
// and length and waits until the confidence has clearly peaked: the frame of
// the peak is the keyword's end, and the result tells how many frames ago
// that was. Each keyword carries its own keyword-end record in the model
// (window W, level, peak position P, adjustment A, maximum wait X).
//
// The two histories (X* 16-bit values each, X* the largest maximum wait)
// lie in one caller buffer; nothing is allocated.
//
// Results: 0 end found (result set), 2 waiting, 1 keyword not enabled (or a
// null record), 7 the frame counter reached 65535.
#ifndef TSM_ENGINE_KEYWORD_END_DETECTION_H
#define TSM_ENGINE_KEYWORD_END_DETECTION_H

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KED_FOUND 0
#define KED_NOT_ENABLED 1
#define KED_WAITING 2
#define KED_COUNTER_LIMIT 7

// Result record: found, score (Q15 confidence at the end), length (frames),
// end offset (frames from the keyword end to the frame it was found in).
typedef struct _KeywordEndDetectionResultType {
  uint16_t found;
  int16_t score;
  uint16_t length;
  int16_t end_offset;
} _KeywordEndDetectionResultType;

typedef struct _KeywordEndDetectionType {
  const _OZM_ConfigurationTypeV5* configuration;  // K and L are read
  const _OZM_KeywordModelTypeV5* keyword_model;
  uint32_t mask;           // bit k enables keyword k (keywords 0-31)
  uint16_t max_wait;       // X*, the longest maximum wait of all keywords
  uint16_t frames_waited;
  int16_t* score_history;    // X* entries
  uint16_t* length_history;  // X* entries
  uint16_t write_position;
  _KeywordEndDetectionResultType result;
} _KeywordEndDetectionType;

// (4 X* + 14) rounded down to a multiple of 16; 0 when K = 0. 1 for a null
// configuration or model, else 0.
int32_t KeywordEndDetection_get_size(const _OZM_ConfigurationTypeV5* configuration,
                                     const _OZM_KeywordModelTypeV5* keyword_model, uint32_t* size);
// Reads the mask through the pointer (null reads as 0); the buffer holds
// get_size bytes, 8-byte aligned (may be null when X* is 0).
int32_t KeywordEndDetection_init(_KeywordEndDetectionType* module, const uint32_t* mask,
                                 const _OZM_ConfigurationTypeV5* configuration,
                                 const _OZM_KeywordModelTypeV5* keyword_model, void* buffer);
// Frames waited, write position and found := 0.
int32_t KeywordEndDetection_reinit(_KeywordEndDetectionType* module);
// Non-zero when the keyword's mask bit is set; 0 for a negative keyword or
// one of 32 or more.
int32_t KeywordEndDetection_isEnabled(const _KeywordEndDetectionType* module, int32_t keyword);
// One frame of the detected keyword: its confidence (Q15) and length.
int32_t KeywordEndDetection_process(_KeywordEndDetectionType* module, int32_t keyword, int16_t score,
                                    int16_t length);
int32_t KeywordEndDetection_get_result(const _KeywordEndDetectionType* module,
                                       _KeywordEndDetectionResultType* result);

#ifdef __cplusplus
}

static_assert(sizeof(_KeywordEndDetectionResultType) == 8, "keyword-end result is four 16-bit values");

namespace ked {

// One keyword-end record (field 620), read from a blob at any alignment.
struct EndRecord {
  int32_t window;
  uint32_t level;
  int32_t peak;
  int32_t adjustment;
  uint32_t max_wait;
};

inline EndRecord end_record(const void* records, uint32_t k) {
  const uint8_t* p = static_cast<const uint8_t*>(records) + 8u * k;
  EndRecord r;
  r.window = ozm_rd_i16(p);
  r.level = p[2];
  r.peak = p[3];
  r.adjustment = ozm_rd_i16(p + 4);
  r.max_wait = ozm_rd_u16(p + 6);
  return r;
}

// Largest maximum wait over K records (0 without records).
inline uint32_t longest_wait(const void* records, uint32_t K) {
  uint32_t x = 0;
  for (uint32_t k = 0; records != nullptr && k < K; ++k) {
    const uint32_t w = end_record(records, k).max_wait;
    if (w > x) x = w;
  }
  return x;
}

// Mask test shared by both forms: only keywords 0-31 can be selected.
inline int32_t mask_enabled(uint32_t mask, int32_t keyword) {
  if (keyword < 0 || keyword > 31) return 0;
  return static_cast<int32_t>((mask >> keyword) & 1u);
}

// Level index used for the threshold: min(level, L - 1).
inline uint32_t level_index(uint32_t level, uint32_t L) { return level < L ? level : L - 1u; }

// End offset W - 1 - P + A limited to 0..X.
inline int16_t end_offset(const EndRecord& r) {
  int32_t off = r.window - 1 - r.peak + r.adjustment;
  if (off < 0) off = 0;
  if (off > static_cast<int32_t>(r.max_wait)) off = static_cast<int32_t>(r.max_wait);
  return static_cast<int16_t>(off > 32767 ? 32767 : off);
}

// Longest wait (frames) from a detection to the discovery of its keyword's
// end, over the keywords the mask selects (0 when none is selected).
inline int32_t max_end_delay(const void* records, uint32_t K, uint32_t mask) {
  int32_t best = 0;
  for (uint32_t k = 0; k < K; ++k) {
    if (mask_enabled(mask, static_cast<int32_t>(k)) == 0) continue;
    const EndRecord r = end_record(records, k);
    const int32_t d = r.window + 4 - r.peak + r.adjustment;
    if (d > best) best = d;
  }
  return best;
}

}  // namespace ked
#endif

#endif  // TSM_ENGINE_KEYWORD_END_DETECTION_H
