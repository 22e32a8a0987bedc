// The fixed-point keyword engine: records, sizing, set-up, frame processing,
// state machine and report.
#include "engine/voice_wakeup_multikw.h"

#include <string.h>

#include "dsp/basic_op.h"
#include "engine/engine_layout.h"
#include "engine/engine_state_machine.h"
#include "dsp/basic_op_inline.h"

namespace op = tsm_fx::op;

namespace {

constexpr int32_t kFrame = VOICE_WAKEUP_FRAME_SAMPLES;
constexpr uint32_t kMaxEntries = 255;  // the parameter's entry count is one byte
constexpr int16_t kNoScore = -32768;

// Decodes the parameter's model: a version-5 file inside model_size bytes.
int32_t decode_model(const _VoiceWakeupMultiKWParamType* param, _OZM_ModelType* model) {
  memset(model, 0, sizeof(*model));
  if (param->model_data == nullptr || param->model_size < OZM_GLOBAL_HEADER_SIZE) return VOICE_WAKEUP_BAD_MODEL;
  if (ozm_rd_u32(param->model_data) != OZM_MAGIC_NUMBER ||
      ozm_rd_u32(param->model_data + 4) > OZM_MAX_PAYLOAD_BYTES)
    return VOICE_WAKEUP_BAD_MODEL;
  if (ozm_model_decoder_len(param->model_data, param->model_size, model) != OZM_OK ||
      model->model_version != OZM_MODEL_VERSION_5) {
    memset(model, 0, sizeof(*model));
    return VOICE_WAKEUP_BAD_MODEL;
  }
  return VOICE_WAKEUP_DONE;
}

// Byte offsets of the modules inside the work buffer.
struct Plan {
  uint64_t front_end, keyword_search, keyword_entries, snapshot, user_verifier, pair_entries, keyword_end,
      levels, total;
};

int32_t plan_buffer(const _VoiceWakeupMultiKWParamType* param, const _OZM_ModelTypeV5& m, Plan* plan) {
  const uint32_t K = m.configuration.number_keywords;
  const uint32_t A = m.configuration.number_active_users;
  if (static_cast<uint64_t>(K) + A > kMaxEntries || param->num_entries != K + A || param->active_flags == nullptr)
    return VOICE_WAKEUP_INVALID;
  const bool kd = (param->mode & VOICE_WAKEUP_MODE_KEYWORD_DETECTION) != 0;
  const bool uv = (param->mode & VOICE_WAKEUP_MODE_USER_VERIFICATION) != 0 && m.configuration.ensemble == 0;
  uint64_t at = 0;
  plan->front_end = at;
  at += VOICE_WAKEUP_FRONT_END_BYTES;
  plan->keyword_search = at;
  if (kd) {
    uint32_t s = 0;
    const int32_t r = MultipleKeywordDetection_get_size(&m.configuration, &m.keyword_model,
                                                        &m.keyword_physical_state, param->active_flags, &s);
    if (r != 0) return r;
    at += eng_r8(s);
  }
  plan->keyword_entries = at;
  at += 16ull * K;
  plan->snapshot = at;
  at += 16ull * K;
  plan->user_verifier = at;
  if (uv) {
    uint32_t s = 0;
    if (MultipleUserVerification_get_size(&m.configuration, &m.keyword_model, &m.user_physical_state, &s) != 0)
      return VOICE_WAKEUP_NO_SECTIONS;
    at += eng_r8(s);
  }
  plan->pair_entries = at;
  at += eng_r8(4ull * A);
  plan->keyword_end = at;
  uint32_t ked_size = 0;
  if (KeywordEndDetection_get_size(&m.configuration, &m.keyword_model, &ked_size) != 0) return VOICE_WAKEUP_NO_SECTIONS;
  at += ked_size;
  plan->levels = at;
  at += eng_r8(static_cast<uint64_t>(K) + A);
  plan->total = at;
  if (at > 0xFFFFFFFFull) return VOICE_WAKEUP_INVALID;
  return VOICE_WAKEUP_DONE;
}

int16_t asr8_sat16(int32_t x) { return op::s16_saturate_s32(op::s32_shr_s32(x, 8)); }

const _OZM_ModelTypeV5& v5(const _VoiceWakeupMultiKWDataType* data) { return data->model.body.v5; }

// Level of a score against row `row` of a threshold table of `count` columns.
int32_t level_of(int16_t score, const int16_t* table, uint32_t row, uint32_t count) {
  int32_t level = 0;
  if (count == 0 || table == nullptr) return 0;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(table) + 2ull * row * count;
  VoiceWakeupMultiKW_convert_confidence_level(score, reinterpret_cast<const int16_t*>(base),
                                              static_cast<int32_t>(count), &level);
  return level;
}

// Among the entries that pass `eligible`, the one whose score reaches the
// highest level of its row of `table` (`levels` columns); index 0 and 1 when
// there is none.
template <typename Entry, typename Eligible>
int32_t best_by_level(const Entry* entries, uint32_t count, const int16_t* table, uint32_t levels,
                      Eligible eligible, int16_t* index) {
  return eng_sm::best_by_level(
      entries, count, eligible, [&](int16_t score, uint32_t row) { return level_of(score, table, row, levels); },
      index);
}

bool kd_on(const _VoiceWakeupMultiKWDataType* d) { return d->keyword_detection != 0; }
bool uv_on(const _VoiceWakeupMultiKWDataType* d) { return d->user_verification != 0; }

int32_t rejection_flag(const _VoiceWakeupMultiKWDataType* data) {
  if (data->epd_tracking == 0 || !kd_on(data)) return 0;
  int32_t flag = 0;
  MultipleKeywordDetection_check_rejection(&data->keyword_search, &flag);
  return flag;
}

// The state machine's module calls.
struct StateOps {
  static bool pairs_of_best(const _VoiceWakeupMultiKWDataType* data, int32_t best) {
    return uv_on(data) && v5(data).configuration.number_users > 0 && best >= 0 &&
           MultipleUserVerification_is_enabled(&data->user_verifier, best) != 0;
  }
  static bool is_verified(_VoiceWakeupMultiKWDataType* data, int32_t best) {
    return MultipleUserVerification_is_verified(&data->user_verifier, data->pair_result.entries, best) != 0;
  }
  static void find_best_pair(const _VoiceWakeupMultiKWDataType* data, int16_t* pair) {
    VoiceWakeupMultiKW_find_best_activeUserIdx(data, pair);
  }
  static bool keyword_end_enabled(_VoiceWakeupMultiKWDataType* data, int32_t best) {
    return KeywordEndDetection_isEnabled(&data->keyword_end, best) != 0;
  }
  static void keyword_end_reinit(_VoiceWakeupMultiKWDataType* data) { KeywordEndDetection_reinit(&data->keyword_end); }
  static void epd_reinit(_VoiceWakeupMultiKWDataType* data) { Epd_reinit(&data->epd); }
};

}  // namespace

