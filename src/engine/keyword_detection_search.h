// Internal templates of the keyword search shared by the fixed-point and the
// floating-point module. A module type provides the fields of the search
// state (S, F, Lmax, live marks, slot bases, scores and lengths, filler
// rings, counters, topology); an arithmetic type provides the score type, its
// dead value, addition and the "better than" comparison.
#ifndef TSM_ENGINE_KEYWORD_DETECTION_SEARCH_H
#define TSM_ENGINE_KEYWORD_DETECTION_SEARCH_H

#include <stdint.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/engine_layout.h"
#include "engine/keyword_detection_core.h"

namespace kws {

// Frame lengths are 16-bit; a path cannot last longer than that.
inline int16_t add_length(int32_t a, int32_t b) {
  const int32_t v = a + b;
  return static_cast<int16_t>(v > 32767 ? 32767 : v);
}

inline int32_t wrap_back(int32_t position, int32_t back, int32_t lmax) {
  int32_t p = position - back;
  while (p < 0) p += lmax;
  return p;
}

// One frame of the duration-model search. acoustic(phys) is the cached
// score of a physical state, duration(i) the duration score i as the search
// adds it. States are visited from last to first, so predecessors (which
// stand before their successors) contribute their exit score of the
// previous frame.
template <typename Arith, typename Module, typename Acoustic, typename Duration>
void search(Module* m, Acoustic acoustic, Duration duration) {
  using Score = typename Arith::Score;
  const KeywordSearchTopology& t = m->topology;
  const int32_t prev = wrap_back(m->ring_position, 1, m->Lmax);
  for (int32_t s = m->S - 1; s >= 0; --s) {
    if (!m->live[s]) continue;
    const StateRecord r = state_record(t, static_cast<uint32_t>(s));
    const Score a = acoustic(r.phys);
    Score* slot = m->slot_scores + m->slot_bases[s];
    int16_t* len = m->slot_lengths + m->slot_bases[s];

    // Best entry from the predecessors (their slot 0).
    Score entry = Arith::kDead;
    int32_t entry_len = 0;
    if (r.prev >= 0) {
      entry = m->slot_scores[m->slot_bases[r.prev]];
      entry_len = m->slot_lengths[m->slot_bases[r.prev]];
    } else {
      const uint32_t at = static_cast<uint32_t>(-r.prev);
      const int32_t c = get_i16(t.prev_states, at);
      for (int32_t j = 1; j <= c; ++j) {
        const uint32_t b = m->slot_bases[get_i16(t.prev_states, at + static_cast<uint32_t>(j))];
        if (j == 1 || Arith::greater(m->slot_scores[b], entry)) {
          entry = m->slot_scores[b];
          entry_len = m->slot_lengths[b];
        }
      }
    }

    const int32_t u = r.min_dur < 0 ? -r.min_dur : r.min_dur;
    // Inside the minimum duration a path only counts down.
    for (int32_t d = 1; d < u; ++d) {
      slot[d - 1] = Arith::add(slot[d], a);
      len[d - 1] = len[d];
    }
    const Score ring_prev = m->filler_rings[m->state_keywords[s]][prev];
    const bool from_filler = r.min_dur < 0;
    const int32_t M = static_cast<int32_t>(r.max_dur);
    for (int32_t d = u; d <= M; ++d) {
      const Score e = duration(r.offset + static_cast<uint32_t>(d - u));
      Score best = slot[d];  // stay
      int16_t best_len = len[d];
      const Score via_prev = Arith::add(entry, e);
      if (Arith::greater(via_prev, best)) {
        best = via_prev;
        best_len = add_length(entry_len, d);
      }
      const Score via_filler = Arith::filler_entry(ring_prev, e, from_filler);
      if (Arith::greater(via_filler, best)) {
        best = via_filler;
        best_len = static_cast<int16_t>(d);
      }
      slot[d - 1] = Arith::add(best, a);
      len[d - 1] = best_len;
    }
  }
}

// Resets the search state: every slot of a live state dead with length 0,
// every ring entry 0, counters and statistics 0, entries "none".
template <typename Arith, typename Module, typename Entry>
void reset(Module* m, Entry none) {
  const KeywordSearchTopology& t = m->topology;
  for (uint32_t s = 0; s < t.S; ++s) {
    if (!m->live[s]) continue;
    const uint32_t n = state_record(t, s).max_dur + 1;
    for (uint32_t d = 0; d < n; ++d) {
      m->slot_scores[m->slot_bases[s] + d] = Arith::kDead;
      m->slot_lengths[m->slot_bases[s] + d] = 0;
    }
  }
  for (int32_t f = 0; f < m->F; ++f) {
    for (int32_t i = 0; i < m->Lmax; ++i) m->filler_rings[f][i] = 0;
    m->long_term_sums[f] = 0;
    m->long_term_counts[f] = 0;
  }
  for (uint32_t k = 0; k < t.K; ++k) {
    m->hold_counters[k] = 0;
    m->span_filler_averages[k] = 0;
    m->result.entries[k] = none;
  }
  m->result.anyDetected = 0;
  m->frame_counter = 0;
  m->rebase_counter = 0;
  m->ring_position = 0;
}

// Adds this frame's filler score to the ring of filler f: the entry at the
// ring position becomes the cumulative score up to this frame.
template <typename Arith, typename Module>
void push_filler(Module* m, int32_t f, typename Arith::Score score) {
  typename Arith::Score* ring = m->filler_rings[f];
  const int32_t pos = m->ring_position;
  ring[pos] = m->frame_counter >= 1 ? Arith::add(ring[wrap_back(pos, 1, m->Lmax)], score) : score;
}

// Frame counter, rebase period and ring position after a processed frame.
template <typename Module, typename Rebase>
void advance(Module* m, uint32_t rebase_period, Rebase rebase) {
  if (m->frame_counter < INT32_MAX) ++m->frame_counter;
  if (static_cast<uint32_t>(m->rebase_counter) < rebase_period) {
    ++m->rebase_counter;
  } else {
    rebase(m);
    m->rebase_counter = 0;
  }
  m->ring_position = static_cast<int16_t>(m->ring_position + 1 >= m->Lmax ? 0 : m->ring_position + 1);
}

// 0 when some active keyword is free of a rejection hold, else 1.
template <typename Module>
int32_t rejection_flag(const Module* m) {
  for (uint32_t k = 0; k < m->topology.K; ++k) {
    if (m->active[k] && m->hold_counters[k] < 1) return 0;
  }
  return 1;
}

// Sets up the arrays of a module in its buffer from a computed layout;
// copies the active flags and computes the state and end-state keywords,
// the live marks (walking with the slot scores as stack) and slot bases.
// False when the walk disagrees with the layout.
template <typename Module>
bool place(Module* m, const Layout& l, uint8_t* base, const uint8_t* active, uint64_t Z) {
  const KeywordSearchTopology& t = m->topology;
  m->active = base + l.active;
  m->target_levels = reinterpret_cast<uint16_t*>(base + l.targets);
  m->result.entries = reinterpret_cast<decltype(m->result.entries)>(base + l.entries);
  m->end_state_keywords = reinterpret_cast<uint16_t*>(base + l.end_keywords);
  m->state_keywords = base + l.state_keywords;
  m->live = base + l.live;
  m->slot_bases = reinterpret_cast<uint16_t*>(base + l.slot_bases);
  m->slot_scores = reinterpret_cast<decltype(m->slot_scores)>(base + l.slot_scores);
  m->filler_rings = reinterpret_cast<decltype(m->filler_rings)>(base + l.ring_pointers);
  m->slot_lengths = reinterpret_cast<int16_t*>(base + l.slot_lengths);
  m->hold_counters = reinterpret_cast<uint16_t*>(base + l.holds);
  m->long_term_sums = reinterpret_cast<decltype(m->long_term_sums)>(base + l.long_term_sums);
  m->span_filler_averages = reinterpret_cast<decltype(m->span_filler_averages)>(base + l.span_averages);
  m->long_term_counts = reinterpret_cast<uint16_t*>(base + l.long_term_counts);
  std::memcpy(m->active, active, t.K);

  uint32_t s = 0, i = 0;
  for (uint32_t k = 0; k < t.K; ++k) {
    for (uint32_t n = get_u16(t.number_states_per_keywords, k); n > 0; --n) m->state_keywords[s++] = static_cast<uint8_t>(k);
    for (uint32_t n = get_u16(t.number_end_states_per_keywords, k); n > 0; --n) {
      m->end_state_keywords[i++] = static_cast<uint16_t>(k);
    }
  }
  using Slot = typename std::remove_pointer<decltype(m->slot_scores)>::type;
  static_assert(sizeof(Slot) == sizeof(uint32_t), "slot scores double as the walk's stack");
  if (walk_stack(t, active, reinterpret_cast<uint32_t*>(m->slot_scores), static_cast<uint32_t>(Z), m->live) < 0) {
    return false;
  }
  uint64_t z = 0;
  for (uint32_t st = 0; st < t.S; ++st) {
    m->slot_bases[st] = 0;
    if (!m->live[st]) continue;
    m->slot_bases[st] = static_cast<uint16_t>(z);
    z += state_record(t, st).max_dur + 1u;
  }
  if (z != Z) return false;
  using Ring = typename std::remove_pointer<typename std::remove_pointer<decltype(m->filler_rings)>::type>::type;
  Ring* rings = reinterpret_cast<Ring*>(base + l.rings);
  for (int32_t f = 0; f < m->F; ++f) m->filler_rings[f] = rings + static_cast<size_t>(f) * static_cast<size_t>(m->Lmax);
  return true;
}

// Result entries of one frame. Every entry is cleared to `none` (keeping
// its detected flag); from the frame counter Dmin - 1 on, every live end
// state offers its path: span filler score F = ring[pos] - start and
// confidence(score - start, F, n); a strictly better confidence takes the
// entry (the earlier end state wins ties). `before_reset` is the cumulative
// filler score before the first frame. Then detection against threshold(k)
// and the minimum decision length. Returns false while too early.
template <typename Arith, typename Module, typename Entry, typename Confidence, typename Average, typename Threshold>
bool update_entries(Module* m, const Entry& none, typename Arith::Score before_reset, Confidence confidence,
                    Average average, Threshold threshold) {
  const KeywordSearchTopology& t = m->topology;
  Entry* entries = m->result.entries;
  for (uint32_t k = 0; k < t.K; ++k) {
    const uint8_t detected = entries[k].detected;
    entries[k] = none;
    entries[k].detected = detected;
  }
  if (m->frame_counter < static_cast<int32_t>(m->Dmin) - 1) return false;
  const int32_t pos = m->ring_position;
  for (uint32_t i = 0; i < t.E; ++i) {
    const uint32_t s = get_u16(t.end_states, i);
    if (!m->live[s]) continue;
    const uint32_t k = m->end_state_keywords[i];
    const uint32_t b = m->slot_bases[s];
    const int32_t n = m->slot_lengths[b];
    const int32_t c = n < m->Lmax - 1 ? n : m->Lmax - 1;
    const auto* ring = m->filler_rings[k];
    // A path as long as the frames since the reset started before them.
    const auto start = m->frame_counter < n ? before_reset : ring[wrap_back(pos, c, m->Lmax)];
    const auto filler = Arith::sub(ring[pos], start);
    const auto conf = confidence(Arith::sub(m->slot_scores[b], start), filler, n);
    if (n > 0 && Arith::greater(conf, entries[k].score)) {
      entries[k].score = conf;
      entries[k].length = static_cast<int16_t>(n);
      entries[k].filler_score = filler;
      entries[k].clamped_length = static_cast<int16_t>(c);
    }
    m->span_filler_averages[k] = average(entries[k].filler_score, entries[k].clamped_length);
  }
  for (uint32_t k = 0; k < t.K; ++k) {
    const uint32_t min_length = get_u16(t.minimum_decision_lengths, k);
    entries[k].detected =
        (Arith::greater(entries[k].score, threshold(k)) && entries[k].length >= static_cast<int32_t>(min_length))
            ? 1
            : 0;
  }
  return true;
}

// The graph of a model from its configuration, keyword model and keyword
// physical states (the fixed-point records or the floating-point views,
// whose fields carry the same names); false when it cannot be searched.
template <typename Cfg, typename Km, typename Kps>
bool topology_of(const Cfg* cfg, const Km* km, const Kps* kps, KeywordSearchTopology* t) {
  std::memset(t, 0, sizeof(*t));
  t->K = cfg->number_keywords;
  t->L = cfg->number_keyword_sensitivity_levels;
  t->N = kps->num_keyword_physical_states;
  t->minimum_decision_lengths = km->minimum_decision_lengths;
  t->maximum_decision_lengths = km->maximum_decision_lengths;
  t->number_states_per_keywords = km->number_states_per_keywords;
  t->number_prev_states_per_keywords = km->number_prev_states_per_keywords;
  t->number_duration_scores_per_keywords = km->number_duration_scores_per_keywords;
  t->number_end_states_per_keywords = km->number_end_states_per_keywords;
  t->states = km->states_per_keywords;
  t->prev_states = km->prev_states_per_keywords;
  t->end_states = km->end_states;
  t->number_filler_state_per_keyword = km->number_filler_state_per_keyword;
  t->number_physical_states_index_for_filler = km->number_physical_states_index_for_filler;
  if (!validate(*t)) return false;
  if (t->Dd > 0 && km->duration_scores == nullptr) return false;
  return km->keyword_thresholds && km->rejection_confidence_thresholds && km->rejection_filler_thresholds &&
         km->rejection_window_size;
}

// The graph alone (for the walks) of a configuration and keyword model (the
// fixed-point records or the floating-point views), checked against the
// caller's S.
template <typename Cfg, typename Km>
bool graph_of(int16_t S, const Cfg* cfg, const Km* km, KeywordSearchTopology* t) {
  std::memset(t, 0, sizeof(*t));
  t->K = cfg->number_keywords;
  t->number_states_per_keywords = km->number_states_per_keywords;
  t->number_prev_states_per_keywords = km->number_prev_states_per_keywords;
  t->number_end_states_per_keywords = km->number_end_states_per_keywords;
  t->states = km->states_per_keywords;
  t->prev_states = km->prev_states_per_keywords;
  t->end_states = km->end_states;
  return prepare_graph(*t) && S >= 0 && static_cast<uint32_t>(S) == t->S;
}

// Live-state walk with the caller's stack of S entries: marks (S bytes) := 1
// for every live state; the number of live states, -1 for an inconsistent
// graph.
template <typename Cfg, typename Km>
int32_t travel_nodes(int16_t S, const Cfg* cfg, const Km* km, const uint8_t* active, uint32_t* stack,
                     uint8_t* marks) {
  if (cfg == nullptr || km == nullptr || active == nullptr || stack == nullptr || marks == nullptr) return -1;
  KeywordSearchTopology t;
  if (!graph_of(S, cfg, km, &t)) return -1;
  return walk_stack(t, active, stack, t.S, marks);
}

// Live-state walk in scratch memory of its own: the number of duration slots
// of the live states, -1 for an inconsistent graph.
template <typename Cfg, typename Km>
int32_t travel_nodes_no_stack(int16_t S, const Cfg* cfg, const Km* km, const uint8_t* active) {
  if (cfg == nullptr || km == nullptr || active == nullptr) return -1;
  KeywordSearchTopology t;
  if (!graph_of(S, cfg, km, &t)) return -1;
  uint8_t bits[(kMaxStates + 4) / 4];
  const int64_t z = walk_sweep(t, active, bits);
  return z > INT32_MAX ? -1 : static_cast<int32_t>(z);
}

// Plans a module for a model: 4 when a part is missing, 1 when the model
// cannot be searched safely, else 0 with graph, slot count and layout.
template <typename Cfg, typename Km, typename Kps>
int32_t plan_for(const Cfg* cfg, const Km* km, const Kps* kps, const uint8_t* active, uint64_t scorer_bytes,
                 KeywordSearchTopology* t, uint64_t* z, Layout* l) {
  if (cfg == nullptr || km == nullptr || kps == nullptr || active == nullptr) return 4;
  if (!topology_of(cfg, km, kps, t)) return 1;
  return plan(*t, active, scorer_bytes, z, l) ? 0 : 1;
}

// Common part of init: the counts, the arrays in the buffer, the live
// states. False when the buffer is misaligned or the layout disagrees.
template <typename Module>
bool set_up(Module* m, const KeywordSearchTopology& t, const Layout& l, uint64_t z, uint64_t size, void* buffer,
            const uint8_t* active) {
  if (reinterpret_cast<uintptr_t>(buffer) % 8 != 0 || size != l.total) return false;
  m->topology = t;
  m->S = static_cast<int16_t>(t.S);
  m->F = static_cast<int16_t>(t.K);
  m->E = static_cast<int16_t>(t.E);
  m->Lmax = static_cast<int16_t>(longest_decision(t));
  m->Dmin = static_cast<int16_t>(shortest_decision(t));
  return place(m, l, static_cast<uint8_t*>(buffer), active, z);
}

// Percentages of L - 1 or more become L - 1 in the caller's array; returns
// the percentage to use.
inline uint32_t clamp_percentage(uint8_t* thresholds, uint32_t k, uint32_t L) {
  if (thresholds[k] >= L - 1) thresholds[k] = static_cast<uint8_t>(L - 1);
  return thresholds[k] < L - 1 ? thresholds[k] : L - 1;
}

// One score into the long-term statistics of filler f (restarting when the
// count is full).
template <typename Arith, typename Module>
int32_t add_long_term(Module* m, int32_t f, typename Arith::Score score) {
  if (f < 0 || f >= m->F) return 1;
  if (m->long_term_counts[f] == 32767) {
    m->long_term_sums[f] = score;
    m->long_term_counts[f] = 1;
  } else {
    m->long_term_sums[f] = Arith::add(m->long_term_sums[f], score);
    ++m->long_term_counts[f];
  }
  return 0;
}

template <typename Module, typename Score>
int32_t filler_score(const Module* m, int32_t state, int32_t ring_index, Score* score) {
  if (state < 0 || state >= m->S || ring_index < 0 || ring_index >= m->Lmax) return 1;
  *score = m->filler_rings[m->state_keywords[state]][ring_index];
  return 0;
}

}  // namespace kws

#endif  // TSM_ENGINE_KEYWORD_DETECTION_SEARCH_H
