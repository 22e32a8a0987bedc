/*
 * Runs a frame-by-frame keyword search in floating point, mostly by handing float arithmetic,
 * array readers and callbacks to the shared kws templates. Sizing and initialisation both go
 * through plan, so the buffer the caller allocates matches the layout that init_f divides up. For
 * each frame, process_f scores the physical states, feeds the filler scores in, searches, derives
 * the result entries, updates the rejection counters from those entries and then advances. These
 * steps communicate through the module's scorer cache, slot scores, filler rings and
 * rebase_offset, so their order matters. A module must be initialised successfully before it
 * processes frames, and reinit_f returns it to the start of a stream.
 */
#include "engine/float/keyword_detection_f.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/float/float_compare.h"
#include "engine/keyword_detection_search.h"

// The 4-byte score is followed by two int16 lengths in bytes 4 to 7, filler_score in 8 to 11 and
// detected at 12; tail padding gives the 16 bytes asserted in the header. Reordering or widening a
// field stops the build.
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType_f, length) == 4, "result entry layout");
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType_f, filler_score) == 8, "result entry layout");
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType_f, detected) == 12, "result entry layout");

namespace {

using Module = _MultipleKeywordDetectionType_f;
using Entry = _MultipleKeywordDetectionResultEntryType_f;

// Lower limit of the amount a rebase subtracts. If the best live slot is -5000, the rebase
// subtracts -2048 and that slot becomes -2952, not 0; dead scores of -2^26 therefore cannot set
// the amount.
constexpr float kRebaseFloor = -2048.0f;
// Sixteen times as far down as the dead score, so a blocked entry loses even to a dead path.
constexpr float kFillerBlocked = -1073741824.0f;  // -2^30: bias of states not entered from the filler

// Arithmetic policy passed as the type parameter of the kws templates. Comparisons must keep going
// through tolerant_greater, as in the rest of the module, or near-ties could be decided
// differently from one step to the next.
struct FloatArith {
  using Score = float;
  static constexpr Score kDead = KWS_DEAD_SCORE_F;
  static Score add(Score a, Score b) { return a + b; }
  static Score sub(Score a, Score b) { return a - b; }
  static bool greater(Score a, Score b) { return tolerant_greater(a, b); }
  // A blocked entry is still computed, only with a huge penalty. With ring -10 and e 2, an allowed
  // entry gives -8; a blocked one gives -1073741824, because floats of that size are 128 apart and
  // the -8 is rounded away.
  static Score filler_entry(Score ring, Score e, bool allowed) { return ring + e + (allowed ? 0.0f : kFillerBlocked); }
};

// Score -1, zero lengths, zero filler score, not detected. Reset and update_entries both receive
// this entry, so a keyword without a path looks the same after either.
const Entry kNone = {KWS_NO_CONFIDENCE_F, 0, 0, 0.0f, 0};

// Element i of a model array that may sit at any alignment.
float get_f32(const float* a, size_t i) {
  // Copying the bytes avoids dereferencing a misaligned float pointer, which is undefined
  // behaviour. The offset is in bytes: element 3 starts at byte 12.
  float v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(a) + 4 * i, sizeof(v));
  return v;
}

// The shared planner runs first and its nonzero code is returned unchanged. Only a successful plan
// goes on to the scorer's own section check, whose refusal becomes 1.
int32_t plan(const KeywordDetectionConfiguration_f* cfg, const KeywordDetectionModel_f* km,
             const KeywordPhysicalStateSection_f* kps, const uint8_t* active, KeywordSearchTopology* t, uint64_t* z,
             kws::Layout* l) {
  const int32_t r = kws::plan_for(cfg, km, kps, active, kps ? InnerProductPhysicalState_get_size_f(kps) : 0, t, z, l);
  return r == 0 && InnerProductPhysicalState_check_f(kps) != 0 ? 1 : r;
}

// A state score that the search cannot use: a physical state without
// Gaussians (-FLT_MAX), one at the top of the range, NaN.
bool unusable(float score) { return score == -FLT_MAX || !tolerant_greater(FLT_MAX, score); }

