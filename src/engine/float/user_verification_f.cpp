// Multiple user verification, floating point.
#include "engine/float/user_verification_f.h"

#include "engine/engine_layout.h"
#include "engine/float/float_compare.h"
#include "model_format/ozm_model_fex.h"

namespace {

// Scores each active user and keyword pair frame by frame, as a user state's score minus a
// background state's, and keeps the differences in one ring of H floats per pair. process_f
// appends to the rings; get_result_f later averages the stretch that a detected keyword covers and
// tests the mean against the pair's threshold. All arrays lie in one caller buffer, which
// get_size_f measures and init_f divides with the same layout call, so both must see the same
// model. init_f must succeed before frames are processed or results are read.
uint32_t history_of(const UserVerificationConfiguration_f* c, const UserVerificationKeywordModel_f* km) {
  return muv::history_length(c->number_keywords, km->maximum_decision_lengths, km->keyword_ends);
}

}  // namespace

extern "C" {

// H is bounded before it enters the layout, and the total is compared with the 32-bit limit before
// it is narrowed, so an oversized model fails instead of wrapping to a small size. The 4 is the
// size of one history float: 3 pairs with H = 50 take 600 bytes of history. On failure *size stays
// 0.
int32_t MultipleUserVerification_get_size_f(const UserVerificationConfiguration_f* configuration,
                                            const UserVerificationKeywordModel_f* keyword_model,
                                            const UserPhysicalStateSection_f* user_physical_states,
                                            uint32_t* size) {
  if (size != nullptr) *size = 0;
  if (configuration == nullptr || keyword_model == nullptr || user_physical_states == nullptr || size == nullptr)
    return 1;
  const uint32_t H = history_of(configuration, keyword_model);
  if (H > muv::kMaxHistory) return 1;
  const muv::Layout l = muv::layout(configuration->number_active_users, H, 4, PhysicalState_get_size_f(user_physical_states));
  if (l.total > 0xFFFFFFFFull) return 1;
  *size = static_cast<uint32_t>(l.total);
  return 0;
}

// Running get_size_f again applies its limits here too. The buffer's length is not passed in, so
// the caller must supply at least the size that get_size_f gives for the same arguments.
int32_t MultipleUserVerification_init_f(_MultipleUserVerificationType_f* module,
                                        const UserVerificationConfiguration_f* configuration,
                                        const UserVerificationKeywordModel_f* keyword_model,
                                        const UserVerificationUserModel_f* user_model,
                                        const UserPhysicalStateSection_f* user_physical_states,
                                        const uint8_t* pair_active, uint8_t* pair_thresholds, void* buffer) {
  if (module == nullptr || configuration == nullptr || keyword_model == nullptr || user_model == nullptr ||
      user_physical_states == nullptr || buffer == nullptr)
    return 1;
  const uint32_t A = configuration->number_active_users;
  // With no active pairs both pair arrays may be null.
  if (A > 0 && (pair_active == nullptr || pair_thresholds == nullptr)) return 1;
  uint32_t expected = 0;
  if (MultipleUserVerification_get_size_f(configuration, keyword_model, user_physical_states, &expected) != 0)
    return 1;
  const uint32_t H = history_of(configuration, keyword_model);
  const muv::Layout l = muv::layout(A, H, 4, PhysicalState_get_size_f(user_physical_states));
  if (l.total != expected) return 1;

  uint8_t* base = static_cast<uint8_t*>(buffer);
  module->configuration = *configuration;
  module->user_model = *user_model;
  // The scorer is set up on this copy and not on the caller's view, because the view may be a
  // local that ends with the calling function.
  module->physical_states = *user_physical_states;
  muv::place_arrays(module, base, l, H, A, pair_active, pair_thresholds,
                    configuration->number_user_sensitivity_levels);
  // Bounds the index into the background state table: process_f looks up a background state only
  // for pairs below this count.
  module->impostors = muv::impostor_count(user_model->num_impostor_state_per_keyword, configuration->number_users,
                                          configuration->number_keywords);
  if (PhysicalState_init_f(&module->scorer, &module->physical_states, base + l.scorer) != 0) return 1;
  return MultipleUserVerification_reinit_f(module);
}

// The history rows are not cleared; only the write position and the fill count start over.
int32_t MultipleUserVerification_reinit_f(_MultipleUserVerificationType_f* module) {
  if (module == nullptr) return 1;
  module->write_position = 0;
  module->frames_filled = 0;
  PhysicalState_reinit_f(&module->scorer);
  return 0;
}

// Adds one entry per active pair for this feature vector. A pair that cannot be scored is no
// error; the call fails only on a null argument.
int32_t MultipleUserVerification_process_f(_MultipleUserVerificationType_f* module, const float* feature) {
  if (module == nullptr || feature == nullptr) return 1;
  PhysicalState_reinit_f(&module->scorer);
  const uint32_t A = module->configuration.number_active_users;
  const int32_t H = module->H;
  if (H < 1) return 0;
  const UserVerificationUserModel_f& um = module->user_model;
  for (uint32_t a = 0; a < A; ++a) {
    if (module->active[a] == 0) continue;
    float u = 0.0f;
    float b = 0.0f;
    // A pair without a scorable user or background state keeps a difference
    // far below any threshold.
    float diff = -67108864.0f;
    // The order of the tests matters: the count guards the table reads, and the difference is
    // formed only when both scores exist. One floor value sinks a whole mean: among 64 frames it
    // contributes -1048576.
    if (a < module->impostors &&
        PhysicalState_process_f(&module->scorer, ozm_get_u16(um.user_physical_state_index_per_user, a), feature,
                                &u) == 0 &&
        PhysicalState_process_f(&module->scorer, ozm_get_u16(um.user_physical_state_index_per_impostor, a),
                                feature, &b) == 0)
      diff = u - b;
    // Rows are H entries apart: with H = 50, pair 2 at position 7 writes entry 107.
    module->history[static_cast<size_t>(a) * H + module->write_position] = diff;
  }
  // Advances once per frame, after the last pair, so one column holds the same frame for every
  // row.
  muv::advance_ring(module, H);
  return 0;
}

// Fills only the entries of the pairs visited for this keyword; the others keep what the caller
// left in them. anyVerified is cleared first, so a negative keyword or a model without users
// returns success with nothing verified.
int32_t MultipleUserVerification_get_result_f(const _MultipleUserVerificationType_f* module, int32_t keyword,
                                              int32_t length, int32_t offset,
                                              _MultipleUserVerificationResultType_f* summary) {
  if (module == nullptr || summary == nullptr) return 1;
  summary->anyVerified = 0;
  const UserVerificationConfiguration_f& cfg = module->configuration;
  const uint32_t U = cfg.number_users;
  const uint32_t A = cfg.number_active_users;
  if (U == 0 || keyword < 0) return 0;
  if (A > 0 && summary->entries == nullptr) return 1;
  const int32_t H = module->H;
  const uint32_t Lu = cfg.number_user_sensitivity_levels;
  int32_t n = length;
  muv::for_each_pair(module->user_model.num_user_state_per_keyword, U, cfg.number_keywords, A,
                     static_cast<uint32_t>(keyword), [&](uint32_t a) {
    _MultipleUserVerificationResultEntryType_f& e = summary->entries[a];
    // Set before the early returns below, so an inactive pair or a span that the history cannot
    // supply reads as unscored and unverified.
    e.score = MUV_NO_SCORE_F;
    e.verified = 0;
    if (module->active[a] == 0 || offset < 0) return;
    int32_t start = 0;
    if (!muv::history_span(module, offset, &n, &start)) return;
    const float* row = module->history + static_cast<size_t>(a) * H;
    float sum = 0.0f;
    // The span may cross the end of the ring: with H = 5, start 3 and n = 4 it reads positions 3,
    // 4, 0, 1.
    for (int32_t i = 0, p = start; i < n; ++i) {
      sum += row[p];
      if (++p == H) p = 0;
    }
    const float score = sum / static_cast<float>(n);
    e.score = score;
    // Without thresholds the mean is still reported, but the pair stays unverified.
    if (Lu > 0 && module->user_model.thresholds != nullptr) {
      const float threshold =
          ozm_get_f32(module->user_model.thresholds, static_cast<size_t>(a) * Lu + module->target_levels[a]);
      if (tolerant_greater(score, threshold)) {
        e.verified = 1;
        summary->anyVerified = 1;
      }
    }
  });
  return 0;
}

// Reads the same table cell that get_result_f tests against: with Lu = 4, pair 2 at target level 3
// uses entry 11. On failure *threshold is left unwritten.
int32_t MultipleUserVerification_extract_target_threshold_f(const _MultipleUserVerificationType_f* module,
                                                            int32_t pair, float* threshold) {
  if (module == nullptr || threshold == nullptr) return 1;
  const uint32_t A = module->configuration.number_active_users;
  const uint32_t Lu = module->configuration.number_user_sensitivity_levels;
  if (pair < 0 || static_cast<uint32_t>(pair) >= A || Lu == 0 || module->user_model.thresholds == nullptr) return 1;
  *threshold = ozm_get_f32(module->user_model.thresholds, static_cast<size_t>(pair) * Lu + module->target_levels[pair]);
  return 0;
}

// Returns a yes or no, not an error code, so null arguments give 0. The flag address and the entry
// size as stride let the helper that scans plain bytes walk the verified fields inside the
// entries.
int32_t MultipleUserVerification_is_verified_f(const _MultipleUserVerificationType_f* module,
                                               const _MultipleUserVerificationResultEntryType_f* results,
                                               int32_t keyword) {
  if (module == nullptr || results == nullptr) return 0;
  const UserVerificationConfiguration_f& cfg = module->configuration;
  return muv::any_pair_flag(module->user_model.num_user_state_per_keyword, cfg.number_users, cfg.number_keywords,
                            cfg.number_active_users, keyword, &results[0].verified, sizeof(results[0]));
}

// Same scan as is_verified_f, over the active flags, which are single adjacent bytes and so have
// stride 1.
int32_t MultipleUserVerification_is_enabled_f(const _MultipleUserVerificationType_f* module, int32_t keyword) {
  if (module == nullptr) return 0;
  const UserVerificationConfiguration_f& cfg = module->configuration;
  return muv::any_pair_flag(module->user_model.num_user_state_per_keyword, cfg.number_users, cfg.number_keywords,
                            cfg.number_active_users, keyword, module->active, 1);
}

}  // extern "C"
