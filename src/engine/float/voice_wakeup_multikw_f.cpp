// The floating-point keyword engine: records, sizing, set-up, frame
// processing, state machine and report; see voice_wakeup_multikw_f.h.
#include "engine/float/voice_wakeup_multikw_f.h"

#include <string.h>

#include "engine/engine_layout.h"
#include "engine/engine_state_machine.h"
#include "engine/float/float_compare.h"
#include "engine/float/float_compare_vec.h"

namespace {

// Turns 16-bit samples into keyword and user decisions and a report of confidence levels.
// process_f collects a hop, applies the gain, extracts a feature, feeds it to the Epd module and
// the normaliser, runs process_feature_f on the normalised frames that are ready, and then updates
// the state machine and the report, which get_result_f copies out. All state sits in the data
// record and in one caller buffer. get_size_f and init_f share decode_model, fill_views and
// plan_buffer, so equal parameters give equal offsets. init_f comes first and ends in reinit_f,
// which can later restart the engine with new levels.
constexpr int32_t kFrame = VOICE_WAKEUP_FRAME_SAMPLES;
constexpr uint32_t kMaxEntries = 255;  // the parameter's entry count is one byte
// The mode bits that cost work-buffer space; reinit_f compares only these with what init_f laid
// out.
constexpr uint8_t kModuleBits = VOICE_WAKEUP_MODE_KEYWORD_DETECTION | VOICE_WAKEUP_MODE_USER_VERIFICATION;
constexpr size_t kEntryBytes = sizeof(_MultipleKeywordDetectionResultEntryType_f);
// Both entry sizes go into the plan unrounded, so changing either struct to a size that is not a
// multiple of 8 could push the modules behind it off their 8-byte boundaries.
constexpr size_t kPairBytes = sizeof(_MultipleUserVerificationResultEntryType_f);

// The model views the modules read, filled from the decoded converted model.
struct Views {
  KeywordDetectionConfiguration_f kws_configuration;
  KeywordDetectionModel_f kws_model;
  KeywordPhysicalStateSection_f kws_states;
  UserVerificationConfiguration_f uv_configuration;
  UserVerificationKeywordModel_f uv_keyword_model;
  UserVerificationUserModel_f uv_user_model;
  UserPhysicalStateSection_f uv_states;
  KeywordEndDetectionConfiguration_f ked_configuration;
  KeywordEndDetectionModel_f ked_model;
};

// Copies counts and pointers, not the arrays themselves, so the views are usable only while the
// arrays behind the decoded model stay in memory.
void fill_views(const _OZM_ModelBodyType_FEx& m, Views* v) {
  memset(v, 0, sizeof(*v));
  MultipleKeywordDetection_views_from_FEx(&m, &v->kws_configuration, &v->kws_model, &v->kws_states);
  const _OZM_ConfigurationType_FEx& c = m.configuration;
  v->uv_configuration.number_keywords = c.number_keywords;
  v->uv_configuration.number_users = c.number_users;
  v->uv_configuration.number_user_sensitivity_levels = c.number_user_sensitivity_levels;
  v->uv_configuration.number_active_users = c.number_active_users;
  v->uv_keyword_model.maximum_decision_lengths = m.keyword_model.maximum_decision_lengths;
  // The same end records also go to the keyword-end view below: here they help to set the
  // verifier's history length, there they drive the wait for the end.
  v->uv_keyword_model.keyword_ends = m.keyword_model.keyword_ends_per_keywords;
  v->uv_user_model.thresholds = m.user_model.thresholds;
  v->uv_user_model.num_user_state_per_keyword = m.user_model.num_user_state_per_keyword;
  v->uv_user_model.user_physical_state_index_per_user = m.user_model.user_physical_state_index_per_user;
  v->uv_user_model.num_impostor_state_per_keyword = m.user_model.num_impostor_state_per_keyword;
  v->uv_user_model.user_physical_state_index_per_impostor = m.user_model.user_physical_state_index_per_impostor;
  UserPhysicalStateSection_from_FEx(&m.user_physical_state, &v->uv_states);
  v->ked_configuration.number_keywords = c.number_keywords;
  v->ked_configuration.number_keyword_sensitivity_levels = c.number_keyword_sensitivity_levels;
  v->ked_model.keyword_thresholds = m.keyword_model.keyword_thresholds;
  v->ked_model.keyword_ends = m.keyword_model.keyword_ends_per_keywords;
}

// Decodes the parameter's model: a version-501 file inside model_size bytes.
// The decoded float arrays are read through typed pointers, so the file must
// start 4-byte aligned (the converter's and the model holder's buffers do).
int32_t decode_model(const _VoiceWakeupMultiKWParamType_f* param, _OZM_ModelType_FEx* model) {
  memset(model, 0, sizeof(*model));
  const uint8_t* data = param->model_data;
  // The size test comes before the header reads, which touch the first 12 bytes.
  if (data == nullptr || param->model_size < OZM_GLOBAL_HEADER_SIZE ||
      (reinterpret_cast<uintptr_t>(data) & 3u) != 0)
    return VOICE_WAKEUP_BAD_MODEL;
  if (ozm_rd_u32(data) != OZM_MAGIC_NUMBER || ozm_rd_u32(data + 4) > OZM_MAX_PAYLOAD_BYTES ||
      ozm_rd_u32(data + 8) != OZM_MODEL_VERSION_FEX)
    return VOICE_WAKEUP_BAD_MODEL;
  if (ozm_model_decoder_FEx_len(data, param->model_size, model) != OZM_OK ||
      model->model_version != OZM_MODEL_VERSION_FEX) {
    // The decoder may have filled part of the record before it failed; clearing it leaves no
    // pointers from a rejected file.
    memset(model, 0, sizeof(*model));
    return VOICE_WAKEUP_BAD_MODEL;
  }
  return VOICE_WAKEUP_DONE;
}

// Byte offsets of the modules inside the work buffer.
struct Plan {
  // 64-bit, so that a sum beyond 32 bits is still visible to the limit test at the end of
  // plan_buffer instead of wrapping.
  uint64_t front_end, keyword_search, keyword_entries, snapshot, user_verifier, pair_entries, keyword_end,
      levels, total;
};

// Lays the regions out one after another; each offset is the running total before its own region
// is added. A module that the mode leaves out takes no space, so its offset equals the next one.
int32_t plan_buffer(const _VoiceWakeupMultiKWParamType_f* param, const _OZM_ModelBodyType_FEx& m, const Views& v,
                    Plan* plan) {
  const uint32_t K = m.configuration.number_keywords;
  const uint32_t A = m.configuration.number_active_users;
  // Flags, thresholds and entries share one order, keywords first and pairs after them. With K = 3
  // and A = 2, num_entries must be 5 and pair 0 is entry 3.
  if (static_cast<uint64_t>(K) + A > kMaxEntries || param->num_entries != K + A || param->active_flags == nullptr)
    return VOICE_WAKEUP_INVALID;
  const bool kd = (param->mode & VOICE_WAKEUP_MODE_KEYWORD_DETECTION) != 0;
  const bool uv = (param->mode & VOICE_WAKEUP_MODE_USER_VERIFICATION) != 0;
  uint64_t at = 0;
  plan->front_end = at;
  at += VOICE_WAKEUP_FRONT_END_BYTES_F;
  plan->keyword_search = at;
  if (kd) {
    uint32_t s = 0;
    // The size depends on the active flags, so sizing and set-up must be given the same ones. A
    // failure code of this module is passed on as it is, while the other two modules' failures
    // become VOICE_WAKEUP_NO_SECTIONS.
    const int32_t r =
        MultipleKeywordDetection_get_size_f(&v.kws_configuration, &v.kws_model, &v.kws_states, param->active_flags, &s);
    if (r != 0) return r;
    at += eng_r8(s);
  }
  plan->keyword_entries = at;
  at += kEntryBytes * K;
  plan->snapshot = at;
  at += kEntryBytes * K;
  plan->user_verifier = at;
  if (uv) {
    uint32_t s = 0;
    if (MultipleUserVerification_get_size_f(&v.uv_configuration, &v.uv_keyword_model, &v.uv_states, &s) != 0)
      return VOICE_WAKEUP_NO_SECTIONS;
    at += eng_r8(s);
  }
  plan->pair_entries = at;
  at += kPairBytes * A;
  plan->keyword_end = at;
  // The keyword-end module is planned whatever the mode, since init_f sets it up in every case.
  uint32_t ked_size = 0;
  if (KeywordEndDetection_get_size_f(&v.ked_configuration, &v.ked_model, &ked_size) != 0)
    return VOICE_WAKEUP_NO_SECTIONS;
  at += eng_r8(ked_size);
  plan->levels = at;
  // One level byte per keyword and pair: 3 keywords and 2 pairs need 5 bytes and take 8.
  at += eng_r8(static_cast<uint64_t>(K) + A);
  plan->total = at;
  if (at > 0xFFFFFFFFull) return VOICE_WAKEUP_INVALID;
  return VOICE_WAKEUP_DONE;
}

// Level of a score against row `row` of a float threshold table of `count` columns.
int32_t level_of(float score, const float* table, uint32_t row, uint32_t count) {
  int32_t level = 0;
  if (count == 0 || table == nullptr) return 0;
  // The row is found by byte offset, as the table may have any alignment: row 2 of a 10-column
  // table starts 80 bytes in. The 64-bit factor keeps the product from wrapping.
  const uint8_t* base = reinterpret_cast<const uint8_t*>(table) + 4ull * row * count;
  VoiceWakeupMultiKW_convert_confidence_level_f(reinterpret_cast<const float*>(base), static_cast<int32_t>(count),
                                                &level, score);
  return level;
}

// Among the entries that `chosen` accepts, the one whose score reaches the
// highest level of its row of `table`; ties keep the lower index. 1 when none.
template <typename Entry, typename Chosen>
int32_t best_by_level(const Entry* entries, uint32_t count, const float* table, uint32_t levels, Chosen chosen,
                      int16_t* index) {
  // The row handed to the level function is the entry's own index, so entries and table rows must
  // stay in the same order.
  return eng_sm::best_by_level(
      entries, count, chosen, [&](float score, uint32_t row) { return level_of(score, table, row, levels); }, index);
}

bool kd_on(const _VoiceWakeupMultiKWDataType_f* d) { return d->keyword_detection != 0; }
// Set by a successful init only: every module the mode asked for is laid out.
bool ready(const _VoiceWakeupMultiKWDataType_f* d) { return d->laid_out_mode != 0; }
bool uv_on(const _VoiceWakeupMultiKWDataType_f* d) { return d->user_verification != 0; }

// 1 when no active keyword is free of a rejection hold (also with K = 0 or
// with keyword search off).
int32_t rejection_flag(const _VoiceWakeupMultiKWDataType_f* data) {
  if (!kd_on(data)) return 1;
  // Starts as rejected, the answer that stands if the check leaves the flag alone.
  int32_t flag = 1;
  MultipleKeywordDetection_check_rejection_f(&data->keyword_search, &flag);
  return flag;
}

// Frame skipping: the frames of one call alternate between fresh state
// scores and the previous frame's, starting fresh (the toggle starts at 1
// with every call).
int32_t next_reuse(_VoiceWakeupMultiKWDataType_f* data) {
  if (data->frame_skipping == 0) {
    data->skip_toggle = 0;
    return 0;
  }
  // process_f sets the toggle to 1 before its first frame, so successive frames of a call get 0,
  // 1, 0, 1: fresh, reused, fresh, reused.
  data->skip_toggle = static_cast<uint8_t>(data->skip_toggle == 0);
  return data->skip_toggle;
}

// Target levels of the keywords and pairs from the record's percentages;
// percentages beyond the tables are clamped (and written back) as init does.
void apply_percentages(_VoiceWakeupMultiKWDataType_f* data, uint8_t* thresholds) {
  const _OZM_ConfigurationType_FEx& c = data->model.body.configuration;
  const uint32_t K = data->num_keywords;
  if (kd_on(data) && data->keyword_search.target_levels != nullptr) {
    const uint32_t L = c.number_keyword_sensitivity_levels;
    for (uint32_t k = 0; k < K && L > 0; ++k) {
      // Writes into the caller's parameter record, so the clamped value is what the caller sees
      // afterwards. The limit of 255 keeps the value within its byte when the table has more than
      // 256 levels.
      if (thresholds[k] >= L - 1u) thresholds[k] = static_cast<uint8_t>(L - 1u > 255u ? 255u : L - 1u);
      // The cast drops the fraction. With 100 levels, a percentage of 100 is first clamped to 99
      // and gives level 99; with 101 levels, 50 gives 50.5 and is stored as 50.
      const double level = static_cast<double>(L) * thresholds[k] / 100.0;
      data->keyword_search.target_levels[k] = static_cast<uint16_t>(level);
    }
  }
  // Pair percentages follow the K keyword ones. The helper takes an address so that it can clamp
  // in place as the keyword loop does.
  if (uv_on(data) && data->user_verifier.target_levels != nullptr) {
    const uint32_t Lu = c.number_user_sensitivity_levels;
    for (uint32_t a = 0; a < data->num_pairs; ++a)
      data->user_verifier.target_levels[a] = muv::target_level(&thresholds[K + a], Lu);
  }
}

// The state machine's module calls.
struct StateOps {
  // A best keyword of -1 means none is chosen, so it must be ruled out before it is used as a
  // keyword index.
  static bool pairs_of_best(const _VoiceWakeupMultiKWDataType_f* data, int32_t best) {
    return uv_on(data) && data->model.body.configuration.number_users > 0 && best >= 0 &&
           MultipleUserVerification_is_enabled_f(&data->user_verifier, best) != 0;
  }
  // Reads the verdicts that process_feature_f left for its latest frame; they are cleared at the
  // start of the next one.
  static bool is_verified(_VoiceWakeupMultiKWDataType_f* data, int32_t best) {
    return MultipleUserVerification_is_verified_f(&data->user_verifier, data->pair_result.entries, best) != 0;
  }
  static void find_best_pair(const _VoiceWakeupMultiKWDataType_f* data, int16_t* pair) {
    VoiceWakeupMultiKW_find_best_activeUserIdx_f(data, pair);
  }
  static bool keyword_end_enabled(_VoiceWakeupMultiKWDataType_f* data, int32_t best) {
    return KeywordEndDetection_isEnabled_f(&data->keyword_end, best) != 0;
  }
  static void keyword_end_reinit(_VoiceWakeupMultiKWDataType_f* data) {
    KeywordEndDetection_reinit_f(&data->keyword_end);
  }
  static void epd_reinit(_VoiceWakeupMultiKWDataType_f* data) { Epd_reinit_f(&data->epd); }
};

}  // namespace