// Weighted keyword score minus filler score, averaged over n frames and scaled. With scale 2,
// ratio 1.5, keyword span -20, filler span -50 and n 10, the result is 2 * (-30 + 50) / 10 = 4.
// The early return also keeps n = 0 out of the division.
float confidence_of(const Module* m, float keyword_span, float filler_span, int32_t n) {
  if (n <= 0) return KWS_NO_CONFIDENCE_F;
  return m->configuration.keyword_gmap_scale *
         (m->configuration.keyword_gmap_ratio * keyword_span - filler_span) / static_cast<float>(n);
}

// Shifts the accumulated scores by one common amount, which keeps their magnitude small without
// changing which path is ahead. If the best live slot is 300, a slot at 290 becomes -10 and
// rebase_offset grows by 300.
void rebase_float(Module* m) {
  const KeywordSearchTopology& t = m->topology;
  float best = kRebaseFloor;
  for (uint32_t s = 0; s < t.S; ++s) {
    if (!m->live[s]) continue;
    const float* slot = m->slot_scores + m->slot_bases[s];
    // A state owns max_dur consecutive slots from its slot base. The subtraction loop below must
    // cover the same slots as this search for the maximum.
    for (uint32_t d = 0; d < kws::state_record(t, s).max_dur; ++d) {
      if (tolerant_greater(slot[d], best)) best = slot[d];
    }
  }
  for (uint32_t s = 0; s < t.S; ++s) {
    if (!m->live[s]) continue;
    float* slot = m->slot_scores + m->slot_bases[s];
    for (uint32_t d = 0; d < kws::state_record(t, s).max_dur; ++d) slot[d] -= best;
  }
  // The rings are combined with slot scores when a path enters from a filler, so they need the
  // same shift; otherwise such entries would gain or lose by best. The whole ring moves, whatever
  // the current ring position.
  for (int32_t f = 0; f < m->F; ++f) {
    for (int32_t i = 0; i < m->Lmax; ++i) m->filler_rings[f][i] -= best;
  }
  // A negative best raises the stored scores and lowers the offset. Stored score plus offset stays
  // the unshifted score, apart from rounding.
  m->rebase_offset += best;
}

}  // namespace

