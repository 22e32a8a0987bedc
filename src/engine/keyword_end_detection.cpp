// Keyword end detection, fixed point.
#include "engine/keyword_end_detection.h"

#include "engine/engine_layout.h"

extern "C" {

// Finds the frame where a detected keyword's confidence peaked, using a sliding window over the
// scores recorded since the detection. Sizing and init use the same longest wait over all
// keywords, whatever the mask, so the caller's buffer suits any mask. Each process call first
// checks the keyword, then the expired wait, then records the frame and tests the newest window
// for a peak. The recorded frames and counters belong to one detection at a time, so reinit must
// run before another keyword or detection is followed.
int32_t KeywordEndDetection_get_size(const _OZM_ConfigurationTypeV5* configuration,
                                     const _OZM_KeywordModelTypeV5* keyword_model, uint32_t* size) {
  if (size != nullptr) *size = 0;
  if (configuration == nullptr || keyword_model == nullptr || size == nullptr) return 1;
  const uint32_t K = configuration->number_keywords;
  if (K == 0) return 0;
  const uint64_t x = ked::longest_wait(keyword_model->keyword_ends_per_keywords, K);
  *size = static_cast<uint32_t>(eng_floor16(4u * x + 14u));
  return 0;
}

int32_t KeywordEndDetection_init(_KeywordEndDetectionType* module, const uint32_t* mask,
                                 const _OZM_ConfigurationTypeV5* configuration,
                                 const _OZM_KeywordModelTypeV5* keyword_model, void* buffer) {
  if (module == nullptr || configuration == nullptr || keyword_model == nullptr) return 1;
  const uint32_t K = configuration->number_keywords;
  const uint32_t x = ked::longest_wait(keyword_model->keyword_ends_per_keywords, K);
  // With a longest wait of 0, process reports the current frame at once and never touches the
  // histories, so no buffer is needed.
  if (x > 0 && buffer == nullptr) return 1;
  // Both records are kept by pointer and read on every frame, so they must outlive the module; the
  // mask is copied.
  module->configuration = configuration;
  module->keyword_model = keyword_model;
  module->mask = mask != nullptr ? *mask : 0u;
  module->max_wait = static_cast<uint16_t>(x);
  uint8_t* base = static_cast<uint8_t*>(buffer);
  module->score_history = x > 0 ? reinterpret_cast<int16_t*>(base) : nullptr;
  module->length_history = x > 0 ? reinterpret_cast<uint16_t*>(base + eng_r8(2u * x)) : nullptr;
  module->result.score = 0;
  module->result.length = 0;
  module->result.end_offset = 0;
  return KeywordEndDetection_reinit(module);
}

// Process never rewinds these counters, even after KED_FOUND. Old history entries can stay because
// only those below write_position are read.
int32_t KeywordEndDetection_reinit(_KeywordEndDetectionType* module) {
  if (module == nullptr) return 1;
  module->frames_waited = 0;
  module->write_position = 0;
  module->result.found = 0;
  return 0;
}

int32_t KeywordEndDetection_isEnabled(const _KeywordEndDetectionType* module, int32_t keyword) {
  if (module == nullptr) return 0;
  return ked::mask_enabled(module->mask, keyword);
}

int32_t KeywordEndDetection_process(_KeywordEndDetectionType* module, int32_t keyword, int16_t score,
                                    int16_t length) {
  if (module == nullptr) return KED_NOT_ENABLED;
  _KeywordEndDetectionResultType& res = module->result;
  res.found = 0;
  res.end_offset = 0;
  const uint32_t K = module->configuration->number_keywords;
  if (!ked::mask_enabled(module->mask, keyword) || static_cast<uint32_t>(keyword) >= K)
    return KED_NOT_ENABLED;
  const _OZM_KeywordModelTypeV5* km = module->keyword_model;
  const ked::EndRecord rec = ked::end_record(km->keyword_ends_per_keywords, static_cast<uint32_t>(keyword));

  // With a maximum wait of 3, three calls record frames and the fourth ends here without
  // recording.
  if (module->frames_waited >= rec.max_wait) {
    // The wait is over: the end is taken at the first frame after the
    // detection. Without any recorded frame the current one is reported.
    res.found = 1;
    if (module->write_position > 0) {
      res.score = module->score_history[0];
      res.length = module->length_history[0];
    } else {
      res.score = score;
      res.length = static_cast<uint16_t>(length);
    }
    res.end_offset = 0;
    return KED_FOUND;
  }
  // frames_waited < max_wait <= X*, so the entry is inside the history.
  module->score_history[module->write_position] = score;
  module->length_history[module->write_position] = static_cast<uint16_t>(length);
  module->write_position = static_cast<uint16_t>(module->write_position + 1u);
  module->frames_waited = static_cast<uint16_t>(module->frames_waited + 1u);

  const int32_t W = rec.window;
  const int32_t waited = module->frames_waited;
  // A window below 1 turns the peak search off, leaving only the expired wait to end it.
  if (W > waited || W < 1) return KED_WAITING;
  if (waited == 65535) return KED_COUNTER_LIMIT;

  // Peak of the last W entries; ties keep the earlier frame.
  const int32_t first = static_cast<int32_t>(module->write_position) - W;
  int32_t best = -32768;
  int32_t at = -1;
  for (int32_t i = first; i < static_cast<int32_t>(module->write_position); ++i) {
    if (module->score_history[i] > best) {
      best = module->score_history[i];
      at = i;
    }
  }
  // The peak must sit exactly at its set position. With W = 5, peak = 2 and 8 recorded frames,
  // first is 3 and only entry 5 qualifies.
  if (at < 0 || at != first + rec.peak) return KED_WAITING;
  const uint32_t L = module->configuration->number_keyword_sensitivity_levels;
  // Without levels, L - 1 in level_index would wrap around.
  if (L == 0) return KED_WAITING;
  // Thresholds form one row of L values per keyword: keyword 2, L = 10, level 12 reads entry 29.
  const int32_t threshold = ozm_get_i16(km->keyword_thresholds,
                                        static_cast<size_t>(keyword) * L + ked::level_index(rec.level, L));
  if (!(threshold < best)) return KED_WAITING;
  res.found = 1;
  res.score = module->score_history[at];
  res.length = module->length_history[at];
  res.end_offset = ked::end_offset(rec);
  return KED_FOUND;
}

int32_t KeywordEndDetection_get_result(const _KeywordEndDetectionType* module,
                                       _KeywordEndDetectionResultType* result) {
  if (module == nullptr || result == nullptr) return 1;
  *result = module->result;
  return 0;
}

}  // extern "C"
