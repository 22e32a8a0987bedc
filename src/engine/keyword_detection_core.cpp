/*
 * Checks a keyword state graph and works out how much memory searching it takes. prepare_graph
 * bounds the counts and stores their totals in the topology, validate builds on that to check
 * indices and durations, and plan walks backwards from the end states of active keywords to find
 * the states that need slots. The walks rely on S, P and E, so the topology must be prepared
 * first. walk_sweep gets by with two bits per state, walk_stack uses a stack from the caller, and
 * layout turns the counts into byte offsets.
 */
#include "engine/keyword_detection_core.h"

#include <cstring>

#include "engine/engine_layout.h"

namespace kws {

namespace {

uint64_t sum_u16(const void* a, uint32_t n) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += get_u16(a, i);
  return total;
}

// Calls f(p) for every predecessor of rec; false for an index out of range.
template <typename F>
bool for_each_predecessor(const KeywordSearchTopology& t, const StateRecord& rec, F f) {
  if (rec.prev >= 0) {
    if (static_cast<uint32_t>(rec.prev) >= t.S) return false;
    f(static_cast<uint32_t>(rec.prev));
    return true;
  }
  // A negative prev points into prev_states, where a count is followed by that many predecessors:
  // -5 reads the count at index 5, and a count of 2 takes the states at 6 and 7. A list at index 0
  // cannot be expressed, since prev 0 means state 0.
  const uint32_t at = static_cast<uint32_t>(-rec.prev);
  if (at >= t.P) return false;
  const int32_t c = get_i16(t.prev_states, at);
  if (c < 0 || static_cast<uint64_t>(at) + static_cast<uint32_t>(c) >= t.P) return false;
  for (int32_t j = 1; j <= c; ++j) {
    const int32_t p = get_i16(t.prev_states, at + static_cast<uint32_t>(j));
    // f may already have run for earlier list members when this fails, so callers must discard
    // what they gathered.
    if (p < 0 || static_cast<uint32_t>(p) >= t.S) return false;
    f(static_cast<uint32_t>(p));
  }
  return true;
}

// Calls f(s) for every end state of every active keyword, in keyword order.
template <typename F>
bool for_each_active_end(const KeywordSearchTopology& t, const uint8_t* active, F f) {
  uint32_t i = 0;
  for (uint32_t k = 0; k < t.K; ++k) {
    const uint32_t n = get_u16(t.number_end_states_per_keywords, k);
    // i also advances through inactive keywords, because the end states of all keywords lie in one
    // array and later ones would otherwise be misaligned.
    for (uint32_t j = 0; j < n; ++j, ++i) {
      if (i >= t.E) return false;
      const uint32_t s = get_u16(t.end_states, i);
      if (s >= t.S) return false;
      if (active[k]) f(s);
    }
  }
  return true;
}

}  // namespace

bool prepare_graph(KeywordSearchTopology& t) {
  if (t.K == 0 || t.K > kMaxKeywords) return false;
  if (t.number_states_per_keywords == nullptr || t.number_prev_states_per_keywords == nullptr ||
      t.number_end_states_per_keywords == nullptr || t.states == nullptr || t.end_states == nullptr) {
    return false;
  }
  // The 16-bit counts are summed in 64 bits and checked before they are narrowed into the
  // topology, which stays unchanged on failure.
  const uint64_t S = sum_u16(t.number_states_per_keywords, t.K);
  const uint64_t P = sum_u16(t.number_prev_states_per_keywords, t.K);
  const uint64_t E = sum_u16(t.number_end_states_per_keywords, t.K);
  if (S == 0 || S > kMaxStates || E == 0 || E > kMaxStates) return false;
  if ((P > 0 && t.prev_states == nullptr) || P > 0xFFFFFFu) return false;
  t.S = static_cast<uint32_t>(S);
  t.P = static_cast<uint32_t>(P);
  t.E = static_cast<uint32_t>(E);
  return true;
}

