/*
 * Detects keywords frame by frame in fixed point. Both get_size and init plan the memory from the
 * model; init then divides the caller's buffer, picks each keyword's target level and ends in
 * reinit. For a frame, process scores the physical states, feeds the filler paths, runs the search
 * over the cached scores, turns the outcome into result entries and derives the rejection counters
 * from those entries, so the order of these steps matters. The steps share the module's scorer,
 * slots, rings and entries. The module also keeps pointers to the configuration and the model,
 * which must outlive it.
 */
#include "engine/keyword_detection.h"

#include <cstdint>
#include <cstring>

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"
#include "engine/engine_layout.h"
#include "engine/ip_dot.h"
#include "engine/keyword_detection_search.h"
#include "dsp/basic_op_inline.h"

namespace op = tsm_fx::op;

// Three 16-bit fields take 6 bytes and 2 bytes of padding follow, which puts filler_score at 8 and
// detected at 12. The buffer layout reserves 16 bytes per entry, so a new field must not outgrow
// that.
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType, filler_score) == 8, "result entry layout");
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType, detected) == 12, "result entry layout");

namespace {

using Module = _MultipleKeywordDetectionType;
using Entry = _MultipleKeywordDetectionResultEntryType;

// Scores are 32-bit sums of Q4 values, saturated.
struct FixedArith {
  using Score = int32_t;
  // Two dead scores add up to exactly -2^31, which still fits in 32 bits.
  static constexpr Score kDead = KWS_DEAD_SCORE;
  static Score add(Score a, Score b) { return op::s32_add_s32_s32_sat(a, b); }
  static Score sub(Score a, Score b) { return op::s32_sub_s32_s32_sat(a, b); }
  static bool greater(Score a, Score b) { return a > b; }
  // Entry from the filler path; states with a non-negative minimum duration
  // get the dead value as bias.
  static Score filler_entry(Score ring, Score e, bool allowed) {
    // Summing in 64 bits saturates once, at the end. With ring 2147483600, e 100 and the dead bias
    // the result is 1073741876; saturating after the first addition would give 1073741823.
    return op::s32_saturate_s64(static_cast<int64_t>(ring) + e + (allowed ? 0 : KWS_DEAD_SCORE));
  }
};

// This score lies below every rejection confidence threshold in use, because a threshold of -32768
// itself turns rejection off.
const Entry kNone = {KWS_NO_CONFIDENCE, 0, 0, 0, 0};

// Sizes the module for a model: its graph, slot count and layout.
int32_t plan(const _OZM_ConfigurationTypeV5* cfg, const _OZM_KeywordModelTypeV5* km,
             const _OZM_KeywordPhysicalStateTypeV5* kps, const uint8_t* active, KeywordSearchTopology* t,
             uint64_t* z, kws::Layout* l) {
  const int32_t r = kws::plan_for(cfg, km, kps, active, kps ? InnerProductPhysicalState_get_size(kps) : 0, t, z, l);
  // The scorer's check runs only after the graph was planned successfully, and its failure becomes
  // KWS_FAILED. Codes from plan_for pass through unchanged.
  return r == KWS_OK && InnerProductPhysicalState_check(kps) != 0 ? KWS_FAILED : r;
}

// Confidence in Q15 of a score difference (Q4) over n frames:
// (scale * delta) >> 31 divided by n, times 2^11.
int16_t confidence_of(int32_t scale, int32_t delta, int32_t n) {
  if (n <= 0) return KWS_NO_CONFIDENCE;
  const int64_t product = static_cast<int64_t>(scale) * delta;
  const int64_t limit = static_cast<int64_t>(1) << 62;
  // The bounds differ on purpose: 2^62 shifted by 31 would be 2^31, one more than INT32_MAX, while
  // -2^62 shifts to exactly INT32_MIN. Only INT32_MIN times INT32_MIN reaches the upper limit.
  const int32_t v = product >= limit ? INT32_MAX
                    : product < -limit ? INT32_MIN
                                       : static_cast<int32_t>(eng_asr64(product, 31));
  int16_t e = 0;
  const int32_t q = op::s32_div_s32_s32_normalized(v, n, &e);
  if (q == 0) return 0;
  // q shifted by e is the quotient times 2^15, so e - 4 leaves the factor 2^11. A v of 16 over 2
  // frames gives 8 * 2048 = 16384, or 0.5 in Q15; 16 per frame would give 32768 and saturates to
  // 32767.
  return op::s16_saturate_s32(op::s32_shl_s32_sat(q, static_cast<int16_t>(e - 4)));
}

// A sum over n frames as a per-frame average in Q11 (the sum in Q4); 0 for
// no frames.
int32_t average_q11(int32_t sum, int32_t n) {
  if (n <= 0) return 0;
  int16_t e = 0;
  const int32_t q = op::s32_div_s32_s32_normalized(sum, n, &e);
  // Going from Q4 to Q11 needs a factor of 2^7, hence e - 8. A sum of 320 (20.0) over 10 frames
  // gives 32 * 128 = 4096, which is 2.0 in Q11.
  return op::s32_shl_s32_sat(q, static_cast<int16_t>(e - 8));
}

// Subtracts each keyword's best live slot score from its slots and its filler ring alike, so path
// and filler keep their distance. With a best of 5000, a slot of 4800 and a ring value of 4900
// become -200 and -100, still 100 apart. The maximum has to be complete before the first
// subtraction, hence two passes over the states.
void rebase_fixed(Module* m) {
  const KeywordSearchTopology& t = m->topology;
  int32_t best[kws::kMaxKeywords];
  bool found[kws::kMaxKeywords] = {};
  for (uint32_t s = 0; s < t.S; ++s) {
    if (!m->live[s]) continue;
    const uint32_t k = m->state_keywords[s];
    const int32_t* slot = m->slot_scores + m->slot_bases[s];
    for (uint32_t d = 0; d < kws::state_record(t, s).max_dur; ++d) {
      // best[k] has no value until found[k] is set, so the test of found must stay first.
      if (!found[k] || slot[d] > best[k]) best[k] = slot[d];
      found[k] = true;
    }
  }
  for (uint32_t s = 0; s < t.S; ++s) {
    if (!m->live[s]) continue;
    const uint32_t k = m->state_keywords[s];
    int32_t* slot = m->slot_scores + m->slot_bases[s];
    for (uint32_t d = 0; d < kws::state_record(t, s).max_dur; ++d) slot[d] = op::s32_sub_s32_s32_sat(slot[d], best[k]);
  }
  for (uint32_t k = 0; k < t.K; ++k) {
    if (!found[k]) continue;
    // The whole ring moves, not just its newest value, because the values are cumulative and a
    // span's filler score is a difference between two of them.
    for (int32_t i = 0; i < m->Lmax; ++i) m->filler_rings[k][i] = op::s32_sub_s32_s32_sat(m->filler_rings[k][i], best[k]);
  }
}

}  // namespace