extern "C" {

int32_t VoiceWakeupMultiKW_get_feature_extraction_param(_FeatureExtractionParamType* params) {
  if (params == nullptr) return VOICE_WAKEUP_INVALID;
  params->shift = 160;
  params->window = 480;
  params->numFeatures = 39;
  params->windowTable = aHammingTableL16Q13;
  params->deltaFlag = 1;
  params->onsetThreshold = 8192;
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_get_size(const _VoiceWakeupMultiKWParamType* param, uint32_t* size) {
  if (size != nullptr) *size = 0;
  if (param == nullptr || size == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType model;
  int32_t r = decode_model(param, &model);
  if (r != 0) return r;
  Plan plan;
  r = plan_buffer(param, model.body.v5, &plan);
  if (r != 0) return r;
  *size = static_cast<uint32_t>(plan.total);
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_get_num_models(const _VoiceWakeupMultiKWParamType* param, uint16_t* num_keywords,
                                          uint16_t* num_pairs) {
  if (num_keywords != nullptr) *num_keywords = 0;
  if (num_pairs != nullptr) *num_pairs = 0;
  if (param == nullptr || num_keywords == nullptr || num_pairs == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType model;
  if (decode_model(param, &model) != 0) return VOICE_WAKEUP_BAD_MODEL;
  *num_keywords = model.body.v5.configuration.number_keywords;
  *num_pairs = model.body.v5.configuration.number_active_users;
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_compute_peak_cycles_per_frame(const _VoiceWakeupMultiKWParamType* param,
                                                         uint32_t* cycles) {
  if (cycles != nullptr) *cycles = 0xFFFFFFFFu;
  if (param == nullptr || cycles == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType model;
  if (decode_model(param, &model) != 0) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelTypeV5& m = model.body.v5;
  const _OZM_KeywordModelTypeV5& km = m.keyword_model;
  const uint32_t K = m.configuration.number_keywords;
  uint32_t S = 0, P = 0;
  for (uint32_t k = 0; k < K; ++k) {
    S += ozm_get_u16(km.number_states_per_keywords, k);
    P += ozm_get_u16(km.number_prev_states_per_keywords, k);
  }
  uint32_t sumM = 0, sumP = 0;
  const uint8_t* states = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
  for (uint32_t s = 0; s < S; ++s) {
    const int16_t prev = ozm_rd_i16(states + 8ull * s);
    sumM += states[8ull * s + 3];
    if (prev > 0) {
      sumP += 1;
    } else {
      const uint32_t at = static_cast<uint32_t>(-static_cast<int32_t>(prev));
      if (at < P) sumP += static_cast<uint16_t>(ozm_get_i16(km.prev_states_per_keywords, at));
    }
  }
  const uint32_t F = K;
  const uint32_t N = m.keyword_physical_state.num_keyword_physical_states;
  const uint32_t G = m.keyword_physical_state.num_keyword_physical_states_total_gaussian;
  const uint32_t A = m.configuration.number_active_users;
  const uint32_t M = m.configuration.max_number_of_processing_frame;
  const uint32_t h = M - M / 2u;
  uint32_t raw = (A == 0 ? 33377u : 35377u) + 66u * h * (S + F) +
                 M * (19721u * A + 63u * S + 84u * sumM + 60u * sumP + 2860u) +
                 (M - h) * (66u * (S + F - N) + 243u * G);
  *cycles = raw + raw / 10u;
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(
    const _VoiceWakeupMultiKWParamType* param, int32_t* delay) {
  if (delay != nullptr) *delay = 0;
  if (param == nullptr || delay == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType model;
  if (decode_model(param, &model) != 0) return VOICE_WAKEUP_BAD_MODEL;
  const _OZM_ModelTypeV5& m = model.body.v5;
  *delay = ked::max_end_delay(m.keyword_model.keyword_ends_per_keywords, m.configuration.number_keywords,
                              param->keyword_end_mask);
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_init(_VoiceWakeupMultiKWDataType* data, _VoiceWakeupMultiKWParamType* param,
                                void* buffer) {
  if (data == nullptr || param == nullptr || buffer == nullptr || param->active_flags == nullptr ||
      param->thresholds == nullptr || param->mode == 0)
    return VOICE_WAKEUP_INVALID;
  if ((reinterpret_cast<uintptr_t>(buffer) & 7u) != 0) return VOICE_WAKEUP_INVALID;
  memset(data, 0, sizeof(*data));
  int32_t r = decode_model(param, &data->model);
  if (r != 0) return r;
  const _OZM_ModelTypeV5& m = data->model.body.v5;
  const uint32_t K = m.configuration.number_keywords;
  const uint32_t A = m.configuration.number_active_users;
  Plan plan;
  r = plan_buffer(param, m, &plan);
  if (r != 0) return r;

  // Flags.
  // An ensemble model has no user verification.
  eng_sm::set_mode(data, m.configuration.ensemble != 0
                             ? static_cast<uint8_t>(param->mode & ~VOICE_WAKEUP_MODE_USER_VERIFICATION)
                             : param->mode);
  data->gain = param->gain;
  data->epd_rise_level = op::s16_saturate_s32(op::s32_shr_s32(param->epd_rise_level, 15));
  data->epd_fall_level = op::s16_saturate_s32(op::s32_shr_s32(param->epd_fall_level, 15));
  data->report_rejections = param->report_rejections;
  data->activity_gate = param->activity_gate;
  data->epd_tracking = (param->report_rejections != 0 || param->activity_gate != 0);
  data->num_keywords = static_cast<uint16_t>(K);
  data->num_pairs = static_cast<uint16_t>(A);

  if (!eng_sm::active_flags_consistent(m, param->active_flags, K, A)) return VOICE_WAKEUP_INVALID;

  // Activity gate.
  if (param->classifier_map == nullptr)
    SwBix_init_default(&data->gate);
  else
    SwBix_init(&data->gate, param->classifier_threshold, param->classifier_map);

  uint8_t* base = static_cast<uint8_t*>(buffer);
  VoiceWakeupMultiKW_get_feature_extraction_param(&data->front_end_params);
  uint32_t fe_bytes = 0;
  if (FeatureExtraction_getTotalBufferSize(&data->front_end_params, &fe_bytes) != 0 ||
      fe_bytes > VOICE_WAKEUP_FRONT_END_BYTES ||
      FeatureExtraction_init(&data->front_end, &data->front_end_params, base + plan.front_end) != 0)
    return VOICE_WAKEUP_INVALID;

  const int32_t decay = static_cast<int32_t>(m.configuration.forgetting_factor);
  MultipleFeatureNormalizer_init(&data->normalizer, &decay);

  if (data->keyword_detection &&
      MultipleKeywordDetection_init(&data->keyword_search, &m.configuration, &m.keyword_model,
                                    &m.keyword_physical_state, param->active_flags, param->thresholds,
                                    base + plan.keyword_search) != 0)
    return VOICE_WAKEUP_INVALID;

  auto* entries = reinterpret_cast<_MultipleKeywordDetectionResultEntryType*>(base + plan.keyword_entries);
  auto* snapshot = reinterpret_cast<_MultipleKeywordDetectionResultEntryType*>(base + plan.snapshot);
  memset(entries, 0, 16ull * K);
  memset(snapshot, 0, 16ull * K);
  for (uint32_t k = 0; k < K; ++k) entries[k].score = kNoScore;
  data->keyword_result.anyDetected = 0;
  data->keyword_result.entries = entries;
  data->detection_snapshot.anyDetected = 0;
  data->detection_snapshot.entries = snapshot;

  if (data->user_verification &&
      MultipleUserVerification_init(&data->user_verifier, &m.configuration, &m.keyword_model, &m.user_model,
                                    &m.user_physical_state, param->active_flags + K, param->thresholds + K,
                                    base + plan.user_verifier) != 0)
    return VOICE_WAKEUP_INVALID;
  auto* pairs = reinterpret_cast<_MultipleUserVerificationResultEntryType*>(base + plan.pair_entries);
  memset(pairs, 0, 4ull * A);
  for (uint32_t a = 0; a < A; ++a) pairs[a].score = kNoScore;
  data->pair_result.anyVerified = 0;
  data->pair_result.entries = pairs;

  if (KeywordEndDetection_init(&data->keyword_end, &param->keyword_end_mask, &m.configuration, &m.keyword_model,
                               base + plan.keyword_end) != 0)
    return VOICE_WAKEUP_INVALID;
  Epd_init(&data->epd, data->epd_rise_level, data->epd_fall_level);
  eng_sm::set_up_run(data, m, base + plan.levels, K, A);
  data->best_pair = -1;
  data->status = VOICE_WAKEUP_STATUS_INITIALISING;
  r = VoiceWakeupMultiKW_reinit(data);
  if (r != 0) return r;
  data->status = VOICE_WAKEUP_STATUS_SEARCHING;
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_reinit(_VoiceWakeupMultiKWDataType* data) {
  if (data == nullptr) return VOICE_WAKEUP_INVALID;
  if (!kd_on(data) && !uv_on(data)) return VOICE_WAKEUP_INVALID;
  if (kd_on(data)) MultipleKeywordDetection_reinit(&data->keyword_search);
  if (uv_on(data)) MultipleUserVerification_reinit(&data->user_verifier);
  FeatureExtraction_reinit(&data->front_end);
  KeywordEndDetection_reinit(&data->keyword_end);
  data->best_keyword = -1;
  if (data->detection_snapshot.entries != nullptr)
    memset(data->detection_snapshot.entries, 0, 16ull * data->num_keywords);
  data->detection_snapshot.anyDetected = 0;
  Epd_reinit(&data->epd);
  data->epd_state = EPD_STATE_SILENCE;
  MultipleFeatureNormalizer_reinit(&data->normalizer);
  memset(data->frame, 0, sizeof(data->frame));
  data->buffered = 0;
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_frame_skipping_available(const _VoiceWakeupMultiKWDataType* data, int32_t* toggle) {
  if (data == nullptr || toggle == nullptr) return 0;
  if (data->frame_skipping == 0) {
    *toggle = 0;
    return 0;
  }
  *toggle = *toggle != 0 ? 0 : 1;
  return *toggle;
}

int32_t VoiceWakeupMultiKW_convert_confidence_level(int16_t score, const int16_t* thresholds, int32_t count,
                                                    int32_t* level) {
  if (level == nullptr) return VOICE_WAKEUP_INVALID;
  *level = 0;
  if (thresholds == nullptr || count < 1) return VOICE_WAKEUP_DONE;
  for (int32_t l = count - 1; l >= 0; --l) {
    if (ozm_get_i16(thresholds, static_cast<size_t>(l)) <= score) {
      *level = l;
      break;
    }
  }
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_find_best_keywordIdx(const _VoiceWakeupMultiKWDataType* data, int16_t* index) {
  if (index == nullptr) return VOICE_WAKEUP_INVALID;
  *index = 0;
  if (data == nullptr || data->keyword_result.entries == nullptr) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelTypeV5& m = v5(data);
  return best_by_level(data->keyword_result.entries, data->num_keywords, m.keyword_model.keyword_thresholds,
                       m.configuration.number_keyword_sensitivity_levels,
                       [](const _MultipleKeywordDetectionResultEntryType& e) { return e.detected != 0; }, index);
}

int32_t VoiceWakeupMultiKW_find_best_activeUserIdx(const _VoiceWakeupMultiKWDataType* data, int16_t* index) {
  if (index == nullptr) return VOICE_WAKEUP_INVALID;
  *index = 0;
  if (data == nullptr || data->pair_result.entries == nullptr) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelTypeV5& m = v5(data);
  return best_by_level(data->pair_result.entries, data->num_pairs, m.user_model.thresholds,
                       m.configuration.number_user_sensitivity_levels,
                       [](const _MultipleUserVerificationResultEntryType& e) { return e.verified != 0; }, index);
}

int32_t VoiceWakeupMultiKW_isDetected(const _VoiceWakeupMultiKWDataType* data) {
  if (data == nullptr || !kd_on(data) || data->keyword_result.anyDetected == 0) return 0;
  return !uv_on(data) || data->pair_result.anyVerified != 0;
}

int32_t VoiceWakeupMultiKW_process_feature(_VoiceWakeupMultiKWDataType* data, int32_t reuse) {
  if (data == nullptr) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelTypeV5& m = v5(data);
  const uint32_t K = data->num_keywords;
  const uint32_t A = data->num_pairs;
  _MultipleKeywordDetectionResultType& kr = data->keyword_result;
  _MultipleUserVerificationResultType& pr = data->pair_result;

  // 1. Clear this frame's results. Pair verdicts are cleared with the
  // scores, so a verdict of an earlier detection is never taken for a new one.
  kr.anyDetected = 0;
  pr.anyVerified = 0;
  memset(&data->keyword_end_result, 0, sizeof(data->keyword_end_result));
  for (uint32_t k = 0; k < K; ++k) kr.entries[k].score = kNoScore;
  for (uint32_t a = 0; a < A; ++a) {
    pr.entries[a].score = kNoScore;
    pr.entries[a].verified = 0;
  }

  // 2. The normalised frame in the kinds needed (model kind 0 is MVA, 1 MRA).
  const bool kd = kd_on(data);
  const bool uv = uv_on(data);
  const bool want_mva = data->keyword_feature_kind == 0 || (uv && data->user_feature_kind == 0);
  const bool want_mra = data->keyword_feature_kind == 1 || (uv && data->user_feature_kind == 1);
  int16_t* mva = nullptr;
  int16_t* mra = nullptr;
  int32_t r;
  if (want_mva && (r = MultipleFeatureNormalizer_get(&data->normalizer, MFN_KIND_MVA, &mva)) != 0) return r;
  if (want_mra && (r = MultipleFeatureNormalizer_get(&data->normalizer, MFN_KIND_MRA, &mra)) != 0) return r;

  // 3. Keyword search.
  if (kd) {
    if (data->keyword_feature_kind > 1) return VOICE_WAKEUP_INVALID;
    r = MultipleKeywordDetection_process(&data->keyword_search, data->keyword_feature_kind == 0 ? mva : mra, reuse);
    if (r != 0) return r;
    _MultipleKeywordDetectionResultType summary;
    MultipleKeywordDetection_get_result(&data->keyword_search, &summary);
    kr.anyDetected = summary.anyDetected;
    if (summary.entries != nullptr && K > 0) memcpy(kr.entries, summary.entries, 16ull * K);
  }
  // 4. User verification.
  if (uv) {
    if (data->user_feature_kind > 1) return VOICE_WAKEUP_INVALID;
    r = MultipleUserVerification_process(&data->user_verifier, data->user_feature_kind == 0 ? mva : mra);
    if (r != 0) return r;
  }
  // 5. Snapshot and best keyword, while none is chosen.
  if (data->best_keyword < 0) {
    if (K > 0) memcpy(data->detection_snapshot.entries, kr.entries, 16ull * K);
    data->detection_snapshot.anyDetected = kr.anyDetected;
    if (kr.anyDetected != 0) {
      int16_t best = 0;
      if (m.configuration.ensemble == 0) VoiceWakeupMultiKW_find_best_keywordIdx(data, &best);
      data->best_keyword = best;
    }
  }
  const int32_t best = data->best_keyword;
  // 6. Waiting for the keyword end.
  if (data->status == VOICE_WAKEUP_STATUS_WAITING_FOR_END && best >= 0) {
    const _MultipleKeywordDetectionResultEntryType& e = kr.entries[best];
    KeywordEndDetection_process(&data->keyword_end, best, e.score, e.length);
    _KeywordEndDetectionResultType res;
    KeywordEndDetection_get_result(&data->keyword_end, &res);
    eng_sm::keep_keyword_end(&data->keyword_end_result, res);
  }
  // 7. A detection that does not wait for its end: verify over its length.
  if (data->status == VOICE_WAKEUP_STATUS_SEARCHING && kr.anyDetected != 0 && uv && best >= 0 &&
      KeywordEndDetection_isEnabled(&data->keyword_end, best) == 0)
    MultipleUserVerification_get_result(&data->user_verifier, best, kr.entries[best].length, 0, &pr);
  // 8. The end was found: verify over the span that ends there.
  if (data->status == VOICE_WAKEUP_STATUS_WAITING_FOR_END && data->keyword_end_result.found != 0 && uv &&
      best >= 0)
    MultipleUserVerification_get_result(&data->user_verifier, best, data->keyword_end_result.length,
                                        data->keyword_end_result.end_offset, &pr);
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_status_update(_VoiceWakeupMultiKWDataType* data, int32_t rejection,
                                         int32_t epd_state) {
  if (data == nullptr) return VOICE_WAKEUP_INVALID;
  return eng_sm::status_update<StateOps>(data, rejection, epd_state);
}

int32_t VoiceWakeupMultiKW_generate_report(_VoiceWakeupMultiKWDataType* data) {
  if (data == nullptr || data->report_levels == nullptr) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelTypeV5& m = v5(data);
  const uint32_t K = data->num_keywords;
  const uint32_t A = data->num_pairs;
  const uint32_t L = m.configuration.number_keyword_sensitivity_levels;
  const uint32_t Lu = m.configuration.number_user_sensitivity_levels;
  uint8_t* levels = data->report_levels;
  data->report_size = K + A;
  for (uint32_t k = 0; k < K; ++k)
    levels[k] = eng_sm::level_byte(level_of(data->detection_snapshot.entries[k].score, m.keyword_model.keyword_thresholds, k, L));
  if (m.configuration.ensemble != 0 && K > 0) {
    uint8_t lowest = levels[0];
    for (uint32_t k = 1; k < K; ++k) lowest = levels[k] < lowest ? levels[k] : lowest;
    levels[0] = lowest;
    for (uint32_t k = 1; k < K; ++k) levels[k] = 0;
  }
  for (uint32_t a = 0; a < A; ++a)
    levels[K + a] = eng_sm::level_byte(level_of(data->pair_result.entries[a].score, m.user_model.thresholds, a, Lu));
  eng_sm::keep_best_levels(data, levels, K, A);
  data->report_keyword_end_offset = data->keyword_end_result.end_offset;
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_process(_VoiceWakeupMultiKWDataType* data, const int16_t* samples, int32_t count) {
  if (data == nullptr) return VOICE_WAKEUP_INVALID;
  if (!kd_on(data) && !uv_on(data)) return VOICE_WAKEUP_NOT_ENABLED;
  int32_t toggle = 1;

  if (samples == nullptr && count == 0) {
    // Flush: the frames the normaliser still holds.
    for (int32_t i = 0; i < eng_sm::frames_per_call(data); ++i) {
      if (MultipleFeatureNormalizer_available(&data->normalizer) != 0) return VOICE_WAKEUP_INVALID;
      const int32_t r = VoiceWakeupMultiKW_process_feature(data, 0);
      if (r != 0) return r;
      MultpleFeatureNormalizer_pop(&data->normalizer);
    }
    VoiceWakeupMultiKW_status_update(data, rejection_flag(data), 0);
    VoiceWakeupMultiKW_generate_report(data);
    return VOICE_WAKEUP_DONE;
  }
  if (samples == nullptr || count < 1) return VOICE_WAKEUP_BAD_INPUT;

  if (!eng_sm::buffer_frame(data, samples, count)) return VOICE_WAKEUP_MORE_INPUT;

  for (int32_t i = 0; i < kFrame; ++i)
    data->frame[i] = asr8_sat16(static_cast<int32_t>(data->gain) * data->frame[i]);

  int16_t* feature = nullptr;
  const int32_t fe = FeatureExtraction_extract_feature(&data->front_end, data->frame, &feature);

  // Activity gate, once, on the first static row after the onset gate opened.
  if (data->activity_gate != 0 && data->front_end.onsetWait == 0 &&
      FeatureExtraction_first_cepstrum_ready(&data->front_end) == 0 && feature != nullptr) {
    if (SwBix_process(&data->gate, feature) == 0) return VOICE_WAKEUP_MORE_INPUT;
    data->report_size = static_cast<uint32_t>(data->num_keywords) + data->num_pairs;
    memset(data->report_levels, 0, data->report_size);
    data->status = VOICE_WAKEUP_STATUS_REJECTED;
    if (data->keep_state == 0) VoiceWakeupMultiKW_reinit(data);
    return VOICE_WAKEUP_DONE;
  }
  if (fe != 0) return fe;

  if (data->epd_tracking != 0) {
    int16_t st = data->epd_state;
    if (Epd_process(&data->epd, feature[MFN_C0], &st) == 0) data->epd_state = st;
  }
  int16_t frame[MFN_DIM + 1];
  memcpy(frame, feature, sizeof(int16_t) * MFN_DIM);
  frame[MFN_DIM] = 0;
  int32_t r = MultipleFeatureNormalizer_put(&data->normalizer, frame);
  if (r != 0) return r;

  int32_t processed = 0;
  for (int32_t i = 0; i < eng_sm::frames_per_call(data); ++i) {
    if (MultipleFeatureNormalizer_available(&data->normalizer) != 0) break;
    const int32_t reuse = VoiceWakeupMultiKW_frame_skipping_available(data, &toggle);
    r = VoiceWakeupMultiKW_process_feature(data, reuse);
    if (r != 0) return r;
    MultpleFeatureNormalizer_pop(&data->normalizer);
    ++processed;
    if (eng_sm::decision_pending(data)) break;
  }
  if (processed == 0) return VOICE_WAKEUP_MORE_INPUT;
  VoiceWakeupMultiKW_status_update(data, rejection_flag(data), data->epd_state);
  VoiceWakeupMultiKW_generate_report(data);
  return VOICE_WAKEUP_DONE;
}

int32_t VoiceWakeupMultiKW_get_result(_VoiceWakeupMultiKWDataType* data, _VoiceWakeupMultiKWReportType* report,
                                      uint16_t* status) {
  if (data == nullptr || report == nullptr || status == nullptr) return VOICE_WAKEUP_INVALID;
  eng_sm::copy_report(data, report);
  uint16_t st = data->status;
  if (st == VOICE_WAKEUP_STATUS_REJECTED && data->report_rejections == 0) st = VOICE_WAKEUP_STATUS_SEARCHING;
  *status = st;
  if (data->status == VOICE_WAKEUP_STATUS_DETECTED || data->status == VOICE_WAKEUP_STATUS_REJECTED) {
    KeywordEndDetection_reinit(&data->keyword_end);
    if (data->keep_state == 0) VoiceWakeupMultiKW_reinit(data);
    data->status = VOICE_WAKEUP_STATUS_SEARCHING;
  }
  return VOICE_WAKEUP_DONE;
}

}  // extern "C"