bool validate(KeywordSearchTopology& t) {
  if (!prepare_graph(t) || t.L == 0) return false;
  const void* arrays[] = {t.minimum_decision_lengths, t.maximum_decision_lengths,
                          t.number_duration_scores_per_keywords, t.number_filler_state_per_keyword,
                          t.number_physical_states_index_for_filler};
  for (const void* a : arrays) {
    if (a == nullptr) return false;
  }
  const uint64_t Dd = sum_u16(t.number_duration_scores_per_keywords, t.K);
  if (Dd > 0xFFFFFFu) return false;
  t.Dd = static_cast<uint32_t>(Dd);
  const int32_t lmax = longest_decision(t);
  if (lmax < 1 || lmax > static_cast<int32_t>(kMaxStates)) return false;
  if (shortest_decision(t) > static_cast<int32_t>(kMaxStates)) return false;
  for (uint32_t k = 0; k < t.K; ++k) {
    // Exactly one filler per keyword is required, which lets plan size the filler arrays by K.
    if (get_u16(t.number_filler_state_per_keyword, k) != 1) return false;
    if (get_u16(t.number_physical_states_index_for_filler, k) >= t.N) return false;
  }
  for (uint32_t s = 0; s < t.S; ++s) {
    const StateRecord r = state_record(t, s);
    if (r.phys >= t.N) return false;
    // The sign of min_dur is a flag for entry from the filler path, so only its magnitude is a
    // duration.
    const uint32_t u = static_cast<uint32_t>(r.min_dur < 0 ? -r.min_dur : r.min_dur);
    // The search writes slot d - 1 from d = 1 and reads slots up to M.
    if (u == 0 || u > r.max_dur + 1) return false;
    // Durations from u to max_dur use consecutive scores from offset on. With offset 10, u = 3 and
    // max_dur = 7 the last index is 14, so Dd must be at least 15. When u is max_dur + 1 no score
    // is read.
    if (r.max_dur >= u && static_cast<uint64_t>(r.offset) + (r.max_dur - u) >= t.Dd) return false;
    if (!for_each_predecessor(t, r, [](uint32_t) {})) return false;
  }
  for (uint32_t i = 0; i < t.E; ++i) {
    if (get_u16(t.end_states, i) >= t.S) return false;
  }
  return true;
}

// One length for all keywords: plan sizes every filler ring by it.
int32_t longest_decision(const KeywordSearchTopology& t) {
  uint32_t m = 0;
  for (uint32_t k = 0; k < t.K; ++k) {
    const uint32_t v = get_u16(t.maximum_decision_lengths, k);
    if (v > m) m = v;
  }
  return static_cast<int32_t>(m);
}

int32_t shortest_decision(const KeywordSearchTopology& t) {
  uint32_t m = 0xFFFFu;
  for (uint32_t k = 0; k < t.K; ++k) {
    const uint32_t v = get_u16(t.minimum_decision_lengths, k);
    if (v < m) m = v;
  }
  return static_cast<int32_t>(m);
}

int64_t walk_sweep(const KeywordSearchTopology& t, const uint8_t* active, uint8_t* bits) {
  std::memset(bits, 0, (t.S + 3u) / 4u);
  // Four states share a byte: state 6 uses bits 4 and 5 of byte 1. The values are 0 for unseen, 1
  // for to visit and 2 for visited.
  auto get = [bits](uint32_t s) { return static_cast<uint32_t>((bits[s >> 2] >> (2 * (s & 3))) & 3u); };
  auto put = [bits](uint32_t s, uint32_t v) {
    bits[s >> 2] = static_cast<uint8_t>((bits[s >> 2] & ~(3u << (2 * (s & 3)))) | (v << (2 * (s & 3))));
  };
  // A small stack speeds the walk up; states that do not fit keep only their
  // "to visit" bit and are found by a sweep over all states.
  uint16_t stack[2048];
  uint32_t top = 0;
  bool overflow = false;
  auto to_visit = [&](uint32_t s) {
    if (get(s) != 0) return;  // to visit or reached already
    put(s, 1);
    if (top < sizeof(stack) / sizeof(stack[0])) {
      stack[top++] = static_cast<uint16_t>(s);
    } else {
      overflow = true;
    }
  };
  bool valid = true;
  auto visit = [&](uint32_t s) {
    put(s, 2);
    if (!for_each_predecessor(t, state_record(t, s), to_visit)) valid = false;
  };
  auto drain = [&]() {
    while (top > 0 && valid) {
      const uint32_t s = stack[--top];
      if (get(s) == 1) visit(s);
    }
  };
  if (!for_each_active_end(t, active, to_visit)) return -1;
  drain();
  // Each sweep reaches at least one new state, so there are at most S.
  while (overflow && valid) {
    // Cleared before the scan, as visits during it can overflow the stack again and leave states
    // behind at indices already passed. Another sweep then picks those up.
    overflow = false;
    for (uint32_t i = t.S; i-- > 0 && valid;) {
      if (get(i) != 1) continue;
      visit(i);
      drain();
    }
  }
  if (!valid) return -1;
  int64_t z = 0;
  for (uint32_t s = 0; s < t.S; ++s) {
    // Each reached state takes one slot more than its longest duration, so max_dur 7 costs 8
    // slots.
    if (reached(bits, s)) z += state_record(t, s).max_dur + 1;
  }
  return z;
}

