// Multiple user verification, fixed point.
#include "engine/user_verification.h"

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"
#include "engine/engine_layout.h"
#include "engine/keyword_end_detection.h"

namespace muv {

// Keeps a ring of user-minus-background score differences for each keyword-user pair and averages
// a span of it when a result is asked for. init lays the arrays out in the caller's buffer,
// process adds one difference per active pair and frame, and get_result reads the span back and
// compares its average with the pair's threshold. All rows share one write position and one fill
// count, so they move in step. The ring length is the largest sum of decision length and wait for
// a single keyword: 100 + 20 and 90 + 40 give 130, not 140.
uint32_t history_length(uint32_t K, const uint16_t* max_decision_lengths, const void* keyword_ends) {
  uint32_t h = 0;
  for (uint32_t k = 0; k < K; ++k) {
    const uint32_t d = max_decision_lengths != nullptr ? ozm_get_u16(max_decision_lengths, k) : 0u;
    const uint32_t w = keyword_ends != nullptr ? ked::end_record(keyword_ends, k).max_wait : 0u;
    if (d + w > h) h = d + w;
  }
  return h;
}

// Offsets add up in 64 bits, so a total too large for 32 bits stays visible to the check in
// get_size instead of wrapping. get_size and init must pass the same arguments, or the buffer will
// not match the arrays placed in it.
Layout layout(uint32_t A, uint32_t H, uint32_t entry_bytes, uint32_t scorer_bytes) {
  Layout l;
  l.active = 0;
  l.targets = l.active + eng_r8(A);
  l.history = l.targets + eng_r8(2ull * A);
  l.scorer = l.history + eng_r8(static_cast<uint64_t>(entry_bytes) * H * A);
  l.total = l.scorer + scorer_bytes;
  return l;
}

uint16_t target_level(uint8_t* percentage, uint32_t Lu) {
  // Without sensitivity levels the caller's percentage is left as it is, and get_result skips the
  // threshold comparison.
  if (Lu == 0) return 0;
  // The clamp comes before the scaling and writes through the pointer. With Lu = 100, a percentage
  // of 120 becomes 99 and gives level 99 * 100 / 100 = 99.
  if (*percentage >= Lu - 1u) *percentage = static_cast<uint8_t>(Lu - 1u > 255u ? 255u : Lu - 1u);
  return static_cast<uint16_t>(divide_int32(static_cast<int32_t>(*percentage) * static_cast<int32_t>(Lu), 100));
}

}  // namespace muv