extern "C" {

// Copies scalar values and array pointers, not the arrays. The decoded model must therefore
// outlive the views and every module initialised from them.
void MultipleKeywordDetection_views_from_FEx(const _OZM_ModelBodyType_FEx* model,
                                             KeywordDetectionConfiguration_f* configuration,
                                             KeywordDetectionModel_f* keyword_model,
                                             KeywordPhysicalStateSection_f* physical_states) {
  const _OZM_ConfigurationType_FEx& c = model->configuration;
  configuration->number_keywords = c.number_keywords;
  configuration->number_keyword_sensitivity_levels = c.number_keyword_sensitivity_levels;
  configuration->keyword_gmap_scale = c.keyword_gmap_scale;
  configuration->keyword_gmap_ratio = c.keyword_gmap_ratio;
  configuration->max_smm_buffer_size = c.max_smm_buffer_size;
  const _OZM_KeywordModelType_FEx& k = model->keyword_model;
  keyword_model->minimum_decision_lengths = k.minimum_decision_lengths;
  keyword_model->maximum_decision_lengths = k.maximum_decision_lengths;
  keyword_model->keyword_thresholds = k.keyword_thresholds;
  keyword_model->rejection_confidence_thresholds = k.rejection_confidence_thresholds;
  keyword_model->number_states_per_keywords = k.number_states_per_keywords;
  keyword_model->number_prev_states_per_keywords = k.number_prev_states_per_keywords;
  keyword_model->number_duration_scores_per_keywords = k.number_duration_scores_per_keywords;
  keyword_model->number_end_states_per_keywords = k.number_end_states_per_keywords;
  keyword_model->states_per_keywords = k.states_per_keywords;
  keyword_model->prev_states_per_keywords = k.prev_states_per_keywords;
  keyword_model->duration_scores = k.duration_scores;
  keyword_model->end_states = k.end_states;
  keyword_model->rejection_filler_thresholds = k.rejection_filler_thresholds;
  keyword_model->number_filler_state_per_keyword = k.number_filler_state_per_keyword;
  keyword_model->number_physical_states_index_for_filler = k.number_physical_states_index_for_filler;
  keyword_model->rejection_window_size = k.rejection_window_size;
  KeywordPhysicalStateSection_from_FEx(&model->keyword_physical_state, physical_states);
}

int32_t MultipleKeywordDetection_get_size_f(const KeywordDetectionConfiguration_f* configuration,
                                            const KeywordDetectionModel_f* keyword_model,
                                            const KeywordPhysicalStateSection_f* physical_states,
                                            const uint8_t* active, uint32_t* size) {
  // Without a place for the size nothing is planned and the code is 4. Later failures leave the
  // size at 0 and pass on the planner's code.
  if (size == nullptr) return 4;
  *size = 0;
  KeywordSearchTopology t;
  uint64_t z = 0;
  kws::Layout l;
  const int32_t r = plan(configuration, keyword_model, physical_states, active, &t, &z, &l);
  if (r != 0) return r;
  *size = static_cast<uint32_t>(l.total);
  return 0;
}

int32_t MultipleKeywordDetection_init_f(_MultipleKeywordDetectionType_f* module,
                                        const KeywordDetectionConfiguration_f* configuration,
                                        const KeywordDetectionModel_f* keyword_model,
                                        const KeywordPhysicalStateSection_f* physical_states, const uint8_t* active,
                                        uint8_t* thresholds, void* buffer) {
  if (module == nullptr || thresholds == nullptr || buffer == nullptr) return 1;
  KeywordSearchTopology t;
  uint64_t z = 0;
  kws::Layout l;
  uint32_t size = 0;
  // get_size_f plans again to supply the byte count that set_up takes. Any planning failure,
  // whatever its code, is reported as 1 here.
  if (plan(configuration, keyword_model, physical_states, active, &t, &z, &l) != 0 ||
      MultipleKeywordDetection_get_size_f(configuration, keyword_model, physical_states, active, &size) != 0) {
    return 1;
  }
  // Zeroing has to come before the views are copied in, since it would erase them. From here on, a
  // failure leaves the caller's module overwritten.
  std::memset(module, 0, sizeof(*module));
  module->configuration = *configuration;
  module->keyword_model = *keyword_model;
  module->physical_states = *physical_states;
  if (!kws::set_up(module, t, l, z, size, buffer, active)) return 1;
  uint8_t* base = static_cast<uint8_t*>(buffer);
  // The scorer keeps a section pointer it does not own, so it is given the module's copy, not the
  // caller's. The caller's view struct may go away afterwards, but the module must stay at its
  // address.
  if (InnerProductPhysicalState_init_f(&module->scorer, &module->physical_states, base + l.scorer) != 0) return 1;
  const uint32_t L = t.L;
  for (uint32_t k = 0; k < t.K; ++k) {
    const uint32_t pct = kws::clamp_percentage(thresholds, k, L);
    // With 10 levels, 55 percent gives 5.5 and is cut to level 5. At 100 percent the value is 10,
    // one past the last column of the keyword's threshold row, which is why it goes through
    // clamp_level.
    const double level = static_cast<double>(L) * pct / 100.0;  // truncated below
    module->target_levels[k] = static_cast<uint16_t>(kws::clamp_level(static_cast<uint64_t>(level), L));
  }
  return MultipleKeywordDetection_reinit_f(module);
}

int32_t MultipleKeywordDetection_reinit_f(_MultipleKeywordDetectionType_f* module) {
  InnerProductPhysicalState_reinit_f(&module->scorer);
  kws::reset<FloatArith>(module, kNone);
  // The offset belongs to the scores that were just reset. A leftover value would be passed on by
  // update_result_f for the new stream.
  module->rebase_offset = 0.0f;
  return 0;
}

int32_t MultipleKeywordDetection_process_f(_MultipleKeywordDetectionType_f* module, const float* feature,
                                           int32_t reuse) {
  // A nonzero reuse keeps the cached state scores, so it is right only if they were computed from
  // this same feature vector. States still holding the sentinel are scored in either case.
  if (reuse == 0) InnerProductPhysicalState_reinit_f(&module->scorer);
  float vector[IP_AUGMENTED_DIMENSION_F];
  InnerProductPhysicalState_compute_sqrfeature_f(feature, vector);
  gss::ip_score_states_f(&module->scorer, vector, module->topology.N);
  // Every state the scorer has is scored now, so its score is the cached
  // one (a score equal to the not-yet-scored mark would be recomputed to the
  // same value); a state past the scorer's is refused as process_f refuses it.
  if (module->topology.N > module->scorer.num_states) return 1;
  // An unusable score is remembered instead of returned at once, so the fillers still enter the
  // rings and long-term averages. The search, the results and the advance are then skipped for
  // this frame.
  bool failed = false;
  for (uint32_t n = 0; n < module->topology.N; ++n) failed = failed || unusable(module->scorer.cache[n]);
  // Each filler takes its score from one physical state, found through the index table. The
  // rejection statistics and the ring receive it before the search runs.
  for (int32_t f = 0; f < module->F; ++f) {
    const uint32_t phys =
        kws::get_u16(module->topology.number_physical_states_index_for_filler, static_cast<uint32_t>(f));
    float score = 0.0f;
    const int32_t r = InnerProductPhysicalState_process_f(&module->scorer, static_cast<int32_t>(phys), vector, &score);
    if (r != 0) return r;
    failed = failed || unusable(score);
    MultipleKeywordDetection_update_rejection_f(module, f, score);
    kws::push_filler<FloatArith>(module, f, score);
  }
  if (failed) return 1;
  MultipleKeywordDetection_search_f(module);
  // Passing the module's own result makes the final copy a self-assignment that changes nothing.
  // The rejection step below reads the entry scores written here, so the two calls cannot be
  // swapped.
  MultipleKeywordDetection_update_result_f(module, &module->result);
  MultipleKeywordDetection_update_rejection_result_f(module);
  kws::advance(module, module->configuration.max_smm_buffer_size, rebase_float);
  return 0;
}

// The copy is shallow: entries still points into the module's storage, so a later frame changes
// what the caller sees through it.
int32_t MultipleKeywordDetection_get_result_f(const _MultipleKeywordDetectionType_f* module,
                                              _MultipleKeywordDetectionResultType_f* summary) {
  *summary = module->result;
  return 0;
}

int32_t MultipleKeywordDetection_extract_target_threshold_f(const _MultipleKeywordDetectionType_f* module,
                                                            int32_t keyword, float* threshold) {
  // The negative test comes first because the cast would turn -1 into a large unsigned number. For
  // keyword 2 with 10 levels and target level 5, the element read is 25.
  if (keyword < 0 || static_cast<uint32_t>(keyword) >= module->topology.K) return 1;
  const size_t at = static_cast<size_t>(keyword) * module->topology.L + module->target_levels[keyword];
  *threshold = get_f32(module->keyword_model.keyword_thresholds, at);
  return 0;
}

int32_t MultipleKeywordDetection_check_rejection_f(const _MultipleKeywordDetectionType_f* module, int32_t* flag) {
  *flag = kws::rejection_flag(module);
  return 0;
}

int32_t MultipleKeywordDetection_get_filler_score_f(const _MultipleKeywordDetectionType_f* module, int32_t state,
                                                    int32_t ring_index, float* score) {
  return kws::filler_score(module, state, ring_index, score);
}

// Reads the scorer cache directly, without a test for the sentinel. The states must be scored
// beforehand, or 2047.9375 would enter the search as a very good score.
int32_t MultipleKeywordDetection_search_f(_MultipleKeywordDetectionType_f* module) {
  const float* cache = module->scorer.cache;
  const float* durations = module->keyword_model.duration_scores;
  kws::search<FloatArith>(
      module, [cache](uint32_t phys) { return cache[phys]; },
      [durations](uint32_t i) { return get_f32(durations, i); });
  return 0;
}

int32_t MultipleKeywordDetection_update_result_f(_MultipleKeywordDetectionType_f* module,
                                                 _MultipleKeywordDetectionResultType_f* summary) {
  const KeywordSearchTopology& t = module->topology;
  const float* thresholds = module->keyword_model.keyword_thresholds;
  const uint16_t* targets = module->target_levels;
  // The callbacks supply the confidence, the filler average per frame and the threshold at the
  // keyword's target level. A filler span of -50 over 10 frames averages -5; a span of no frames
  // gives 0 instead of a division by zero.
  const bool scored = kws::update_entries<FloatArith>(
      module, kNone, -module->rebase_offset,
      [module](float span, float filler, int32_t n) { return confidence_of(module, span, filler, n); },
      [](float filler, int32_t n) { return n > 0 ? filler / static_cast<float>(n) : 0.0f; },
      [thresholds, &t, targets](uint32_t k) {
        return get_f32(thresholds, static_cast<size_t>(k) * t.L + targets[k]);
      });
  int16_t any = 0;
  // If update_entries returns false the loop is skipped and anyDetected becomes 0, whatever the
  // entries hold.
  for (uint32_t k = 0; scored && k < t.K; ++k) {
    if (module->result.entries[k].detected) any = 1;
  }
  module->result.anyDetected = any;
  if (summary != nullptr) *summary = module->result;
  return 0;
}

int32_t MultipleKeywordDetection_update_rejection_result_f(_MultipleKeywordDetectionType_f* module) {
  const KeywordSearchTopology& t = module->topology;
  const KeywordDetectionModel_f& km = module->keyword_model;
  // Counting down comes before the refill below, so a window of 5 set in this frame is still 5
  // when the call ends. Keywords with rejection off are counted down too.
  for (uint32_t k = 0; k < t.K; ++k) {
    if (module->hold_counters[k] > 0) --module->hold_counters[k];
  }
  for (uint32_t k = 0; k < t.K; ++k) {
    const float confidence_threshold = get_f32(km.rejection_confidence_thresholds, k);
    if (!tolerant_greater(confidence_threshold, -1.0f)) continue;  // rejection off for this keyword
    const uint16_t count = module->long_term_counts[k];
    const float long_term = count > 0 ? module->long_term_sums[k] / static_cast<float>(count) : 0.0f;
    const float diff = module->span_filler_averages[k] - long_term;
    // A hold starts only after more than Lmax frames, with low confidence and a filler average
    // well above its long-term level. For averages of -4 and -6 the difference is 2, which passes
    // a filler threshold of 1.5. Meeting the conditions again restarts the full window.
    if (module->frame_counter > module->Lmax && tolerant_less(module->result.entries[k].score, confidence_threshold) &&
        tolerant_greater(diff, get_f32(km.rejection_filler_thresholds, k))) {
      module->hold_counters[k] = static_cast<uint16_t>(kws::get_u16(km.rejection_window_size, k));
    }
  }
  return 0;
}

// Rebases at once and leaves rebase_counter as it is.
int32_t MultipleKeywordDetection_rebase_f(_MultipleKeywordDetectionType_f* module) {
  rebase_float(module);
  return 0;
}

int32_t MultipleKeywordDetection_update_rejection_f(_MultipleKeywordDetectionType_f* module, int32_t filler,
                                                    float score) {
  return kws::add_long_term<FloatArith>(module, filler, score);
}

int32_t MultipleKeywordDetection_compute_confidence_f(const _MultipleKeywordDetectionType_f* module, int32_t length,
                                                      float* confidence, float score, float filler_score) {
  *confidence = confidence_of(module, score, filler_score, length);
  return length > 0 ? 0 : 1;
}

int32_t MultipleKeywordDetection_travel_nodes_f(int16_t S, const KeywordDetectionConfiguration_f* configuration,
                                                const KeywordDetectionModel_f* keyword_model, const uint8_t* active,
                                                uint32_t* stack, uint8_t* marks) {
  return kws::travel_nodes(S, configuration, keyword_model, active, stack, marks);
}

int32_t MultipleKeywordDetection_travel_nodes_no_stack_f(int16_t S, const KeywordDetectionConfiguration_f* configuration,
                                                         const KeywordDetectionModel_f* keyword_model,
                                                         const uint8_t* active) {
  return kws::travel_nodes_no_stack(S, configuration, keyword_model, active);
}

// Returns success without looking at its arguments, because the walks leave nothing in the model
// to undo.
int32_t MultipleKeywordDetection_travel_model_rollback_f(int16_t, const KeywordDetectionModel_f*) { return 0; }

}  // extern "C"
