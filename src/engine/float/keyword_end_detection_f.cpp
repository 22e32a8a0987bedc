// Keyword end detection, floating point.
#include "engine/float/keyword_end_detection_f.h"

#include "engine/engine_layout.h"
#include "engine/float/float_compare.h"
#include "model_format/ozm_model.h"
#include "model_format/ozm_model_fex.h"

extern "C" {

// The buffer holds two histories, one float and one uint16 per frame of the longest wait among the
// keywords. A wait of 5 needs 20 and 10 bytes before eng_r8 is applied to each part.
int32_t KeywordEndDetection_get_size_f(const KeywordEndDetectionConfiguration_f* configuration,
                                       const KeywordEndDetectionModel_f* keyword_model, uint32_t* size) {
  if (size != nullptr) *size = 0;
  if (configuration == nullptr || keyword_model == nullptr || size == nullptr) return 1;
  const uint32_t K = configuration->number_keywords;
  if (K == 0) return 0;
  const uint64_t x = ked::longest_wait(keyword_model->keyword_ends, K);
  *size = static_cast<uint32_t>(eng_r8(4u * x) + eng_r8(2u * x));
  return 0;
}

int32_t KeywordEndDetection_init_f(_KeywordEndDetectionType_f* module, const uint32_t* mask,
                                   const KeywordEndDetectionConfiguration_f* configuration,
                                   const KeywordEndDetectionModel_f* keyword_model, void* buffer) {
  if (module == nullptr || configuration == nullptr || keyword_model == nullptr) return 1;
  const uint32_t x = ked::longest_wait(keyword_model->keyword_ends, configuration->number_keywords);
  // A missing buffer is accepted only when no keyword has to wait. Both history pointers are then
  // null, and process_f avoids them by testing max_wait.
  if (x > 0 && buffer == nullptr) return 1;
  module->configuration = *configuration;
  module->keyword_model = *keyword_model;
  // The mask is copied by value, so later changes to the caller's word have no effect; a null mask
  // counts as 0.
  module->mask = mask != nullptr ? *mask : 0u;
  module->max_wait = static_cast<uint16_t>(x);
  uint8_t* base = static_cast<uint8_t*>(buffer);
  module->score_history = x > 0 ? reinterpret_cast<float*>(base) : nullptr;
  // The lengths start right after the rounded score part. This offset must stay in step with the
  // sum in get_size_f.
  module->length_history = x > 0 ? reinterpret_cast<uint16_t*>(base + eng_r8(4u * x)) : nullptr;
  module->result.score = 0.0f;
  module->result.length = 0;
  module->result.end_offset = 0;
  return KeywordEndDetection_reinit_f(module);
}

// The histories are not cleared: with write_position at 0, entries are rewritten before they are
// read again. Score, length and offset of the last result also remain, so found has to be checked
// first.
int32_t KeywordEndDetection_reinit_f(_KeywordEndDetectionType_f* module) {
  if (module == nullptr) return 1;
  module->frames_waited = 0;
  module->write_position = 0;
  module->result.found = 0;
  return 0;
}

int32_t KeywordEndDetection_isEnabled_f(const _KeywordEndDetectionType_f* module, int32_t keyword) {
  if (module == nullptr) return 0;
  return ked::mask_enabled(module->mask, keyword);
}

int32_t KeywordEndDetection_process_f(_KeywordEndDetectionType_f* module, int32_t keyword, int16_t length,
                                      float score) {
  if (module == nullptr) return KED_NOT_ENABLED;
  _KeywordEndDetectionResultType_f& res = module->result;
  res.found = 0;
  res.end_offset = 0;
  const uint32_t K = module->configuration.number_keywords;
  // A negative keyword becomes a large unsigned number and fails the range test. Nothing is
  // recorded or counted on this path.
  if (!ked::mask_enabled(module->mask, keyword) || static_cast<uint32_t>(keyword) >= K)
    return KED_NOT_ENABLED;
  const ked::EndRecord rec = ked::end_record(module->keyword_model.keyword_ends, static_cast<uint32_t>(keyword));

  // Record first. The history holds X* entries; a module driven past its
  // wait without a reset stops recording instead of writing beyond them.
  const uint16_t wp = module->write_position;
  if (wp < module->max_wait) {
    module->score_history[wp] = score;
    module->length_history[wp] = static_cast<uint16_t>(length);
  }
  // Both counters stop at 65535 instead of wrapping to 0, which would restart recording at entry 0
  // and begin the wait again.
  if (module->write_position < 65535) module->write_position = static_cast<uint16_t>(wp + 1u);
  if (module->frames_waited < 65535) module->frames_waited = static_cast<uint16_t>(module->frames_waited + 1u);

  const int32_t W = rec.window;
  const int32_t waited = module->frames_waited;
  if (W > waited) return KED_WAITING;
  if (waited == 65535) return KED_COUNTER_LIMIT;
  // The wait has run out, so the keyword is accepted with the score and length of the first call
  // since the reset. With a max_wait of 8, the eighth call reports entry 0 and an end_offset of
  // -1.
  if (static_cast<uint32_t>(waited) >= rec.max_wait) {
    res.found = 1;
    if (module->max_wait > 0) {
      res.score = module->score_history[0];
      res.length = module->length_history[0];
    } else {
      res.score = score;
      res.length = static_cast<uint16_t>(length);
    }
    res.end_offset = -1;
    return KED_FOUND;
  }
  if (W < 1) return KED_WAITING;
  // Here waited < X <= X*: the last W entries are all recorded.
  const int32_t first = static_cast<int32_t>(module->write_position) - W;
  // Only scores above -1 can become the peak; if there are none, at stays -1. Requiring a greater
  // score keeps the earliest of equal peaks.
  float best = -1.0f;
  int32_t at = -1;
  for (int32_t i = first; i < static_cast<int32_t>(module->write_position); ++i) {
    if (tolerant_greater(module->score_history[i], best)) {
      best = module->score_history[i];
      at = i;
    }
  }
  // The peak must sit at a fixed place in the window. With W 5, peak 2 and write_position 9, the
  // window is entries 4 to 8 and the best must be entry 6; otherwise the next frame moves the
  // window on.
  if (at < 0 || at != first + rec.peak) return KED_WAITING;
  const uint32_t L = module->configuration.number_keyword_sensitivity_levels;
  if (L == 0 || module->keyword_model.keyword_thresholds == nullptr) return KED_WAITING;
  const float threshold = ozm_get_f32(module->keyword_model.keyword_thresholds,
                                      static_cast<size_t>(keyword) * L + ked::level_index(rec.level, L));
  // A well-placed peak must also exceed the keyword's threshold at the level from its end record.
  // Failing that, the wait goes on and may still end through the time limit above.
  if (!tolerant_greater(best, threshold)) return KED_WAITING;
  res.found = 1;
  res.score = module->score_history[at];
  res.length = module->length_history[at];
  res.end_offset = ked::end_offset(rec);
  return KED_FOUND;
}

int32_t KeywordEndDetection_get_result_f(const _KeywordEndDetectionType_f* module,
                                         _KeywordEndDetectionResultType_f* result) {
  if (module == nullptr || result == nullptr) return 1;
  *result = module->result;
  return 0;
}

}  // extern "C"
