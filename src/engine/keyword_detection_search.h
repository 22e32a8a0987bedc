// Internal templates of the keyword search shared by the fixed-point and the
// floating-point module. A module type provides the fields of the search
// state (S, F, Lmax, live marks, slot bases, scores and lengths, filler
// rings, counters, topology); an arithmetic type provides the score type, its
// dead value, addition and the "better than" comparison.
#ifndef TSM_ENGINE_KEYWORD_DETECTION_SEARCH_H
#define TSM_ENGINE_KEYWORD_DETECTION_SEARCH_H

#include <stdint.h>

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

}  // namespace kws

#endif  // TSM_ENGINE_KEYWORD_DETECTION_SEARCH_H