extern "C" {

// The window spans three shifts of 160, so neighbouring windows share 320 samples. The table has
// to match the window length, and process_f copies MFN_DIM values out of each feature, so
// numFeatures must not be smaller than that.
int32_t VoiceWakeupMultiKW_get_feature_extraction_param_f(_FeatureExtractionParamType_f* params) {
  if (params == nullptr) return VOICE_WAKEUP_INVALID;
  params->shift = 160;
  params->window = 480;
  params->numFeatures = 39;
  params->windowTable = U32_RAW_Hamming480;
  params->deltaFlag = 1;
  return VOICE_WAKEUP_DONE;
}

// Decodes and plans without touching any engine record. Mode, active flags and entry count must
// already be those meant for init_f, which cannot check how long the caller's buffer is. On
// failure *size stays 0.
int32_t VoiceWakeupMultiKW_get_size_f(const _VoiceWakeupMultiKWParamType_f* param, uint32_t* size) {
  if (size != nullptr) *size = 0;
  if (param == nullptr || size == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType_FEx model;
  int32_t r = decode_model(param, &model);
  if (r != 0) return r;
  Views v;
  fill_views(model.body, &v);
  Plan plan;
  r = plan_buffer(param, model.body, v, &plan);
  if (r != 0) return r;
  *size = static_cast<uint32_t>(plan.total);
  return VOICE_WAKEUP_DONE;
}

// Needs only the model fields of the parameter record. The two counts add up to the num_entries
// that get_size_f and init_f insist on, so this query can come before either of them.
int32_t VoiceWakeupMultiKW_get_num_models_f(const _VoiceWakeupMultiKWParamType_f* param, uint16_t* num_keywords,
                                            uint16_t* num_pairs) {
  if (num_keywords != nullptr) *num_keywords = 0;
  if (num_pairs != nullptr) *num_pairs = 0;
  if (param == nullptr || num_keywords == nullptr || num_pairs == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType_FEx model;
  if (decode_model(param, &model) != 0) return VOICE_WAKEUP_BAD_MODEL;
  *num_keywords = model.body.configuration.number_keywords;
  *num_pairs = model.body.configuration.number_active_users;
  return VOICE_WAKEUP_DONE;
}

// Estimates a cost from model counts alone; nothing is run or timed. On failure *cycles holds the
// largest 32-bit value, so an ignored error looks too expensive and not free.
int32_t VoiceWakeupMultiKW_compute_peak_cycles_per_frame_f(const _VoiceWakeupMultiKWParamType_f* param,
                                                           uint32_t* cycles) {
  if (cycles != nullptr) *cycles = 0xFFFFFFFFu;
  if (param == nullptr || cycles == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType_FEx model;
  // A model that cannot be decoded gives VOICE_WAKEUP_INVALID here, where the neighbouring model
  // queries give VOICE_WAKEUP_BAD_MODEL.
  if (decode_model(param, &model) != 0) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelBodyType_FEx& m = model.body;
  const _OZM_KeywordModelType_FEx& km = m.keyword_model;
  const uint32_t K = m.configuration.number_keywords;
  uint32_t S = 0, P = 0;
  // S and P total the states and the predecessor list entries over all keywords. They bound the
  // walk over the state records below.
  for (uint32_t k = 0; k < K; ++k) {
    S += ozm_get_u16(km.number_states_per_keywords, k);
    P += ozm_get_u16(km.number_prev_states_per_keywords, k);
  }
  uint32_t sumD = 0, sumP = 0;
  const uint8_t* states = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
  for (uint32_t s = 0; s < S; ++s) {
    // Each state record is 8 bytes: a signed 16-bit predecessor field, then a signed minimum and
    // an unsigned maximum duration of one byte each.
    const int16_t prev = ozm_rd_i16(states + 8ull * s);
    const int32_t min_dur = static_cast<int8_t>(states[8ull * s + 2]);
    const int32_t max_dur = states[8ull * s + 3];
    // The sign of the minimum is ignored: a minimum of -3 with a maximum of 10 adds 7.
    sumD += static_cast<uint32_t>(max_dur - (min_dur < 0 ? -min_dur : min_dur));
    // A positive field counts as one predecessor. Otherwise its negated value is a position in the
    // predecessor list, and the number stored there is added: -4 adds list entry 4. Positions
    // outside the list add nothing.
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
  // Splits the frames of a call into two halves, the larger one first: M = 5 gives h = 3 and M - h
  // = 2.
  const uint32_t h = M - M / 2u;
  // The base cost depends on whether the model has active pairs. The value returned adds a tenth,
  // rounded down: a raw cost of 10005 becomes 11005.
  const uint32_t raw = (A == 0 ? 10000u : 12000u) + 12u * h * (S + F) +
                       M * (19u * S + 19734u * A + 24u * sumD + 6u * sumP + 23170u) +
                       (M - h) * (186u * G + 12u * (S + F - N));
  *cycles = raw + raw / 10u;
  return VOICE_WAKEUP_DONE;
}

// The answer depends on the end mask in the parameter record, so the mask must be the one given to
// init_f for the delay to fit the running engine.
int32_t VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery_f(
    const _VoiceWakeupMultiKWParamType_f* param, int32_t* delay) {
  if (delay != nullptr) *delay = 0;
  if (param == nullptr || delay == nullptr) return VOICE_WAKEUP_INVALID;
  _OZM_ModelType_FEx model;
  if (decode_model(param, &model) != 0) return VOICE_WAKEUP_BAD_MODEL;
  const _OZM_ModelBodyType_FEx& m = model.body;
  *delay = ked::max_end_delay(m.keyword_model.keyword_ends_per_keywords, m.configuration.number_keywords,
                              param->keyword_end_mask);
  return VOICE_WAKEUP_DONE;
}

// Builds the engine in the caller's buffer, which must hold the size from get_size_f for the same
// parameters and outlive the data record. Modules are set up in plan order, and the engine counts
// as ready only once the last step succeeds.
int32_t VoiceWakeupMultiKW_init_f(_VoiceWakeupMultiKWDataType_f* data, _VoiceWakeupMultiKWParamType_f* param,
                                  void* buffer) {
  if (data == nullptr || param == nullptr || buffer == nullptr || param->active_flags == nullptr ||
      param->thresholds == nullptr || param->mode == 0)
    return VOICE_WAKEUP_INVALID;
  if ((reinterpret_cast<uintptr_t>(buffer) & 7u) != 0) return VOICE_WAKEUP_INVALID;
  // Also clears laid_out_mode, so a failure below leaves a record that the processing calls
  // refuse. The argument checks above return before this point and leave an earlier set-up
  // untouched.
  memset(data, 0, sizeof(*data));
  int32_t r = decode_model(param, &data->model);
  if (r != 0) return r;
  const _OZM_ModelBodyType_FEx& m = data->model.body;
  const uint32_t K = m.configuration.number_keywords;
  const uint32_t A = m.configuration.number_active_users;
  Views v;
  fill_views(m, &v);
  Plan plan;
  r = plan_buffer(param, m, v, &plan);
  if (r != 0) return r;

  // Flags (no ensemble rule in this engine) and levels as given.
  eng_sm::set_mode(data, param->mode);
  data->gain = param->gain;
  data->epd_rise_level = param->epd_rise_level;
  data->epd_fall_level = param->epd_fall_level;
  data->num_keywords = static_cast<uint16_t>(K);
  data->num_pairs = static_cast<uint16_t>(A);

  // Tested before any module is set up, since the flags decide which keywords and pairs the
  // modules serve.
  if (!eng_sm::active_flags_consistent(m, param->active_flags, K, A)) return VOICE_WAKEUP_INVALID;

  uint8_t* base = static_cast<uint8_t*>(buffer);
  VoiceWakeupMultiKW_get_feature_extraction_param_f(&data->front_end_params);
  uint32_t fe_bytes = 0;
  // The plan reserves a fixed size for the front end, so its real need is compared with that
  // before it may write into the buffer.
  if (FeatureExtraction_getTotalBufferSize_f(&data->front_end_params, &fe_bytes) != 0 ||
      fe_bytes > VOICE_WAKEUP_FRONT_END_BYTES_F ||
      FeatureExtraction_init_f(&data->front_end, &data->front_end_params, base + plan.front_end) != 0)
    return VOICE_WAKEUP_INVALID;

  const float decay = m.configuration.forgetting_factor;
  MultipleFeatureNormalizer_init_f(&data->normalizer, &decay);

  if (data->keyword_detection &&
      MultipleKeywordDetection_init_f(&data->keyword_search, &v.kws_configuration, &v.kws_model, &v.kws_states,
                                      param->active_flags, param->thresholds, base + plan.keyword_search) != 0)
    return VOICE_WAKEUP_INVALID;

  auto* entries = reinterpret_cast<_MultipleKeywordDetectionResultEntryType_f*>(base + plan.keyword_entries);
  auto* snapshot = reinterpret_cast<_MultipleKeywordDetectionResultEntryType_f*>(base + plan.snapshot);
  memset(entries, 0, kEntryBytes * K);
  memset(snapshot, 0, kEntryBytes * K);
  // A zero could pass for a real score, so entries start at the no-confidence value.
  for (uint32_t k = 0; k < K; ++k) entries[k].score = KWS_NO_CONFIDENCE_F;
  data->keyword_result.anyDetected = 0;
  data->keyword_result.entries = entries;
  data->detection_snapshot = snapshot;

  // Flags and thresholds are passed from index K on, where the pair entries begin.
  if (data->user_verification &&
      MultipleUserVerification_init_f(&data->user_verifier, &v.uv_configuration, &v.uv_keyword_model,
                                      &v.uv_user_model, &v.uv_states, param->active_flags + K, param->thresholds + K,
                                      base + plan.user_verifier) != 0)
    return VOICE_WAKEUP_INVALID;
  auto* pairs = reinterpret_cast<_MultipleUserVerificationResultEntryType_f*>(base + plan.pair_entries);
  memset(pairs, 0, kPairBytes * A);
  for (uint32_t a = 0; a < A; ++a) pairs[a].score = MUV_NO_SCORE_F;
  data->pair_result.anyVerified = 0;
  data->pair_result.entries = pairs;

  if (KeywordEndDetection_init_f(&data->keyword_end, &param->keyword_end_mask, &v.ked_configuration, &v.ked_model,
                                 base + plan.keyword_end) != 0)
    return VOICE_WAKEUP_INVALID;
  Epd_init_f(&data->epd, data->epd_rise_level, data->epd_fall_level);
  eng_sm::set_up_run(data, m, base + plan.levels, K, A);
  data->best_pair = -1;
  data->status = VOICE_WAKEUP_STATUS_INITIALISING;
  // Must be set before reinit_f, which refuses a record that is not ready, and is taken back if
  // that call fails. A mode without either module bit leaves it 0, so set-up fails there.
  data->laid_out_mode = static_cast<uint8_t>(param->mode & kModuleBits);
  r = VoiceWakeupMultiKW_reinit_f(data, param);
  if (r != 0) data->laid_out_mode = 0;
  return r;
}

// Restarts detection without laying out the buffer again; a module left out by init_f needs a new
// init_f. Active flags are not read again, but the percentages are, and they may be clamped in the
// caller's array.
int32_t VoiceWakeupMultiKW_reinit_f(_VoiceWakeupMultiKWDataType_f* data, _VoiceWakeupMultiKWParamType_f* param) {
  if (data == nullptr || param == nullptr || param->thresholds == nullptr || !ready(data))
    return VOICE_WAKEUP_INVALID;
  if (!kd_on(data) && !uv_on(data)) return VOICE_WAKEUP_INVALID;
  // Only modules that init laid out in the work buffer can be switched on.
  if ((param->mode & kModuleBits & ~data->laid_out_mode) != 0) return VOICE_WAKEUP_INVALID;
  if (param->num_entries != static_cast<uint32_t>(data->num_keywords) + data->num_pairs) return VOICE_WAKEUP_INVALID;
  // Has to precede the module resets, because kd_on and uv_on answer from the flags set here.
  eng_sm::set_mode(data, param->mode);
  data->gain = param->gain;
  data->epd_rise_level = param->epd_rise_level;
  data->epd_fall_level = param->epd_fall_level;
  if (kd_on(data)) MultipleKeywordDetection_reinit_f(&data->keyword_search);
  if (uv_on(data)) MultipleUserVerification_reinit_f(&data->user_verifier);
  apply_percentages(data, param->thresholds);
  FeatureExtraction_reinit_f(&data->front_end);
  KeywordEndDetection_reinit_f(&data->keyword_end);
  // With no best keyword, process_feature_f refreshes the snapshot on each frame until a detection
  // picks one.
  data->best_keyword = -1;
  if (data->detection_snapshot != nullptr) memset(data->detection_snapshot, 0, kEntryBytes * data->num_keywords);
  Epd_init_f(&data->epd, data->epd_rise_level, data->epd_fall_level);
  data->epd_state = EPD_STATE_SILENCE;
  MultipleFeatureNormalizer_reinit_f(&data->normalizer);
  // Drops a partly collected hop, so samples from before the restart do not mix with new ones.
  memset(data->frame, 0, sizeof(data->frame));
  data->buffered = 0;
  data->status = VOICE_WAKEUP_STATUS_SEARCHING;
  return VOICE_WAKEUP_DONE;
}

// Finds the highest index whose threshold the score reaches, searching from the top. With
// thresholds 1, 2, 3, 4, 5, 6 a score of 3.5 gives level 2. A score below all of them also gives
// 0, so level 0 does not prove that the first threshold was reached.
int32_t VoiceWakeupMultiKW_convert_confidence_level_f(const float* thresholds, int32_t count, int32_t* level,
                                                      float score) {
  if (level == nullptr) return VOICE_WAKEUP_INVALID;
  *level = 0;
  if (thresholds == nullptr || count < 1) return VOICE_WAKEUP_DONE;
  int32_t l = count - 1;
#if defined(TSM_TOLERANT4_SSE) || defined(TSM_TOLERANT4_NEON)
  // Levels l - 3 .. l at a time from the top: the highest one whose
  // threshold is not above the score, as the scalar loop finds it.
  const auto s4 = fcmp::splat4(score);
  for (; l >= 3; l -= 4) {
    // For that example the first block holds 3, 4, 5, 6. The upper three are above 3.5, so the
    // mask is 0xE, the reached set is 0x1 and the level is 5 - 3 + 0 = 2. A full mask means no
    // level in the block is reached, and the search moves down by four.
    const int above = fcmp::mask_bits4(fcmp::tolerant_greater4(fcmp::load4(thresholds + (l - 3)), s4));
    if (above != 0xF) {
      const int reached = ~above & 0xF;
      *level = l - 3 + (reached & 8 ? 3 : reached & 4 ? 2 : reached & 2 ? 1 : 0);
      return VOICE_WAKEUP_DONE;
    }
  }
#endif
  // Takes the up to three lowest levels that the blocks leave over, or the whole row when there is
  // no vector code.
  for (; l >= 0; --l) {
    if (!tolerant_greater(ozm_get_f32(thresholds, static_cast<size_t>(l)), score)) {
      *level = l;
      break;
    }
  }
  return VOICE_WAKEUP_DONE;
}

// Only detected keywords compete. Index 0 is written before the search, so it may be a real winner
// or no winner at all; the return code tells them apart.
int32_t VoiceWakeupMultiKW_find_best_keywordIdx_f(const _VoiceWakeupMultiKWDataType_f* data, int16_t* index) {
  if (index == nullptr) return VOICE_WAKEUP_INVALID;
  *index = 0;
  if (data == nullptr || data->keyword_result.entries == nullptr) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelBodyType_FEx& m = data->model.body;
  return best_by_level(data->keyword_result.entries, data->num_keywords, m.keyword_model.keyword_thresholds,
                       m.configuration.number_keyword_sensitivity_levels,
                       [](const _MultipleKeywordDetectionResultEntryType_f& e) { return e.detected != 0; }, index);
}

// The same choice among verified pairs, ranked by level and not by raw score, because each pair
// has its own threshold row.
int32_t VoiceWakeupMultiKW_find_best_activeUserIdx_f(const _VoiceWakeupMultiKWDataType_f* data, int16_t* index) {
  if (index == nullptr) return VOICE_WAKEUP_INVALID;
  *index = 0;
  if (data == nullptr || data->pair_result.entries == nullptr) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelBodyType_FEx& m = data->model.body;
  return best_by_level(data->pair_result.entries, data->num_pairs, m.user_model.thresholds,
                       m.configuration.number_user_sensitivity_levels,
                       [](const _MultipleUserVerificationResultEntryType_f& e) { return e.verified != 0; }, index);
}

// With user verification on, a keyword alone is not enough: some pair must be verified as well.
// Reflects the latest processed frame.
int32_t VoiceWakeupMultiKW_isDetected_f(const _VoiceWakeupMultiKWDataType_f* data) {
  if (data == nullptr || !kd_on(data) || data->keyword_result.anyDetected == 0) return 0;
  return !uv_on(data) || data->pair_result.anyVerified != 0;
}

// Handles the normaliser's current frame but does not remove it. The caller checks beforehand that
// a frame is available and pops it after success. A non-zero reuse is passed to the keyword search
// to take the previous frame's state scores.
int32_t VoiceWakeupMultiKW_process_feature_f(_VoiceWakeupMultiKWDataType_f* data, int32_t reuse) {
  if (data == nullptr || !ready(data)) return VOICE_WAKEUP_INVALID;
  const uint32_t K = data->num_keywords;
  const uint32_t A = data->num_pairs;
  _MultipleKeywordDetectionResultType_f& kr = data->keyword_result;
  _MultipleUserVerificationResultType_f& pr = data->pair_result;

  // 1. Clear this frame's results. Pair verdicts are cleared with the
  // scores, so a verdict of an earlier detection is never taken for a new one.
  kr.anyDetected = 0;
  pr.anyVerified = 0;
  memset(&data->keyword_end_result, 0, sizeof(data->keyword_end_result));
  for (uint32_t k = 0; k < K; ++k) kr.entries[k].score = KWS_NO_CONFIDENCE_F;
  for (uint32_t a = 0; a < A; ++a) {
    pr.entries[a].score = MUV_NO_SCORE_F;
    pr.entries[a].verified = 0;
  }

  // 2. The normalised frame in the kinds needed (model kind 0 is MVA, 1 MRA).
  const bool kd = kd_on(data);
  const bool uv = uv_on(data);
  // Each kind is computed at most once and shared when the keyword and user models use the same
  // one.
  const bool want_mva = data->keyword_feature_kind == 0 || (uv && data->user_feature_kind == 0);
  const bool want_mra = data->keyword_feature_kind == 1 || (uv && data->user_feature_kind == 1);
  float* mva = nullptr;
  float* mra = nullptr;
  int32_t r;
  if (want_mva && (r = MultipleFeatureNormalizer_MVA_f(&data->normalizer, &mva)) != 0) return r;
  if (want_mra && (r = MultipleFeatureNormalizer_MRA_f(&data->normalizer, &mra)) != 0) return r;

  // 3. Keyword search.
  if (kd) {
    // Other kinds have no feature vector, so the search would be handed a null pointer.
    if (data->keyword_feature_kind > 1) return VOICE_WAKEUP_INVALID;
    r = MultipleKeywordDetection_process_f(&data->keyword_search, data->keyword_feature_kind == 0 ? mva : mra,
                                           reuse);
    if (r != 0) return r;
    _MultipleKeywordDetectionResultType_f summary;
    MultipleKeywordDetection_get_result_f(&data->keyword_search, &summary);
    kr.anyDetected = summary.anyDetected;
    // Copies the module's results into the engine's own array, which the snapshot, the
    // best-keyword choice and the report read.
    if (summary.entries != nullptr && K > 0) memcpy(kr.entries, summary.entries, kEntryBytes * K);
  }
  // 4. User verification.
  if (uv) {
    if (data->user_feature_kind > 1) return VOICE_WAKEUP_INVALID;
    // Runs on every frame, detection or not, because a later verdict averages the history of
    // frames that have already passed.
    r = MultipleUserVerification_process_f(&data->user_verifier, data->user_feature_kind == 0 ? mva : mra);
    if (r != 0) return r;
  }
  // 5. Snapshot while no best keyword is chosen (and after a detection, so
  // the report follows the keyword), then the best keyword.
  if (data->best_keyword < 0 || data->status == VOICE_WAKEUP_STATUS_DETECTED) {
    // Taken before the best keyword is chosen, so the frame that triggers a detection is still
    // captured. While the keyword end is awaited the snapshot stays frozen, and the report keeps
    // the scores of the detection.
    if (K > 0) memcpy(data->detection_snapshot, kr.entries, kEntryBytes * K);
  }
  if (data->best_keyword < 0 && kr.anyDetected != 0) {
    int16_t best = 0;
    VoiceWakeupMultiKW_find_best_keywordIdx_f(data, &best);
    data->best_keyword = best;
  }
  const int32_t best = data->best_keyword;
  // 6. Waiting for the keyword end.
  if (data->status == VOICE_WAKEUP_STATUS_WAITING_FOR_END && best >= 0) {
    // Uses this frame's entry and not the snapshot, since the search for the end follows the score
    // as it develops.
    const _MultipleKeywordDetectionResultEntryType_f& e = kr.entries[best];
    KeywordEndDetection_process_f(&data->keyword_end, best, e.length, e.score);
    _KeywordEndDetectionResultType_f res;
    KeywordEndDetection_get_result_f(&data->keyword_end, &res);
    eng_sm::keep_keyword_end(&data->keyword_end_result, res);
  }
  // 7. A detection that does not wait for its end: verify over its length.
  if (data->status == VOICE_WAKEUP_STATUS_SEARCHING && kr.anyDetected != 0 && uv && best >= 0 &&
      KeywordEndDetection_isEnabled_f(&data->keyword_end, best) == 0)
    MultipleUserVerification_get_result_f(&data->user_verifier, best, kr.entries[best].length, 0, &pr);
  // 8. The end was found: verify over the span that ends there.
  if (data->status == VOICE_WAKEUP_STATUS_WAITING_FOR_END && data->keyword_end_result.found != 0 && uv && best >= 0)
    MultipleUserVerification_get_result_f(&data->user_verifier, best, data->keyword_end_result.length,
                                          data->keyword_end_result.end_offset, &pr);
  return VOICE_WAKEUP_DONE;
}

// rejection is the value from rejection_flag, 1 when no active keyword is free of a hold. The
// transitions live in the shared state machine, which reaches this engine's modules through
// StateOps.
int32_t VoiceWakeupMultiKW_status_update_f(_VoiceWakeupMultiKWDataType_f* data, int32_t rejection,
                                           int32_t epd_state) {
  if (data == nullptr || !ready(data)) return VOICE_WAKEUP_INVALID;
  return eng_sm::status_update<StateOps>(data, rejection, epd_state);
}

// Keyword levels come from the snapshot, pair levels from the latest frame's verification. With 3
// keywords and 2 pairs, bytes 0 to 2 are keywords and bytes 3 and 4 are pairs.
int32_t VoiceWakeupMultiKW_generate_report_f(_VoiceWakeupMultiKWDataType_f* data) {
  if (data == nullptr || !ready(data)) return VOICE_WAKEUP_INVALID;
  const _OZM_ModelBodyType_FEx& m = data->model.body;
  const uint32_t K = data->num_keywords;
  const uint32_t A = data->num_pairs;
  const uint32_t L = m.configuration.number_keyword_sensitivity_levels;
  const uint32_t Lu = m.configuration.number_user_sensitivity_levels;
  uint8_t* levels = data->report_levels;
  data->report_size = K + A;
  for (uint32_t k = 0; k < K; ++k)
    levels[k] = eng_sm::level_byte(level_of(data->detection_snapshot[k].score, m.keyword_model.keyword_thresholds, k, L));
  for (uint32_t a = 0; a < A; ++a)
    levels[K + a] = eng_sm::level_byte(level_of(data->pair_result.entries[a].score, m.user_model.thresholds, a, Lu));
  // Needs the finished level bytes, so it follows both loops.
  eng_sm::keep_best_levels(data, levels, K, A);
  data->report_keyword_end_offset = data->keyword_end_result.end_offset;
  return VOICE_WAKEUP_DONE;
}

// Accepts any positive number of samples but does work only when a hop is complete. State and
// report are updated once per call, after its last frame. A null pointer with count 0 asks for a
// flush.
int32_t VoiceWakeupMultiKW_process_f(_VoiceWakeupMultiKWDataType_f* data, const int16_t* samples, int32_t count) {
  if (data == nullptr || !ready(data)) return VOICE_WAKEUP_INVALID;
  if (!kd_on(data) && !uv_on(data)) return VOICE_WAKEUP_NOT_ENABLED;
  data->skip_toggle = 1;

  if (samples == nullptr && count == 0) {
    // Flush: the frames the normaliser still holds.
    for (int32_t i = 0; i < eng_sm::frames_per_call(data); ++i) {
      // A non-zero answer means that no frame is ready. A flush therefore fails when the
      // normaliser runs dry before a full call's worth of frames is processed.
      if (MultipleFeatureNormalizer_available_f(&data->normalizer) != 0) return VOICE_WAKEUP_INVALID;
      const int32_t r = VoiceWakeupMultiKW_process_feature_f(data, 0);
      if (r != 0) return r;
      MultpleFeatureNormalizer_pop_f(&data->normalizer);
    }
    // There is no new audio in a flush, so 0 is passed in place of the stored Epd state.
    VoiceWakeupMultiKW_status_update_f(data, rejection_flag(data), 0);
    VoiceWakeupMultiKW_generate_report_f(data);
    return VOICE_WAKEUP_DONE;
  }
  if (samples == nullptr) return VOICE_WAKEUP_INVALID;
  if (count < 1) return VOICE_WAKEUP_BAD_INPUT;

  if (!eng_sm::buffer_frame(data, samples, count)) return VOICE_WAKEUP_MORE_INPUT;

  // Gain in Q8, then three more bits: float(sat32(((gain * x) >> 8) * 8)).
  float hop[kFrame];
  for (int32_t i = 0; i < kFrame; ++i) {
    // The product is formed in 64 bits so that it cannot overflow before the clip. A gain of 256
    // stands for 1.0: sample 1000 becomes 8000, and with gain 384 it becomes 12000.
    const int64_t scaled = eng_asr64(static_cast<int64_t>(data->gain) * data->frame[i], 8) * 8;
    const int64_t clipped = scaled > INT32_MAX ? INT32_MAX : (scaled < INT32_MIN ? INT32_MIN : scaled);
    hop[i] = static_cast<float>(clipped);
  }

  float* feature = nullptr;
  const int32_t fe = FeatureExtraction_extract_feature_f(&data->front_end, hop, &feature);
  if (fe != 0) return fe;

  int16_t st = data->epd_state;
  // Works on the feature before normalisation, and the stored state changes only when the call
  // succeeds.
  if (Epd_process_f(&data->epd, &st, feature[MFN_C0]) == 0) data->epd_state = st;
  float frame[MFN_DIM + 1];
  memcpy(frame, feature, sizeof(float) * MFN_DIM);
  // The normaliser's input frame is one element longer than the copied feature; the extra element
  // is set to zero so that it is never read uninitialised.
  frame[MFN_DIM] = 0.0f;
  int32_t r = MultipleFeatureNormalizer_put_f(&data->normalizer, frame);
  if (r != 0) return r;

  int32_t processed = 0;
  for (int32_t i = 0; i < eng_sm::frames_per_call(data); ++i) {
    // Running out of frames is normal here, unlike in a flush: the loop ends and the frames
    // already processed still count.
    if (MultipleFeatureNormalizer_available_f(&data->normalizer) != 0) break;
    r = VoiceWakeupMultiKW_process_feature_f(data, next_reuse(data));
    if (r != 0) return r;
    MultpleFeatureNormalizer_pop_f(&data->normalizer);
    ++processed;
    // Stops so that the state machine sees the frame that needs a decision; the next frame would
    // clear its results first.
    if (eng_sm::decision_pending(data)) break;
  }
  // Without a processed frame, status and report stay as the previous call left them.
  if (processed == 0) return VOICE_WAKEUP_MORE_INPUT;
  VoiceWakeupMultiKW_status_update_f(data, rejection_flag(data), data->epd_state);
  VoiceWakeupMultiKW_generate_report_f(data);
  return VOICE_WAKEUP_DONE;
}

// Copies the report and status that the last update left; it computes nothing, so repeated calls
// between process_f calls see the same decision.
int32_t VoiceWakeupMultiKW_get_result_f(_VoiceWakeupMultiKWDataType_f* data, _VoiceWakeupMultiKWReportType_f* report,
                                        uint16_t* status) {
  if (data == nullptr || report == nullptr || status == nullptr) return VOICE_WAKEUP_INVALID;
  eng_sm::copy_report(data, report);
  *status = data->status;
  return VOICE_WAKEUP_DONE;
}

}  // extern "C"