extern "C" {

int32_t MultipleUserVerification_history_length(const _OZM_ConfigurationTypeV5* configuration,
                                                const _OZM_KeywordModelTypeV5* keyword_model) {
  // A length of 0 is also what a model without decision lengths and keyword ends gives. init
  // accepts it; process then stores nothing and get_result finds no span.
  if (configuration == nullptr || keyword_model == nullptr) return 0;
  return static_cast<int32_t>(muv::history_length(configuration->number_keywords,
                                                  keyword_model->maximum_decision_lengths,
                                                  keyword_model->keyword_ends_per_keywords));
}

int32_t MultipleUserVerification_get_size(const _OZM_ConfigurationTypeV5* configuration,
                                          const _OZM_KeywordModelTypeV5* keyword_model,
                                          const _OZM_UserPhysicalStateTypeV5* user_physical_states,
                                          uint32_t* size) {
  // Cleared before the other checks, so a failed call reports size 0 whenever size itself is
  // given.
  if (size != nullptr) *size = 0;
  if (configuration == nullptr || keyword_model == nullptr || user_physical_states == nullptr || size == nullptr)
    return 1;
  const uint32_t H = static_cast<uint32_t>(MultipleUserVerification_history_length(configuration, keyword_model));
  // H, the write position and the fill count are int16_t, so a longer ring could not be indexed.
  if (H > muv::kMaxHistory) return 1;
  const muv::Layout l = muv::layout(configuration->number_active_users, H, 2, PhysicalState_get_size(user_physical_states));
  if (l.total > 0xFFFFFFFFull) return 1;
  *size = static_cast<uint32_t>(l.total);
  return 0;
}

int32_t MultipleUserVerification_init(_MultipleUserVerificationType* module,
                                      const _OZM_ConfigurationTypeV5* configuration,
                                      const _OZM_KeywordModelTypeV5* keyword_model,
                                      const _OZM_UserModelTypeV5* user_model,
                                      const _OZM_UserPhysicalStateTypeV5* user_physical_states,
                                      const uint8_t* pair_active, uint8_t* pair_thresholds, void* buffer) {
  if (module == nullptr || configuration == nullptr || keyword_model == nullptr || user_model == nullptr ||
      user_physical_states == nullptr || buffer == nullptr)
    return 1;
  const uint32_t A = configuration->number_active_users;
  // The pair arrays may be null only when there are no pairs.
  if (A > 0 && (pair_active == nullptr || pair_thresholds == nullptr)) return 1;
  uint32_t expected = 0;
  if (MultipleUserVerification_get_size(configuration, keyword_model, user_physical_states, &expected) != 0)
    return 1;
  const uint32_t H = static_cast<uint32_t>(MultipleUserVerification_history_length(configuration, keyword_model));
  const muv::Layout l = muv::layout(A, H, 2, PhysicalState_get_size(user_physical_states));
  if (l.total != expected) return 1;

  uint8_t* base = static_cast<uint8_t*>(buffer);
  // The configuration and user model are kept by pointer and must outlive the module. The active
  // flags and target levels are copied into the buffer, which must also stay alive.
  module->configuration = configuration;
  module->user_model = user_model;
  muv::place_arrays(module, base, l, H, A, pair_active, pair_thresholds,
                    configuration->number_user_sensitivity_levels);
  // process uses this count to keep its index within the background state list.
  module->impostors = muv::impostor_count(user_model->num_impostor_state_per_keyword, configuration->number_users,
                                          configuration->number_keywords);
  // The scorer takes the tail of the buffer, after the history. If it refuses, the module is
  // already partly filled in and must not be used.
  if (PhysicalState_init(&module->scorer, user_physical_states, base + l.scorer) != 0) return 1;
  return MultipleUserVerification_reinit(module);
}

// The history itself is not cleared. A fill count of 0 is enough, because history_span never
// reaches back past the frames stored since then.
int32_t MultipleUserVerification_reinit(_MultipleUserVerificationType* module) {
  if (module == nullptr) return 1;
  module->write_position = 0;
  module->frames_filled = 0;
  PhysicalState_reinit(&module->scorer);
  return 0;
}

int32_t MultipleUserVerification_process(_MultipleUserVerificationType* module, const int16_t* feature) {
  if (module == nullptr || feature == nullptr) return 1;
  PhysicalState_reinit(&module->scorer);
  const uint32_t A = module->configuration->number_active_users;
  const int32_t H = module->H;
  // With no ring there is no row to write to, and advance_ring needs H of at least 1.
  if (H < 1) return 0;
  const _OZM_UserModelTypeV5* um = module->user_model;
  for (uint32_t a = 0; a < A; ++a) {
    // An inactive pair gets no entry though the ring still moves on. Its row is never read, as
    // get_result skips inactive pairs too.
    if (module->active[a] == 0) continue;
    int16_t u = 0;
    int16_t b = 0;
    int16_t diff = MUV_NO_SCORE;
    // A pair without a scorable user or background state keeps the lowest
    // difference, so it can never be verified.
    if (a < module->impostors &&
        PhysicalState_process(&module->scorer, ozm_get_u16(um->user_physical_state_index_per_user, a), feature,
                              &u) == 0 &&
        PhysicalState_process(&module->scorer, ozm_get_u16(um->user_physical_state_index_per_impostor, a),
                              feature, &b) == 0)
      diff = s16_sub_s16_s16_sat(u, b);
    // Each pair has a row of H entries: pair 2 with H = 130 at position 5 writes index 265.
    module->history[static_cast<size_t>(a) * H + module->write_position] = diff;
  }
  // Moves on once, after the last pair, so that one frame sits at the same position in every row.
  muv::advance_ring(module, H);
  return 0;
}

int32_t MultipleUserVerification_get_result(const _MultipleUserVerificationType* module, int32_t keyword,
                                            int32_t length, int32_t offset,
                                            _MultipleUserVerificationResultType* summary) {
  if (module == nullptr || summary == nullptr) return 1;
  summary->anyVerified = 0;
  const _OZM_ConfigurationTypeV5* cfg = module->configuration;
  const uint32_t U = cfg->number_users;
  const uint32_t K = cfg->number_keywords;
  const uint32_t A = cfg->number_active_users;
  if (U == 0 || keyword < 0) return 0;
  if (A > 0 && summary->entries == nullptr) return 1;
  const _OZM_UserModelTypeV5* um = module->user_model;
  const int32_t H = module->H;
  const uint32_t Lu = cfg->number_user_sensitivity_levels;
  // Shared by all pairs of the keyword. history_span may shorten it for the first one; later pairs
  // get the same span, since the cut length already fits.
  int32_t n = length;
  muv::for_each_pair(um->num_user_state_per_keyword, U, K, A, static_cast<uint32_t>(keyword), [&](uint32_t a) {
    _MultipleUserVerificationResultEntryType& e = summary->entries[a];
    // Reset before the early returns, so an inactive pair or an empty span leaves no older result
    // in the entry.
    e.score = MUV_NO_SCORE;
    e.verified = 0;
    if (module->active[a] == 0 || offset < 0) return;
    int32_t start = 0;
    if (!muv::history_span(module, offset, &n, &start)) return;
    const int16_t* row = module->history + static_cast<size_t>(a) * H;
    int64_t sum = 0;
    // The span may wrap. With H = 5, write position 2, three frames and no offset, start is -1 + 5
    // = 4 and the loop reads 4, 0, 1.
    for (int32_t i = 0, p = start; i < n; ++i) {
      sum += row[p];
      if (++p == H) p = 0;
    }
    // (4 sum) / n, truncated toward zero and kept in 16 bits.
    const int64_t q = (4 * sum) / n;
    // The factor 4 turns Q4 into Q6: differences 160 and 164 give 4 * 324 / 2 = 648, or 10.125.
    // Four times a 16-bit average can leave 16 bits, hence the saturation.
    const int16_t score = s16_saturate_s32(static_cast<int32_t>(q));
    e.score = score;
    if (Lu > 0) {
      // Thresholds lie in rows of Lu levels per pair: pair 2 at level 30 with Lu = 100 reads entry
      // 230.
      const int16_t threshold =
          ozm_get_i16(um->thresholds, static_cast<size_t>(a) * Lu + module->target_levels[a]);
      // The comparison is strict, so a score equal to the threshold fails, and so does
      // MUV_NO_SCORE against any threshold.
      if (threshold < score) {
        e.verified = 1;
        summary->anyVerified = 1;
      }
    }
  });
  return 0;
}

// Reads the same table cell that get_result compares with. It fails when Lu is 0, as there is no
// cell to read.
int32_t MultipleUserVerification_extract_target_threshold(const _MultipleUserVerificationType* module,
                                                          int32_t pair, int16_t* threshold) {
  if (module == nullptr || threshold == nullptr) return 1;
  const uint32_t A = module->configuration->number_active_users;
  const uint32_t Lu = module->configuration->number_user_sensitivity_levels;
  if (pair < 0 || static_cast<uint32_t>(pair) >= A || Lu == 0) return 1;
  *threshold = ozm_get_i16(module->user_model->thresholds,
                           static_cast<size_t>(pair) * Lu + module->target_levels[pair]);
  return 0;
}

int32_t MultipleUserVerification_is_verified(const _MultipleUserVerificationType* module,
                                             const _MultipleUserVerificationResultEntryType* results,
                                             int32_t keyword) {
  if (module == nullptr || results == nullptr) return 0;
  const _OZM_ConfigurationTypeV5* cfg = module->configuration;
  // The base address is the first verified byte and the stride is the entry size. Only this
  // keyword's pairs are looked at, because get_result leaves the entries of other keywords with
  // whatever they held before.
  return muv::any_pair_flag(module->user_model->num_user_state_per_keyword, cfg->number_users,
                            cfg->number_keywords, cfg->number_active_users, keyword, &results[0].verified,
                            sizeof(results[0]));
}

int32_t MultipleUserVerification_is_enabled(const _MultipleUserVerificationType* module, int32_t keyword) {
  if (module == nullptr) return 0;
  const _OZM_ConfigurationTypeV5* cfg = module->configuration;
  // The flags are packed bytes, hence the stride of 1. A negative keyword gives 0.
  return muv::any_pair_flag(module->user_model->num_user_state_per_keyword, cfg->number_users,
                            cfg->number_keywords, cfg->number_active_users, keyword, module->active, 1);
}

}  // extern "C"