int32_t walk_stack(const KeywordSearchTopology& t, const uint8_t* active, uint32_t* stack, uint32_t capacity,
                   uint8_t* marks) {
  std::memset(marks, 0, t.S);
  uint32_t top = 0;
  int32_t live = 0;
  bool full = false;
  auto push = [&](uint32_t s) {
    if (marks[s]) return;
    if (top >= capacity) {
      full = true;
      return;
    }
    // Marking at the push rather than at the pop puts a state on the stack at most once, so a
    // capacity of S entries is enough. After a result of -1 the marks are incomplete.
    marks[s] = 1;
    ++live;
    stack[top++] = s;
  };
  if (!for_each_active_end(t, active, push)) return -1;
  while (top > 0 && !full) {
    const uint32_t s = stack[--top];
    if (!for_each_predecessor(t, state_record(t, s), push)) return -1;
  }
  return full ? -1 : live;
}

Layout layout(uint32_t K, uint32_t E, uint32_t S, uint64_t Z, uint32_t F, uint32_t Lmax, uint64_t scorer_bytes) {
  Layout l{};
  uint64_t at = 0;
  // Hands out consecutive blocks. The offsets count from the start of the buffer, and the sizes
  // are computed in 64 bits so that large models cannot wrap them.
  auto take = [&at](uint64_t bytes) {
    const uint64_t here = at;
    at += eng_r8(bytes);
    return here;
  };
  l.active = take(K);
  l.targets = take(2ull * K);
  l.entries = take(16ull * K);
  l.end_keywords = take(2ull * E);
  l.state_keywords = take(S);
  l.live = take(S);
  l.scorer = take(scorer_bytes);
  l.slot_bases = take(2ull * S);
  l.slot_scores = take(4ull * Z);
  // Depends on the pointer width of the platform, so the total may differ between 32-bit and
  // 64-bit builds of the same model.
  l.ring_pointers = take(static_cast<uint64_t>(sizeof(void*)) * F);
  l.rings = take(4ull * F * Lmax);
  l.slot_lengths = take(2ull * Z);
  l.holds = take(2ull * K);
  l.long_term_sums = take(4ull * F);
  l.span_averages = take(4ull * F);
  l.long_term_counts = take(2ull * F);
  l.total = at;
  return l;
}

// Expects a topology that validate has accepted. Only states reachable from active keywords get
// slots, so the size holds just for this set of active keywords.
bool plan(const KeywordSearchTopology& t, const uint8_t* active, uint64_t scorer_bytes, uint64_t* z, Layout* l) {
  uint8_t bits[(kMaxStates + 4) / 4];
  if (walk_sweep(t, active, bits) < 0) return false;
  *z = slot_count(t, [&bits](uint32_t s) { return reached(bits, s); });
  if (*z == UINT64_MAX) return false;
  *l = layout(t.K, t.E, t.S, *z, t.K, static_cast<uint32_t>(longest_decision(t)), scorer_bytes);
  // Sizes are reported to the caller in 32 bits, so a larger total is refused here.
  return l->total <= UINT32_MAX;
}

// L must be at least 1, as L - 1 would wrap otherwise; validate refuses 0. With L = 10, level 10
// becomes 9.
uint32_t clamp_level(uint64_t level, uint32_t L) { return level < L ? static_cast<uint32_t>(level) : L - 1; }

}  // namespace kws