extern "C" {

int32_t MultipleKeywordDetection_get_size(const _OZM_ConfigurationTypeV5* configuration,
                                          const _OZM_KeywordModelTypeV5* keyword_model,
                                          const _OZM_KeywordPhysicalStateTypeV5* physical_states,
                                          const uint8_t* active, uint32_t* size) {
  // Without a place for the size nothing can be reported. Otherwise the size is zeroed before
  // planning, so a failed call leaves 0 there.
  if (size == nullptr) return KWS_NO_MODEL;
  *size = 0;
  KeywordSearchTopology t;
  uint64_t z = 0;
  kws::Layout l;
  const int32_t r = plan(configuration, keyword_model, physical_states, active, &t, &z, &l);
  if (r != KWS_OK) return r;
  *size = static_cast<uint32_t>(l.total);
  return KWS_OK;
}

// Every failure comes back as KWS_FAILED, including a missing model, for which get_size has its
// own code. The scorer is placed inside the buffer, so the buffer must stay in place as long as
// the module is used.
int32_t MultipleKeywordDetection_init(_MultipleKeywordDetectionType* module,
                                      const _OZM_ConfigurationTypeV5* configuration,
                                      const _OZM_KeywordModelTypeV5* keyword_model,
                                      const _OZM_KeywordPhysicalStateTypeV5* physical_states, const uint8_t* active,
                                      uint8_t* thresholds, void* buffer) {
  if (module == nullptr || thresholds == nullptr || buffer == nullptr) return KWS_FAILED;
  KeywordSearchTopology t;
  uint64_t z = 0;
  kws::Layout l;
  uint32_t size = 0;
  if (plan(configuration, keyword_model, physical_states, active, &t, &z, &l) != KWS_OK ||
      MultipleKeywordDetection_get_size(configuration, keyword_model, physical_states, active, &size) != KWS_OK) {
    return KWS_FAILED;
  }
  std::memset(module, 0, sizeof(*module));
  module->configuration = configuration;
  module->keyword_model = keyword_model;
  if (!kws::set_up(module, t, l, z, size, buffer, active)) return KWS_FAILED;
  uint8_t* base = static_cast<uint8_t*>(buffer);
  if (InnerProductPhysicalState_init(&module->scorer, physical_states, base + l.scorer) != 0) return KWS_FAILED;
  const uint32_t L = t.L;
  for (uint32_t k = 0; k < t.K; ++k) {
    const int32_t pct = static_cast<int32_t>(kws::clamp_percentage(thresholds, k, L));
    // The percentage picks a column among the L threshold levels: with L = 100, a value of 50
    // gives 5000 / 100 = level 50. Negative results become 0 and clamp_level caps the rest at L -
    // 1.
    const int32_t level = divide_int32(pct * static_cast<int32_t>(L), 100);
    module->target_levels[k] = static_cast<uint16_t>(kws::clamp_level(level < 0 ? 0u : static_cast<uint64_t>(level), L));
  }
  return MultipleKeywordDetection_reinit(module);
}

// Also the last step of init, so a restart goes through the same resets as a new module, without
// planning memory or choosing target levels again.
int32_t MultipleKeywordDetection_reinit(_MultipleKeywordDetectionType* module) {
  InnerProductPhysicalState_reinit(&module->scorer);
  kws::reset<FixedArith>(module, kNone);
  return KWS_OK;
}

int32_t MultipleKeywordDetection_process(_MultipleKeywordDetectionType* module, const int16_t* feature,
                                         int32_t reuse) {
  if (reuse == 0) InnerProductPhysicalState_reinit(&module->scorer);
  uint32_t words[IP_AUGMENTED_WORDS];
  InnerProductPhysicalState_compute_sqrfeature(feature, words);
  gss::IpVector vector;
  // The feature is prepared once per frame, and all states below are scored against the same
  // vector.
  gss::ip_prepare(words, module->scorer.row_length, &vector);
  bool saturated = false;
  // The scores are not stored here: the search reads them from the scorer's cache, so all N states
  // must be scored before it runs.
  for (uint32_t n = 0; n < module->topology.N; ++n) {
    int16_t score = 0;
    const int32_t r = gss::ip_process(&module->scorer, static_cast<int32_t>(n), vector, &score);
    if (r != 0) return r;
    // Both ends of the 16-bit range count as saturated. The flag is only acted on after the filler
    // loop, and such a frame skips the search, the results and the rejection counters.
    saturated = saturated || score == 32767 || score == -32768;
  }
  for (int32_t f = 0; f < module->F; ++f) {
    const uint32_t phys = kws::get_u16(module->topology.number_physical_states_index_for_filler, static_cast<uint32_t>(f));
    int16_t score = 0;
    const int32_t r = gss::ip_process(&module->scorer, static_cast<int32_t>(phys), vector, &score);
    if (r != 0) return r;
    saturated = saturated || score == 32767 || score == -32768;
    MultipleKeywordDetection_update_rejection(module, f, score);
    kws::push_filler<FixedArith>(module, f, score);
  }
  if (saturated) return KWS_FAILED;
  MultipleKeywordDetection_search(module);
  MultipleKeywordDetection_update_result(module, &module->result);
  // Reads the confidences and span filler averages of this frame, so it has to follow
  // update_result.
  MultipleKeywordDetection_update_rejection_result(module);
  // Comes last because the rejection step above still compares this frame's frame_counter. The
  // rebase is handed over as a callback.
  kws::advance(module, module->configuration->max_smm_buffer_size, rebase_fixed);
  return KWS_OK;
}

// Copies only the outer struct. Its entries pointer still leads to the module's own array, whose
// contents change with later frames.
int32_t MultipleKeywordDetection_get_result(const _MultipleKeywordDetectionType* module,
                                            _MultipleKeywordDetectionResultType* summary) {
  *summary = module->result;
  return KWS_OK;
}

int32_t MultipleKeywordDetection_extract_target_threshold(const _MultipleKeywordDetectionType* module,
                                                          int32_t keyword, int16_t* threshold) {
  if (keyword < 0 || static_cast<uint32_t>(keyword) >= module->topology.K) return KWS_FAILED;
  // The thresholds form one row of L levels per keyword: keyword 2 at level 50 with L = 100 reads
  // index 250.
  const uint32_t at = static_cast<uint32_t>(keyword) * module->topology.L + module->target_levels[keyword];
  *threshold = ozm_get_i16(module->keyword_model->keyword_thresholds, at);
  return KWS_OK;
}

int32_t MultipleKeywordDetection_check_rejection(const _MultipleKeywordDetectionType* module, int32_t* flag) {
  *flag = kws::rejection_flag(module);
  return KWS_OK;
}

int32_t MultipleKeywordDetection_get_filler_score(const _MultipleKeywordDetectionType* module, int32_t state,
                                                  int32_t ring_index, int32_t* score) {
  return kws::filler_score(module, state, ring_index, score);
}

int32_t MultipleKeywordDetection_search(_MultipleKeywordDetectionType* module) {
  const int16_t* cache = module->scorer.cache;
  const int16_t* durations = module->keyword_model->duration_scores;
  kws::search<FixedArith>(
      module, [cache](uint32_t phys) { return static_cast<int32_t>(cache[phys]); },
      [durations](uint32_t i) {
        // Duration scores count double, limited to 16 bits: 20000 becomes 32767 instead of 40000.
        return static_cast<int32_t>(op::s16_saturate_s32(2 * static_cast<int32_t>(ozm_get_i16(durations, i))));
      });
  return KWS_OK;
}

// Fills the entries from the search and settles which keywords count as detected. A null summary
// is allowed; the outcome is then found only in module->result.
int32_t MultipleKeywordDetection_update_result(_MultipleKeywordDetectionType* module,
                                               _MultipleKeywordDetectionResultType* summary) {
  const KeywordSearchTopology& t = module->topology;
  const _OZM_KeywordModelTypeV5* km = module->keyword_model;
  const int32_t scale = module->configuration->keyword_gmap_scale;
  const uint16_t* targets = module->target_levels;
  const bool scored = kws::update_entries<FixedArith>(
      module, kNone, 0,
      [scale](int32_t span, int32_t filler, int32_t n) {
        return confidence_of(scale, op::s32_sub_s32_s32_sat(span, filler), n);
      },
      average_q11,
      [km, &t, targets](uint32_t k) { return ozm_get_i16(km->keyword_thresholds, k * t.L + targets[k]); });
  Entry* entries = module->result.entries;
  // The keywords of an ensemble model are models of one phrase: found only
  // when all of them find it.
  if (scored && module->configuration->ensemble) {
    bool all = true;
    // All flags are read before the next loop overwrites them. Flags 1, 1, 0 end up as 0, 0, 0, so
    // anyDetected is 0 as well.
    for (uint32_t k = 0; k < t.K; ++k) all = all && entries[k].detected;
    for (uint32_t k = 0; k < t.K; ++k) entries[k].detected = all ? 1 : 0;
  }
  int16_t any = 0;
  // When update_entries reports nothing scored, the entries are not consulted and anyDetected
  // becomes 0.
  for (uint32_t k = 0; scored && k < t.K; ++k) {
    if (entries[k].detected) any = 1;
  }
  module->result.anyDetected = any;
  if (summary != nullptr) *summary = module->result;
  return KWS_OK;
}

int32_t MultipleKeywordDetection_update_rejection_result(_MultipleKeywordDetectionType* module) {
  const KeywordSearchTopology& t = module->topology;
  const _OZM_KeywordModelTypeV5* km = module->keyword_model;
  for (uint32_t k = 0; k < t.K; ++k) {
    // Counting down before the checks leaves a counter set in this frame at its full window: a
    // window of 30 reads 30 now and 29 after the next frame, unless it is set again. The test for
    // 0 keeps the unsigned counter from wrapping.
    if (module->hold_counters[k] > 0) --module->hold_counters[k];
  }
  for (uint32_t k = 0; k < t.K; ++k) {
    const int16_t confidence_threshold = ozm_get_i16(km->rejection_confidence_thresholds, k);
    if (confidence_threshold == -32768) continue;  // rejection off for this keyword
    const int32_t long_term = average_q11(module->long_term_sums[k], module->long_term_counts[k]);
    // Positive when the filler scored better over the recent span than in its long-term average.
    // Both values are in Q11, and index k serves for both because each keyword has exactly one
    // filler.
    const int16_t diff = op::s16_saturate_s32(op::s32_sub_s32_s32_sat(module->span_filler_averages[k], long_term));
    // Rejection waits until more than Lmax frames have passed, then needs both a low confidence
    // and a filler well above its average.
    if (module->frame_counter > module->Lmax && module->result.entries[k].score < confidence_threshold &&
        diff > ozm_get_i16(km->rejection_filler_thresholds, k)) {
      module->hold_counters[k] = ozm_get_u16(km->rejection_window_size, k);
    }
  }
  return KWS_OK;
}

int32_t MultipleKeywordDetection_rebase(_MultipleKeywordDetectionType* module) {
  rebase_fixed(module);
  return KWS_OK;
}

int32_t MultipleKeywordDetection_update_rejection(_MultipleKeywordDetectionType* module, int32_t filler,
                                                  int32_t score) {
  return kws::add_long_term<FixedArith>(module, filler, score);
}

int32_t MultipleKeywordDetection_compute_confidence(const _MultipleKeywordDetectionType* module, int32_t score,
                                                    int32_t filler_score, int32_t length, int16_t* confidence) {
  *confidence = confidence_of(module->configuration->keyword_gmap_scale, op::s32_sub_s32_s32_sat(score, filler_score),
                              length);
  return length > 0 ? KWS_OK : KWS_FAILED;
}

int32_t MultipleKeywordDetection_travel_nodes(int16_t S, const _OZM_ConfigurationTypeV5* configuration,
                                              const _OZM_KeywordModelTypeV5* keyword_model, const uint8_t* active,
                                              uint32_t* stack, uint8_t* marks) {
  return kws::travel_nodes(S, configuration, keyword_model, active, stack, marks);
}

int32_t MultipleKeywordDetection_travel_nodes_no_stack(int16_t S, const _OZM_ConfigurationTypeV5* configuration,
                                                       const _OZM_KeywordModelTypeV5* keyword_model,
                                                       const uint8_t* active) {
  return kws::travel_nodes_no_stack(S, configuration, keyword_model, active);
}

int32_t MultipleKeywordDetection_travel_model_rollback(int16_t, const _OZM_KeywordModelTypeV5*) { return 0; }

}  // extern "C"
