// Duration-model keyword search, fixed point and floating point, against a
// small reference written here, on random small graphs with state scores
// injected through the scorer cache.
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "dsp/basic_op.h"
#include "engine/float/float_compare.h"
#include "engine/float/keyword_detection_f.h"
#include "engine/keyword_detection.h"
#include "model_format/ozm_model.h"
#include "model_format/ozm_model_fex.h"
#include "support/v5_writer.h"

namespace {

// ---------------------------------------------------------------------------
// A keyword graph in plain vectors.
struct GState {
  // Zero or above is the one predecessor state, by its index over all keywords. A negative value
  // is minus the index of a list in `Graph::prev`: the entry there is the count and the
  // predecessors follow it. For example -4 with prev[4] = 2 names the states in prev[5] and
  // prev[6].
  int16_t prev;
  // The absolute value is the shortest stay in the state, in frames. The sign is a flag of its
  // own: a negative value lets a path enter the state straight from the filler, so -2 means at
  // least two frames and enterable from the filler.
  int8_t min_dur;
  uint8_t max_dur;
  // Index in `Graph::dur` of the score for the shortest stay, not for a stay of zero. The score of
  // a stay of d frames stands at offset + d - |min_dur|, so a state with stays 2 to 5 owns four
  // entries.
  uint16_t offset;
  // Index into the per-frame score vector. Several states, and the fillers too, may share one
  // physical state.
  uint16_t phys;
};

struct Graph {
  // K keywords, L sensitivity levels per keyword, N physical states. L stays at 100 in the graphs
  // built here, which makes a percentage and a level the same number.
  uint16_t K = 1, L = 100, N = 1;
  int32_t gmap_scale = 0x40000000;  // 0.5 in Q31
  // A rebase follows every max_smm + 1 frames: with 7, seven frames only count up and the eighth
  // rebases; with 0 each frame does.
  uint16_t max_smm = 7;
  uint8_t ensemble = 0;
  // The vectors named for counts, lengths and fillers hold one entry per keyword. The lists they
  // count (`states`, `prev`, `dur`, `ends`) are joined end to end in keyword order, so a reader
  // must step over the entries of inactive keywords as well to stay aligned.
  std::vector<uint16_t> min_len, max_len, n_states, n_prev, n_dur, n_end, n_filler, filler_phys, window;
  // K * L thresholds, keyword by keyword: level l of keyword k stands at k * L + l. `prev` mixes
  // list counts with state indices, as described at `GState::prev`.
  std::vector<int16_t> thresholds, rej_conf, rej_filler, prev, dur;
  std::vector<GState> states;
  std::vector<uint16_t> ends;
};

// A random graph: every keyword a small DAG whose predecessors stand before
// their successors, with one or two end states.
Graph random_graph(std::mt19937& rng) {
  // Both bounds are included, so pick(0, n - 1) is the form for an index into n entries.
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Graph g;
  g.K = static_cast<uint16_t>(pick(1, 3));
  g.N = static_cast<uint16_t>(pick(2, 6));
  g.max_smm = static_cast<uint16_t>(pick(0, 12));
  g.gmap_scale = pick(0x10000000, 0x7fffffff);
  // A list at index 0 would have to be written as -0, which equals 0 and reads as the single
  // predecessor state 0. The placeholder pushes the first real list to index 1.
  g.prev.push_back(0);  // entry 0 of the lists is never referenced
  for (int k = 0; k < g.K; ++k) {
    // Indices of states are global, so everything drawn for this keyword is added to `first`.
    // Paths therefore never cross from one keyword into another.
    const int first = static_cast<int>(g.states.size());
    const int n = pick(1, 5);
    const size_t prev_before = g.prev.size();
    const size_t dur_before = g.dur.size();
    for (int j = 0; j < n; ++j) {
      GState s{};
      const int m = pick(1, 3);
      // The keyword's first state always gets the negative sign, since its predecessor list is
      // empty and the filler is its only way in. About a quarter of the later states get it too,
      // so entry from the filler competes with entry from a predecessor.
      s.min_dur = static_cast<int8_t>(j == 0 || pick(0, 3) == 0 ? -m : m);
      s.max_dur = static_cast<uint8_t>(m + pick(0, 4));
      s.offset = static_cast<uint16_t>(g.dur.size());
      // One score per permitted stay. With m = 2 and max_dur = 5 the loop adds four scores, for 2,
      // 3, 4 and 5 frames, and the offset taken just before points at the one for 2.
      for (int d = m; d <= s.max_dur; ++d) g.dur.push_back(static_cast<int16_t>(pick(-60, 10)));
      s.phys = static_cast<uint16_t>(pick(0, g.N - 1));
      if (j == 0) {
        s.prev = static_cast<int16_t>(-static_cast<int>(g.prev.size()));  // empty list: enterable from the filler
        g.prev.push_back(0);
      } else if (j == 1 || pick(0, 1) == 0) {
        // State 1 always comes here, because only state 0 stands before it and the list branch
        // below needs at least two candidates for pick(2, j) to be a valid range.
        s.prev = static_cast<int16_t>(first + pick(0, j - 1));  // single predecessor
      } else {
        // Between 2 and j entries, each drawn on its own from the j earlier states, so a list may
        // name the same predecessor twice. The search has to give the same result with such
        // duplicates.
        const int c = pick(2, j);
        s.prev = static_cast<int16_t>(-static_cast<int>(g.prev.size()));
        g.prev.push_back(static_cast<int16_t>(c));
        for (int q = 0; q < c; ++q) g.prev.push_back(static_cast<int16_t>(first + pick(0, j - 1)));
      }
      g.states.push_back(s);
    }
    // A second end state needs a second state. It is drawn from the states before the last one, so
    // the two ends always differ.
    const int n_end = n > 1 ? pick(1, 2) : 1;
    g.ends.push_back(static_cast<uint16_t>(first + n - 1));
    if (n_end == 2) g.ends.push_back(static_cast<uint16_t>(first + pick(0, n - 2)));
    g.n_states.push_back(static_cast<uint16_t>(n));
    // The first keyword also counts the placeholder at index 0. With it the counts of all keywords
    // add up to the size of `prev`; without it they would fall one short and the last list would
    // seem to reach beyond the array.
    g.n_prev.push_back(static_cast<uint16_t>(g.prev.size() - prev_before + (k == 0 ? 1 : 0)));
    g.n_dur.push_back(static_cast<uint16_t>(g.dur.size() - dur_before));
    g.n_end.push_back(static_cast<uint16_t>(n_end));
    const uint16_t mx = static_cast<uint16_t>(pick(3, 25));
    g.max_len.push_back(mx);
    // Drawn after the maximum so that 1 <= minimum <= maximum holds.
    g.min_len.push_back(static_cast<uint16_t>(pick(1, mx)));
    g.n_filler.push_back(1);
    g.filler_phys.push_back(static_cast<uint16_t>(pick(0, g.N - 1)));
    for (int l = 0; l < g.L; ++l) g.thresholds.push_back(static_cast<int16_t>(pick(-3000, 3000)));
    // -32768 switches rejection off for the keyword, which keeps the hold counters out of the
    // comparison with the reference.
    g.rej_conf.push_back(-32768);
    g.rej_filler.push_back(0);
    g.window.push_back(20);
  }
  return g;
}

// The model of a graph, laid out in one byte arena at 2-byte (not 4-byte)
// alignment like arrays inside a model blob, with the decoded records
// pointing into it.
struct ArenaModel {
  // Owns the bytes that the pointers in `km` and `kps` refer to. A copy of the struct would still
  // point into the arena of its source, so runs build their model in place.
  std::vector<uint8_t> arena;
  _OZM_ConfigurationTypeV5 cfg{};
  _OZM_KeywordModelTypeV5 km{};
  _OZM_KeywordPhysicalStateTypeV5 kps{};

  explicit ArenaModel(const Graph& g) {
    std::vector<std::pair<size_t, size_t>> spans;  // offset, bytes
    size_t at = 2;
    // Appends one array and returns its offset, not its address: a later resize may move the
    // arena, and an address taken now would then dangle.
    auto add = [&](const void* data, size_t bytes) {
      const size_t off = at;
      spans.emplace_back(off, bytes);
      arena.resize(off + bytes + 2);
      if (bytes) std::memcpy(arena.data() + off, data, bytes);
      at = off + bytes + ((bytes % 4 == 0) ? 2 : 0);  // keep odd multiples of 2
      return off;
    };
    // One Gaussian per physical state, hence N rows in all. Each row takes 80 values, the
    // dimension of 79 rounded up to a multiple of four. All parameters are zero, so a state that
    // really gets scored comes out as 0.
    std::vector<uint32_t> counts(g.N, 1);
    std::vector<int16_t> params(static_cast<size_t>(g.N) * 80, 0);
    // Each state record is 8 bytes: predecessor at 0, minimum at 2, maximum at 3, score offset at
    // 4, physical state at 6. Writing the fields byte by byte keeps the layout apart from that of
    // `GState`.
    std::vector<uint8_t> recs(g.states.size() * 8);
    for (size_t s = 0; s < g.states.size(); ++s) {
      std::memcpy(&recs[8 * s], &g.states[s].prev, 2);
      recs[8 * s + 2] = static_cast<uint8_t>(g.states[s].min_dur);
      recs[8 * s + 3] = g.states[s].max_dur;
      std::memcpy(&recs[8 * s + 4], &g.states[s].offset, 2);
      std::memcpy(&recs[8 * s + 6], &g.states[s].phys, 2);
    }
    const size_t o_counts = add(counts.data(), 4 * counts.size());
    const size_t o_params = add(params.data(), 2 * params.size());
    const size_t o_min = add(g.min_len.data(), 2 * g.K), o_max = add(g.max_len.data(), 2 * g.K);
    const size_t o_thr = add(g.thresholds.data(), 2 * g.thresholds.size());
    const size_t o_rc = add(g.rej_conf.data(), 2 * g.K);
    const size_t o_ns = add(g.n_states.data(), 2 * g.K), o_np = add(g.n_prev.data(), 2 * g.K);
    const size_t o_nd = add(g.n_dur.data(), 2 * g.K), o_ne = add(g.n_end.data(), 2 * g.K);
    const size_t o_st = add(recs.data(), recs.size());
    const size_t o_prev = add(g.prev.data(), 2 * g.prev.size());
    const size_t o_dur = add(g.dur.data(), 2 * g.dur.size());
    const size_t o_end = add(g.ends.data(), 2 * g.ends.size());
    const size_t o_rf = add(g.rej_filler.data(), 2 * g.K);
    const size_t o_nf = add(g.n_filler.data(), 2 * g.K), o_fp = add(g.filler_phys.data(), 2 * g.K);
    const size_t o_win = add(g.window.data(), 2 * g.K);
    // Taken only after the last append, when the arena no longer moves. Every pointer below is
    // this base plus an offset saved above.
    uint8_t* b = arena.data();
    cfg.number_keywords = g.K;
    cfg.number_keyword_sensitivity_levels = g.L;
    cfg.keyword_gmap_scale = g.gmap_scale;
    cfg.keyword_gmap_ratio = 1 << 28;
    cfg.max_smm_buffer_size = g.max_smm;
    cfg.ensemble = g.ensemble;
    kps.num_keyword_physical_states = g.N;
    kps.num_keyword_physical_states_total_gaussian = g.N;
    kps.num_keyword_physical_states_dimension = 79;
    kps.gauss_offset = reinterpret_cast<uint32_t*>(b + o_counts);
    kps.inner_product_params = reinterpret_cast<int16_t*>(b + o_params);
    km.minimum_decision_lengths = reinterpret_cast<uint16_t*>(b + o_min);
    km.maximum_decision_lengths = reinterpret_cast<uint16_t*>(b + o_max);
    km.keyword_thresholds = reinterpret_cast<int16_t*>(b + o_thr);
    km.rejection_confidence_thresholds = reinterpret_cast<int16_t*>(b + o_rc);
    km.number_states_per_keywords = reinterpret_cast<uint16_t*>(b + o_ns);
    km.number_prev_states_per_keywords = reinterpret_cast<uint16_t*>(b + o_np);
    km.number_duration_scores_per_keywords = reinterpret_cast<uint16_t*>(b + o_nd);
    km.number_end_states_per_keywords = reinterpret_cast<uint16_t*>(b + o_ne);
    km.states_per_keywords = reinterpret_cast<_OZM_KeywordStateTypeV5*>(b + o_st);
    km.prev_states_per_keywords = reinterpret_cast<int16_t*>(b + o_prev);
    km.duration_scores = reinterpret_cast<int16_t*>(b + o_dur);
    km.end_states = reinterpret_cast<uint16_t*>(b + o_end);
    km.rejection_filler_thresholds = reinterpret_cast<int16_t*>(b + o_rf);
    km.number_filler_state_per_keyword = reinterpret_cast<uint16_t*>(b + o_nf);
    km.number_physical_states_index_for_filler = reinterpret_cast<uint16_t*>(b + o_fp);
    km.rejection_window_size = reinterpret_cast<uint16_t*>(b + o_win);
  }
};

// A caller buffer with canary bytes behind it.
struct Buffer {
  // Number of guard bytes behind the part handed to the engine.
  static constexpr size_t kCanary = 64;
  std::vector<uint64_t> words;
  size_t size;
  // Words of 64 bits give the buffer 8-byte alignment. The size covers payload and guard rounded
  // up: 100 bytes need 164, and 164 / 8 + 1 = 21 words hold 168.
  explicit Buffer(size_t bytes) : words((bytes + kCanary) / 8 + 1, 0), size(bytes) {
    uint8_t* p = reinterpret_cast<uint8_t*>(words.data());
    // Set-up gets memory full of 0xCD instead of zeros, so a field it forgets to initialise shows
    // up as a wrong result rather than passing by luck.
    std::memset(p, 0xCD, bytes);
    // The guard value changes from byte to byte, so a stray write of one repeated value cannot
    // match it throughout.
    for (size_t i = 0; i < kCanary; ++i) p[bytes + i] = static_cast<uint8_t>(0xA5 ^ i);
  }
  void* data() { return words.data(); }
  bool canary_intact() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(words.data());
    for (size_t i = 0; i < kCanary; ++i) {
      if (p[size + i] != static_cast<uint8_t>(0xA5 ^ i)) return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Reference search, written from the description of the algorithm with its
// own data layout (64-bit sums; inputs are kept small enough not to
// saturate). Templated over the score type for the floating-point twin.
template <typename T>
struct Reference {
  // Held by reference, so the graph must outlive the reference search.
  const Graph& g;
  bool is_float;
  // Score of a slot that no path has reached: -2^26 in floating point and -2^30 in fixed point. It
  // lies far below real path scores but leaves room for frame scores to be added to it without
  // wrapping.
  T dead;
  std::vector<int> keyword_of;
  // States from which an end state of an active keyword can be reached. The others are skipped in
  // every step, as they cannot influence a result.
  std::vector<bool> live;
  // For each state, slot d holds the best path that still has d frames to spend there; slot 0
  // holds the finished score that successors and results read. The stay is chosen on entry, so a
  // frame only moves values down by one.
  std::vector<std::vector<T>> slot;
  // Path lengths that run alongside `slot`. A length already includes the whole stay chosen on
  // entry, so it does not change while the path moves down.
  std::vector<std::vector<int>> len;
  // For each keyword, the running sum of its filler scores over the last `lmax` frames. The
  // difference of two entries is the filler score of the frames between them.
  std::vector<std::vector<T>> ring;
  // Longest maximum and shortest minimum decision length, frames processed, frames since the last
  // rebase, and the ring position of the current frame. Both lengths are taken over all keywords,
  // active or not.
  int lmax = 0, dmin = 0, fc = 0, rc = 0, pos = 0;
  T offset = 0;  // float: accumulated rebase
  struct Out {
    double score;
    int length, clamped;
    double filler;
    bool detected;
  };
  std::vector<Out> out;
  std::vector<int> target;

  // Only builds the live states and empty slots. `confidence_of` must be assigned before the first
  // frame that reports results; the walk tests never run a frame and leave it empty.
  Reference(const Graph& graph, const std::vector<uint8_t>& active, const std::vector<int>& targets, bool flt)
      : g(graph), is_float(flt), dead(flt ? static_cast<T>(-67108864.0) : static_cast<T>(-(1 << 30))), target(targets) {
    const int S = static_cast<int>(g.states.size());
    for (int k = 0; k < g.K; ++k) {
      for (int j = 0; j < g.n_states[k]; ++j) keyword_of.push_back(k);
      lmax = std::max<int>(lmax, g.max_len[k]);
    }
    dmin = *std::min_element(g.min_len.begin(), g.min_len.end());
    live.assign(S, false);
    std::function<void(int)> visit = [&](int st) {
      // Stops repeat visits, and with them endless recursion: in the wide graph a predecessor may
      // stand after its successor, so cycles can occur.
      if (live[st]) return;
      live[st] = true;
      for (int p : preds(st)) visit(p);
    };
    int e = 0;
    for (int k = 0; k < g.K; ++k) {
      // `e` moves on for inactive keywords too, because `ends` is one joined list. Counting only
      // active keywords would read the end states of the wrong one.
      for (int j = 0; j < g.n_end[k]; ++j, ++e) {
        if (active[k]) visit(g.ends[e]);
      }
    }
    slot.resize(S);
    len.resize(S);
    for (int st = 0; st < S; ++st) {
      // One slot more than the longest stay. The top slot is never written and stays dead, which
      // gives the longest stay an empty slot to read from: no path can continue into it, only
      // enter there.
      slot[st].assign(g.states[st].max_dur + 1, dead);
      len[st].assign(g.states[st].max_dur + 1, 0);
    }
    ring.assign(g.K, std::vector<T>(lmax, 0));
  }

  std::vector<int> preds(int st) const {
    const GState& r = g.states[st];
    if (r.prev >= 0) return {r.prev};
    std::vector<int> p;
    // The count stands at index -prev and the entries start one further on. A count of 0 gives an
    // empty result, which is the case of a state fed by the filler alone.
    for (int j = 1; j <= g.prev[-r.prev]; ++j) p.push_back(g.prev[-r.prev + j]);
    return p;
  }

  bool greater(T a, T b) const {
    // The floating-point form treats values within a relative tolerance as equal. Using the same
    // comparison here is needed for the same path to win on near ties.
    if (is_float) return tolerant_greater(static_cast<float>(a), static_cast<float>(b));
    return a > b;
  }
  // Each floating-point sum is rounded to single precision, in the same order as the search under
  // test, since entries are later compared for exact equality.
  T add(T a, T b) const { return is_float ? static_cast<T>(static_cast<float>(a) + static_cast<float>(b)) : a + b; }

  void frame(const std::vector<T>& a) {
    // Position of the previous frame. Adding lmax before the remainder keeps it from going
    // negative at pos = 0, where the result is lmax - 1.
    const int prevpos = (pos + lmax - 1) % lmax;
    for (int k = 0; k < g.K; ++k) {
      const T sc = a[g.filler_phys[k]];
      // The filler sums come before the states. On the first frame there is no earlier sum, so the
      // score itself starts the series; scores of 3, 4 and 5 give 3, 7 and 12.
      ring[k][pos] = fc >= 1 ? add(ring[k][prevpos], sc) : sc;
    }
    // States go from last to first because slots are updated in place and predecessors have lower
    // indices. A state then reads its predecessor's slot 0 as the previous frame left it; in
    // rising order a path could pass through several states within one frame.
    for (int st = static_cast<int>(g.states.size()) - 1; st >= 0; --st) {
      if (!live[st]) continue;
      const GState& r = g.states[st];
      const T ac = a[r.phys];
      T entry = dead;
      int entry_len = 0;
      bool first = true;
      for (int p : preds(st)) {
        // The first predecessor is taken without a comparison, even if its score lies below
        // `dead`. Later ones must be strictly greater, so on a tie the earliest in the list wins.
        if (first || greater(slot[p][0], entry)) {
          entry = slot[p][0];
          entry_len = len[p][0];
        }
        first = false;
      }
      const int u = std::abs(r.min_dur);
      // Below the shortest stay nobody can enter, so these slots only take the value from above
      // and add the frame's score. With u = 3 that fills slots 0 and 1.
      for (int d = 1; d < u; ++d) {
        slot[st][d - 1] = add(slot[st][d], ac);
        len[st][d - 1] = len[st][d];
      }
      // From the shortest stay upwards three candidates compete: the path already in slot d, a
      // predecessor's exit with a stay of d, and a start from the filler with a stay of d. Rising
      // d matters, because slot d is read here before the next turn overwrites it.
      for (int d = u; d <= r.max_dur; ++d) {
        // Duration scores are stored in eighths and fixed-point scores count in sixteenths, hence
        // the factor 2. A stored -4 is -0.5 in floating point and -8 in fixed point, and -0.5 * 16
        // = -8.
        const T e = is_float ? static_cast<T>(g.dur[r.offset + d - u] / 8.0) : static_cast<T>(2 * g.dur[r.offset + d - u]);
        T best = slot[st][d];
        int bl = len[st][d];
        if (greater(add(entry, e), best)) {
          best = add(entry, e);
          // The whole stay is added now. A predecessor path of 5 frames entering with d = 3 gets
          // length 8, though two of those frames are still to come.
          bl = entry_len + d;
        }
        // States without the filler flag get a penalty of 2^30, which puts the filler candidate at
        // the level of a dead slot, where it cannot beat a path with real scores.
        const T bias = r.min_dur < 0 ? static_cast<T>(0) : static_cast<T>(-(1 << 30));
        // A new path starts from the filler sum up to the previous frame, not from zero. That puts
        // paths begun at different times on one scale; `results` takes the starting sum off again.
        // On the first frame the ring entry is still its initial zero.
        const T via = add(add(ring[keyword_of[st]][prevpos], e), bias);
        if (greater(via, best)) {
          best = via;
          bl = d;
        }
        slot[st][d - 1] = add(best, ac);
        len[st][d - 1] = bl;
      }
    }
    // Results are read before the counters move and before a rebase, so `fc` is still the
    // zero-based number of this frame and `pos` its ring entry.
    results();
    ++fc;
    if (rc < g.max_smm) {
      ++rc;
    } else {
      rebase();
      rc = 0;
    }
    pos = (pos + 1) % lmax;
  }

  void results() {
    out.assign(g.K, Out{is_float ? -1.0 : -32768.0, 0, 0, 0.0, false});
    // A path of dmin frames can be complete at frame dmin - 1 at the earliest. With a shortest
    // minimum of 6, frames 0 to 4 report nothing and frame 5 is the first that may.
    if (fc < dmin - 1) return;
    int e = 0;
    for (int k = 0; k < g.K; ++k) {
      for (int j = 0; j < g.n_end[k]; ++j, ++e) {
        const int st = g.ends[e];
        if (!live[st]) continue;
        const int n = len[st][0];
        const T score = slot[st][0];
        // The ring reaches back at most lmax - 1 frames from the current one, so the look-back is
        // limited to that. The full length `n` still goes into the confidence.
        const int c = std::min(n, lmax - 1);
        // The filler sum just before the path began. With fc = 5 and n = 5 it is the entry of
        // frame 0; with n = 6 the path covers everything since the start and no such entry exists.
        // The origin is then 0, or minus the accumulated rebase in floating point, where the
        // rebases have moved it.
        const T start = fc < n ? (is_float ? static_cast<T>(-offset) : static_cast<T>(0)) : ring[k][(pos - c + lmax) % lmax];
        const T filler = is_float ? static_cast<T>(static_cast<float>(ring[k][pos]) - static_cast<float>(start))
                                  : ring[k][pos] - start;
        const double conf = confidence_of(score, start, filler, n);
        const bool better = is_float ? tolerant_greater(static_cast<float>(conf), static_cast<float>(out[k].score))
                                     : conf > out[k].score;
        // Of several end states the best confidence wins, and the first on a tie. A length of 0
        // means that no path has arrived, so such an end is passed over.
        if (n > 0 && better) out[k] = Out{conf, n, c, static_cast<double>(filler), false};
      }
    }
    for (int k = 0; k < g.K; ++k) {
      // Thresholds are stored with 15 fractional bits, so the floating-point form divides by
      // 32768.
      const double thr = g.thresholds[k * g.L + target[k]] / (is_float ? 32768.0 : 1.0);
      const bool above = is_float ? tolerant_greater(static_cast<float>(out[k].score), static_cast<float>(thr))
                                  : out[k].score > thr;
      // The score must be strictly above the threshold, while a length equal to the minimum is
      // enough. A keyword without a live end keeps length 0 and cannot be detected, as minimum
      // lengths start at 1.
      out[k].detected = above && out[k].length >= g.min_len[k];
    }
  }

  // Takes score, starting filler sum, filler score and length. The tests set it to the engine's
  // own confidence function, so a mismatch with the reference points to the search; the
  // fixed-point formula has a test of its own.
  std::function<double(T, T, T, int)> confidence_of;

  void rebase() {
    if (is_float) {
      // The floating-point form subtracts one maximum from all keywords, and it is never below
      // -2048. With only dead slots the shift is therefore -2048, not -2^26.
      float m = -2048.0f;
      for (size_t st = 0; st < slot.size(); ++st) {
        if (!live[st]) continue;
        // The dead top slot is left out here and in the subtraction, so it keeps its exact value
        // through any number of rebases.
        for (int d = 0; d < g.states[st].max_dur; ++d) {
          if (tolerant_greater(static_cast<float>(slot[st][d]), m)) m = static_cast<float>(slot[st][d]);
        }
      }
      for (size_t st = 0; st < slot.size(); ++st) {
        if (!live[st]) continue;
        for (int d = 0; d < g.states[st].max_dur; ++d) slot[st][d] = static_cast<T>(static_cast<float>(slot[st][d]) - m);
      }
      for (auto& r : ring) {
        // Filler sums move by the same amount as the path scores. Their difference enters the
        // confidence, so shifting only one of them would change the results.
        for (auto& v : r) v = static_cast<T>(static_cast<float>(v) - m);
      }
      // Remembers where the original zero now lies, which is at minus this sum; `results` needs it
      // for paths that reach back to the first frame.
      offset = static_cast<T>(static_cast<float>(offset) + m);
      return;
    }
    for (int k = 0; k < g.K; ++k) {
      // The fixed-point form rebases each keyword by its own maximum. The flag lets the first slot
      // set that maximum even if it is far below 0.
      bool found = false;
      T m = 0;
      for (size_t st = 0; st < slot.size(); ++st) {
        if (!live[st] || keyword_of[st] != k) continue;
        for (int d = 0; d < g.states[st].max_dur; ++d) {
          if (!found || slot[st][d] > m) m = slot[st][d];
          found = true;
        }
      }
      // A keyword without live states has no maximum to subtract, so its filler sums stay as they
      // are.
      if (!found) continue;
      for (size_t st = 0; st < slot.size(); ++st) {
        if (!live[st] || keyword_of[st] != k) continue;
        for (int d = 0; d < g.states[st].max_dur; ++d) slot[st][d] -= m;
      }
      for (auto& v : ring[k]) v -= m;
    }
  }
};

std::vector<int> targets_of(const Graph& g, std::vector<uint8_t>& pct) {
  std::vector<int> t;
  // The percentage is first limited to L - 1 and then scaled by L / 100 in integers. With L = 100,
  // 150 becomes 99 and gives level 99.
  for (int k = 0; k < g.K; ++k) t.push_back(std::min<int>(pct[k], g.L - 1) * g.L / 100);
  return t;
}

// ---------------------------------------------------------------------------
// Fixed point.

struct FixedRun {
  // Own copy of the graph, so a test may change its graph afterwards without touching a run that
  // already exists.
  Graph g;
  ArenaModel model;
  std::vector<uint8_t> active, pct;
  uint32_t size = 0;
  // Owned by the run and null until sizing has succeeded. The search state in `m` works inside it,
  // so both must live equally long.
  Buffer* buffer = nullptr;
  _MultipleKeywordDetectionType m{};
  FixedRun(const Graph& graph, std::vector<uint8_t> act, std::vector<uint8_t> percent)
      : g(graph), model(graph), active(std::move(act)), pct(std::move(percent)) {}
  ~FixedRun() { delete buffer; }
  int32_t init() {
    // Sizing comes first, as the caller supplies the memory. On a refusal the code is returned at
    // once and no buffer is made. Set-up also writes the limited percentage back into `pct`.
    const int32_t r = MultipleKeywordDetection_get_size(&model.cfg, &model.km, &model.kps, active.data(), &size);
    if (r != 0) return r;
    buffer = new Buffer(size);
    return MultipleKeywordDetection_init(&m, &model.cfg, &model.km, &model.kps, active.data(), pct.data(),
                                         buffer->data());
  }
  // One frame with the given physical-state scores injected into the cache.
  int32_t frame(const std::vector<int16_t>& scores) {
    // The cache must be filled again before every frame. A value of 32767 does not count as a
    // score there and makes the scorer compute the state itself.
    for (size_t n = 0; n < scores.size(); ++n) m.scorer.cache[n] = scores[n];
    int16_t feature[39] = {};
    // With 1 as the last argument the injected scores are used; the test that wants real scoring
    // passes 0. The zero feature matters only if a state has to be computed after all.
    return MultipleKeywordDetection_process(&m, feature, 1);
  }
};

// Compares one frame's entries with the reference's; counts detections and
// compared entries. Entries before the shortest minimum decision length
// must read "none".
template <typename Summary, typename Ref>
void expect_same_entries(const Summary& res, const Ref& ref, int K, int frame, double none, int* detections,
                         int* compared) {
  bool any = false;
  for (int k = 0; k < K; ++k) {
    const auto& e = res.entries[k];
    const auto& r = ref.out[k];
    using Score = decltype(e.score);
    // The reference keeps its values as doubles. An int16 or a float goes into a double and back
    // without loss, so exact equality is a fair demand in both forms.
    EXPECT_EQ(e.score, static_cast<Score>(r.score)) << "frame " << frame << " keyword " << k;
    EXPECT_EQ(e.length, r.length);
    EXPECT_EQ(e.clamped_length, r.clamped);
    EXPECT_EQ(e.filler_score, static_cast<decltype(e.filler_score)>(r.filler));
    EXPECT_EQ(e.detected, r.detected ? 1 : 0);
    // Checked on its own as well, so the rule of reporting nothing before the shortest minimum
    // length does not rest on the reference alone.
    if (frame < ref.dmin - 1) {
      EXPECT_EQ(e.score, static_cast<Score>(none));
      EXPECT_EQ(e.detected, 0);
    }
    any = any || r.detected;
    *detections += r.detected;
    ++*compared;
  }
  EXPECT_EQ(res.anyDetected, any ? 1 : 0);
}

// Runs a form's two live-state walks, walk(S, stack, marks) and
// walk_no_stack(S), and checks the marks, the live-state count and the slot
// count against the reference's live states; returns the slot count.
template <typename Walk, typename WalkNoStack>
int32_t expect_walks_match_reference(const Graph& g, const std::vector<uint8_t>& active, Walk walk,
                                     WalkNoStack walk_no_stack) {
  const int16_t S = static_cast<int16_t>(g.states.size());
  std::vector<uint32_t> stack(S);
  // Starts at 9, a value neither walk result may have, so a mark that is never written fails the
  // check for states that are not live too.
  std::vector<uint8_t> marks(S, 9);
  const int32_t live = walk(S, stack.data(), marks.data());
  const int32_t slots = walk_no_stack(S);
  // Live states depend only on the graph and the active keywords, so the integer reference also
  // serves for the floating-point walks. The targets are not used here.
  Reference<int64_t> ref(g, active, std::vector<int>(g.K, 0), false);
  int32_t ref_live = 0, ref_slots = 0;
  for (int s = 0; s < S; ++s) {
    EXPECT_EQ(marks[s], ref.live[s] ? 1 : 0) << "state " << s;
    ref_live += ref.live[s];
    // Every live state needs max_dur + 1 slots, the extra one being the dead slot at the top.
    if (ref.live[s]) ref_slots += g.states[s].max_dur + 1;
  }
  EXPECT_EQ(live, ref_live);
  EXPECT_EQ(slots, ref_slots);
  return ref_slots;
}

// Both searches see the same random scores for 150 frames per graph and every entry is compared
// after every frame, so rebases and the ring's wrap-around are crossed many times.
TEST(MultipleKeywordDetection, MatchesReferenceOnRandomGraphs) {
  std::mt19937 rng(2024);
  int detections = 0, compared = 0;
  for (int trial = 0; trial < 60; ++trial) {
    Graph g = random_graph(rng);
    std::vector<uint8_t> active(g.K, 1), pct(g.K);
    for (auto& v : pct) v = static_cast<uint8_t>(rng() % 100);
    // Every third trial with more than one keyword switches one off, which leaves states that are
    // not live and tests that the joined lists stay aligned.
    if (g.K > 1 && trial % 3 == 0) active[rng() % g.K] = 0;
    if (std::none_of(active.begin(), active.end(), [](uint8_t a) { return a != 0; })) active[0] = 1;
    FixedRun run(g, active, pct);
    ASSERT_EQ(run.init(), 0) << "trial " << trial;
    Reference<int64_t> ref(g, active, targets_of(g, pct), false);
    ref.confidence_of = [&run](int64_t score, int64_t start, int64_t filler, int n) -> double {
      int16_t c = 0;
      MultipleKeywordDetection_compute_confidence(&run.m, static_cast<int32_t>(score - start),
                                                  static_cast<int32_t>(filler), n, &c);
      return c;
    };
    // Mostly negative scores of moderate size keep the sums well inside 32 bits. The reference
    // does not saturate, so larger ones could make the two differ for that reason alone.
    std::uniform_int_distribution<int> sd(-900, 300);
    for (int f = 0; f < 150; ++f) {
      std::vector<int16_t> sc(g.N);
      for (auto& v : sc) v = static_cast<int16_t>(sd(rng));
      std::vector<int64_t> sc64(sc.begin(), sc.end());
      ASSERT_EQ(run.frame(sc), 0);
      ref.frame(sc64);
      _MultipleKeywordDetectionResultType res;
      MultipleKeywordDetection_get_result(&run.m, &res);
      expect_same_entries(res, ref, g.K, f, -32768.0, &detections, &compared);
      // Ends the test at the first frame that differs, since later frames build on its state and
      // would only repeat the failure.
      ASSERT_FALSE(HasFailure()) << "trial " << trial << " frame " << f;
    }
  }
  EXPECT_GT(detections, 20);  // the comparison covers detections too
  EXPECT_GT(compared, 5000);
}

// A chain of three states per keyword: an entry state reachable from the
// filler, then two states with single predecessors; the last is the end.
Graph chain_graph(int keywords) {
  Graph g;
  g.K = static_cast<uint16_t>(keywords);
  g.N = 3;
  g.max_smm = 5;
  g.prev.push_back(0);
  for (int k = 0; k < keywords; ++k) {
    const int first = 3 * k;
    const int at = static_cast<int>(g.prev.size());
    g.prev.push_back(0);  // empty predecessor list
    // The stays are 1 to 3, 1 to 3 and 2 to 4 frames, so a complete path takes at least 1 + 1 + 2
    // = 4 frames and at most 3 + 3 + 4 = 10. The zero offsets are placeholders that the loop below
    // replaces.
    const GState st[3] = {{static_cast<int16_t>(-at), -1, 3, 0, 1},
                          {static_cast<int16_t>(first), 1, 3, 0, 1},
                          {static_cast<int16_t>(first + 1), 2, 4, 0, 1}};
    for (int j = 0; j < 3; ++j) {
      GState s = st[j];
      s.offset = static_cast<uint16_t>(g.dur.size());
      // Three scores for each state, hence the nine per keyword counted in `n_dur`.
      for (int d = std::abs(s.min_dur); d <= s.max_dur; ++d) g.dur.push_back(-4);
      g.states.push_back(s);
    }
    g.ends.push_back(static_cast<uint16_t>(first + 2));
    g.n_states.push_back(3);
    // One empty list per keyword, plus the placeholder at index 0, which is counted with the
    // first.
    g.n_prev.push_back(static_cast<uint16_t>(k == 0 ? 2 : 1));
    g.n_dur.push_back(static_cast<uint16_t>(3 + 3 + 3));
    g.n_end.push_back(1);
    g.min_len.push_back(4);
    g.max_len.push_back(12);
    g.n_filler.push_back(1);
    g.filler_phys.push_back(0);
    // Thresholds rise with the level: -32000 at level 0, -27000 at level 50 and -22100 at level
    // 99. A wrong level therefore shows up as a different threshold.
    for (int l = 0; l < g.L; ++l) g.thresholds.push_back(static_cast<int16_t>(-32000 + 100 * l));
    g.rej_conf.push_back(-32768);
    g.rej_filler.push_back(0);
    g.window.push_back(20);
  }
  return g;
}

// Keyword state 1 scores well, the filler state 0 poorly: keywords show up.
std::vector<int16_t> keyword_frame() { return {-100, -90, -300}; }

// First finds the confidence at frame 6 with a probe run, then repeats the run with thresholds
// placed exactly on that value and just below it.
TEST(MultipleKeywordDetection, ThresholdEqualityAndMinimumLength) {
  Graph g = chain_graph(1);
  g.min_len[0] = 6;
  std::vector<uint8_t> pct = {150};
  FixedRun probe(g, {1}, pct);
  ASSERT_EQ(probe.init(), 0);
  EXPECT_EQ(probe.pct[0], 99);  // clamped and written back
  EXPECT_EQ(probe.m.target_levels[0], 99);
  int16_t threshold = 0;
  ASSERT_EQ(MultipleKeywordDetection_extract_target_threshold(&probe.m, 0, &threshold), 0);
  EXPECT_EQ(threshold, -32000 + 9900);
  // Paths reach the end state from the fourth frame on, but nothing is
  // reported before the shortest minimum decision length (6 frames).
  std::vector<int16_t> scores;
  int frame_of_first = -1;
  for (int f = 0; f < 10; ++f) {
    ASSERT_EQ(probe.frame(keyword_frame()), 0);
    const auto& e = probe.m.result.entries[0];
    if (f < 5) {
      EXPECT_EQ(e.score, -32768) << f;
      EXPECT_EQ(e.detected, 0);
      EXPECT_EQ(probe.m.result.anyDetected, 0);
    }
    if (e.score != -32768 && frame_of_first < 0) frame_of_first = f;
    scores.push_back(e.score);
  }
  EXPECT_EQ(frame_of_first, 5);
  EXPECT_EQ(probe.m.result.entries[0].detected, 1);
  const int16_t at_frame6 = scores[6];
  ASSERT_GT(at_frame6, -32768);
  // A threshold equal to the confidence does not detect; one below does.
  for (int delta : {0, -1}) {
    // All levels get the same threshold, so the chosen percentage has no part in the outcome.
    Graph g2 = g;
    for (int l = 0; l < g2.L; ++l) g2.thresholds[l] = static_cast<int16_t>(at_frame6 + delta);
    FixedRun run(g2, {1}, {50});
    ASSERT_EQ(run.init(), 0);
    for (int f = 0; f <= 6; ++f) ASSERT_EQ(run.frame(keyword_frame()), 0);
    EXPECT_EQ(run.m.result.entries[0].score, at_frame6);
    EXPECT_EQ(run.m.result.entries[0].detected, delta == 0 ? 0 : 1) << delta;
    EXPECT_EQ(run.m.result.anyDetected, delta == 0 ? 0 : 1);
  }
  // The same with a minimum decision length above the path length.
  Graph g3 = g;
  for (int l = 0; l < g3.L; ++l) g3.thresholds[l] = -32767;
  // A path has at most 10 frames, so 11 is out of reach. As this is the only keyword, it is also
  // the shortest minimum, and nothing is reported before frame 10 although the threshold is as
  // good as open.
  g3.min_len[0] = 11;
  FixedRun longer(g3, {1}, {50});
  ASSERT_EQ(longer.init(), 0);
  for (int f = 0; f <= 6; ++f) ASSERT_EQ(longer.frame(keyword_frame()), 0);
  EXPECT_LT(longer.m.result.entries[0].length, 11);
  EXPECT_EQ(longer.m.result.entries[0].detected, 0);
}

TEST(MultipleKeywordDetection, EnsembleNeedsEveryKeyword) {
  Graph g = chain_graph(2);
  g.ensemble = 1;
  for (int l = 0; l < g.L; ++l) {
    g.thresholds[l] = -32767;  // keyword 0 passes
    // Detection needs a score strictly above the threshold, and no 16-bit score is above 32767.
    g.thresholds[g.L + l] = 32767;  // keyword 1 never does
  }
  FixedRun run(g, {1, 1}, {10, 10});
  ASSERT_EQ(run.init(), 0);
  for (int f = 0; f < 8; ++f) ASSERT_EQ(run.frame(keyword_frame()), 0);
  // Shows that keyword 0 did pass its own threshold, so its missing detection below comes from the
  // ensemble rule and not from a low score.
  EXPECT_GT(run.m.result.entries[0].score, -32767);
  EXPECT_EQ(run.m.result.entries[0].detected, 0);
  EXPECT_EQ(run.m.result.entries[1].detected, 0);
  EXPECT_EQ(run.m.result.anyDetected, 0);
  // Without the ensemble flag keyword 0 is found on its own.
  g.ensemble = 0;
  FixedRun plain(g, {1, 1}, {10, 10});
  ASSERT_EQ(plain.init(), 0);
  for (int f = 0; f < 8; ++f) ASSERT_EQ(plain.frame(keyword_frame()), 0);
  EXPECT_EQ(plain.m.result.entries[0].detected, 1);
  EXPECT_EQ(plain.m.result.anyDetected, 1);
}

TEST(MultipleKeywordDetection, RejectionHoldAndSwitch) {
  // Keyword 0: rejection on with a high confidence threshold and a low filler
  // threshold, so once the frame counter passes Lmax the hold is set.
  // Keyword 1: rejection switched off by -32768.
  Graph g = chain_graph(2);
  g.rej_conf = {32767, -32768};
  g.rej_filler = {-32768, -32768};
  g.window = {7, 7};
  FixedRun run(g, {1, 1}, {50, 50});
  ASSERT_EQ(run.init(), 0);
  int32_t flag = -1;
  for (int f = 0; f < 40; ++f) {
    ASSERT_EQ(run.frame(keyword_frame()), 0);
    EXPECT_EQ(run.m.hold_counters[1], 0);
    if (f <= 12) {
      EXPECT_EQ(run.m.hold_counters[0], 0) << f;  // frame counter not above Lmax yet
    }
    ASSERT_EQ(MultipleKeywordDetection_check_rejection(&run.m, &flag), 0);
    EXPECT_EQ(flag, 0);  // keyword 1 is never held
  }
  // Still the full window after the last frame: the hold is set anew for as long as the condition
  // lasts, and does not run out after seven frames.
  EXPECT_EQ(run.m.hold_counters[0], 7);
  // With keyword 1 inactive every active keyword is held.
  FixedRun held(g, {1, 0}, {50, 50});
  ASSERT_EQ(held.init(), 0);
  for (int f = 0; f < 20; ++f) ASSERT_EQ(held.frame(keyword_frame()), 0);
  ASSERT_EQ(MultipleKeywordDetection_check_rejection(&held.m, &flag), 0);
  EXPECT_EQ(flag, 1);
  // Switched off (-32768), a hold only counts down.
  EXPECT_EQ(held.m.hold_counters[0], 7);
  const int16_t off = -32768;
  // Changes the threshold in the model itself while the search is running. The search reads it
  // there on each frame, so the hold stops being renewed and counts 6, 5, 4 down to 0, where it
  // stays.
  std::memcpy(held.model.km.rejection_confidence_thresholds, &off, 2);
  for (int f = 1; f <= 9; ++f) {
    ASSERT_EQ(held.frame(keyword_frame()), 0);
    EXPECT_EQ(held.m.hold_counters[0], std::max(7 - f, 0));
  }
  ASSERT_EQ(MultipleKeywordDetection_check_rejection(&held.m, &flag), 0);
  EXPECT_EQ(flag, 0);
}

TEST(MultipleKeywordDetection, SaturatedScoreFailsFrameAfterFillers) {
  Graph g = chain_graph(1);
  FixedRun run(g, {1}, {50});
  ASSERT_EQ(run.init(), 0);
  ASSERT_EQ(run.frame(keyword_frame()), 0);
  const int32_t frames = run.m.frame_counter;
  const uint16_t count = run.m.long_term_counts[0];
  // Physical state 1 belongs to the keyword and state 0 to the filler. Only the keyword's score is
  // unusable here, which separates the filler update from the search that follows it.
  EXPECT_EQ(run.frame({-400, -32768, -300}), 1);
  EXPECT_EQ(run.m.frame_counter, frames);             // search and results not run
  EXPECT_EQ(run.m.long_term_counts[0], count + 1);    // the filler was updated
  // A score of 32767 reads as "not scored" and is recomputed from the
  // (all-zero) parameters: 0, so the frame goes through.
  EXPECT_EQ(run.frame({-400, 32767, -300}), 0);
  EXPECT_EQ(run.m.scorer.cache[1], 0);
}

TEST(MultipleKeywordDetection, ConfidenceAgainstDouble) {
  Graph g = chain_graph(1);
  FixedRun run(g, {1}, {50});
  ASSERT_EQ(run.init(), 0);
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> dd(-200000, 200000), nd(1, 300);
  for (int i = 0; i < 500; ++i) {
    // The filler score is passed as 0, so the expected value needs only the scale. With scale 0.5,
    // a difference of 100 over 10 frames gives 50 / 10 = 5, and 5 * 2048 = 10240.
    const int32_t delta = dd(rng);
    const int32_t n = nd(rng);
    int16_t c = 0;
    ASSERT_EQ(MultipleKeywordDetection_compute_confidence(&run.m, delta, 0, n, &c), 0);
    const double expect = std::floor(g.gmap_scale * static_cast<double>(delta) / 2147483648.0) / n * 2048.0;
    const double clipped = std::max(-32768.0, std::min(32767.0, expect));
    // Two units of slack cover rounding in fixed point and the relative part covers a limited
    // precision of the division; for 10240 that allows about 3.
    EXPECT_NEAR(c, clipped, 2.0 + std::fabs(clipped) * 1e-4) << delta << " " << n;
  }
  // Preset to a value that is not the answer, so the check below proves that the function writes
  // its output even when it returns an error.
  int16_t c = 5;
  EXPECT_EQ(MultipleKeywordDetection_compute_confidence(&run.m, 1000, -1000, 0, &c), 1);
  EXPECT_EQ(c, -32768);  // no frames, no confidence
}

TEST(MultipleKeywordDetection, BufferCanaryAndModelUntouchedOverThousandsOfFrames) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 6; ++trial) {
    Graph g = random_graph(rng);
    FixedRun run(g, std::vector<uint8_t>(g.K, 1), std::vector<uint8_t>(g.K, 30));
    // Taken before set-up, so a change made by set-up is noticed as well as one made by a frame.
    const std::vector<uint8_t> before = run.model.arena;
    ASSERT_EQ(run.init(), 0);
    EXPECT_EQ(run.model.arena, before);
    // A wider range than in the comparison with the reference, which is possible because only
    // memory is checked here and not the values.
    std::uniform_int_distribution<int> sd(-3000, 1500);
    for (int f = 0; f < 3000; ++f) {
      std::vector<int16_t> sc(g.N);
      for (auto& v : sc) v = static_cast<int16_t>(sd(rng));
      if (f % 97 == 0) {
        int16_t feature[39] = {};
        ASSERT_EQ(MultipleKeywordDetection_process(&run.m, feature, 0), 0);  // real scoring
      } else {
        ASSERT_EQ(run.frame(sc), 0);
      }
      // Restarting halfway through shows that the same buffer can be used again without a new
      // set-up.
      if (f == 1500) MultipleKeywordDetection_reinit(&run.m);
    }
    EXPECT_TRUE(run.buffer->canary_intact()) << trial;
    EXPECT_EQ(run.model.arena, before) << trial;
  }
}

TEST(MultipleKeywordDetection, SetUpRefusesUnsafeModels) {
  // Six states, 18 duration scores and three entries in `prev`. Each case breaks one rule of this
  // graph, often by a single step: state 6 is the first beyond the end, list -3 starts just behind
  // the entries, and offset 16 with three scores would need entry 18.
  Graph good = chain_graph(2);
  struct Case {
    const char* what;
    std::function<void(Graph&)> spoil;
  } cases[] = {
      {"minimum duration 0", [](Graph& g) { g.states[1].min_dur = 0; }},
      {"minimum above maximum + 1", [](Graph& g) { g.states[1].min_dur = 5; }},
      {"predecessor beyond S", [](Graph& g) { g.states[2].prev = 6; }},
      {"list beyond field 613", [](Graph& g) { g.states[0].prev = -3; }},
      {"list count past the end", [](Graph& g) { g.prev[1] = 5; }},
      {"list entry beyond S", [](Graph& g) { g.prev[1] = 1; g.prev[2] = 40; }},
      {"duration scores beyond 614", [](Graph& g) { g.states[5].offset = 16; }},
      {"physical state beyond N", [](Graph& g) { g.states[4].phys = 3; }},
      {"end state beyond S", [](Graph& g) { g.ends[1] = 6; }},
      {"filler physical state beyond N", [](Graph& g) { g.filler_phys[1] = 3; }},
      {"two fillers", [](Graph& g) { g.n_filler[0] = 2; }},
      {"decision lengths 0", [](Graph& g) { g.max_len = {0, 0}; g.min_len = {0, 0}; }},
      {"history beyond 16 bits", [](Graph& g) { g.max_len[1] = 40000; }},
  };
  for (const Case& c : cases) {
    Graph g = good;
    c.spoil(g);
    FixedRun run(g, {1, 1}, {50, 50});
    // Not zero to begin with, so the check for 0 shows that a refusal clears the size.
    uint32_t size = 123;
    EXPECT_EQ(MultipleKeywordDetection_get_size(&run.model.cfg, &run.model.km, &run.model.kps, run.active.data(),
                                                &size), 1)
        << c.what;
    EXPECT_EQ(size, 0u);
    // Large enough in any case, so set-up is tested as refusing by its own checks even when the
    // caller ignores the answer from sizing.
    std::vector<uint64_t> buf(4096);
    EXPECT_EQ(MultipleKeywordDetection_init(&run.m, &run.model.cfg, &run.model.km, &run.model.kps,
                                            run.active.data(), run.pct.data(), buf.data()), 1)
        << c.what;
  }
  FixedRun run(good, {1, 1}, {50, 50});
  uint32_t size = 0;
  // A missing model part gives 4, apart from the 1 for a model with bad contents.
  EXPECT_EQ(MultipleKeywordDetection_get_size(nullptr, &run.model.km, &run.model.kps, run.active.data(), &size), 4);
  EXPECT_EQ(MultipleKeywordDetection_get_size(&run.model.cfg, nullptr, &run.model.kps, run.active.data(), &size), 4);
  // The graph without any change does set up, so the refusals above come from the one thing each
  // case spoils.
  ASSERT_EQ(run.init(), 0);
}

TEST(MultipleKeywordDetection, LiveStateWalksAgreeAndSizeFollowsLayout) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 40; ++trial) {
    Graph g = random_graph(rng);
    std::vector<uint8_t> active(g.K);
    // All keywords may be off here. There are then no live states and no slots, and walks and
    // sizing must still succeed.
    for (auto& a : active) a = static_cast<uint8_t>(rng() % 2);
    ArenaModel model(g);
    const std::vector<uint8_t> before = model.arena;
    const int16_t S = static_cast<int16_t>(g.states.size());
    const int32_t ref_slots = expect_walks_match_reference(
        g, active,
        [&](int16_t n, uint32_t* stack, uint8_t* marks) {
          return MultipleKeywordDetection_travel_nodes(n, &model.cfg, &model.km, active.data(), stack, marks);
        },
        [&](int16_t n) { return MultipleKeywordDetection_travel_nodes_no_stack(n, &model.cfg, &model.km, active.data()); });
    EXPECT_EQ(MultipleKeywordDetection_travel_model_rollback(S, &model.km), 0);
    EXPECT_EQ(model.arena, before);  // the walks mark scratch memory, never the model
    // The size is the sum of the layout's terms.
    uint32_t size = 0;
    ASSERT_EQ(MultipleKeywordDetection_get_size(&model.cfg, &model.km, &model.kps, active.data(), &size), 0);
    // Rounds up to a multiple of 8, as each block starts on an 8-byte boundary: 5 becomes 8 and 8
    // stays 8.
    auto r8 = [](uint64_t x) { return (x + 7) & ~7ull; };
    // Of these numbers only the slot count Z depends on which keywords are active. The other terms
    // cover all keywords and states, so switching a keyword off saves slots and nothing else.
    const uint64_t K = g.K, E = g.ends.size(), N = g.N, Z = static_cast<uint64_t>(ref_slots);
    const uint64_t lmax = *std::max_element(g.max_len.begin(), g.max_len.end());
    const uint64_t expect = r8(K) + r8(2 * K) + 16 * K + r8(2 * E) + 2 * r8(S) + r8(4 * N) + r8(2 * N) +
                            r8(2 * S) + r8(4 * Z) + 8 * K + r8(4 * K * lmax) + r8(2 * Z) + r8(2 * K) +
                            2 * r8(4 * K) + r8(2 * K);
    EXPECT_EQ(size, expect);
  }
}

// ---------------------------------------------------------------------------
// Floating point: the converted model's values (thresholds / 2^15, duration
// scores / 2^3, scale / 2^31) in views over vectors of the test.

struct FloatModel {
  Graph g;
  std::vector<float> thresholds, rej_conf, rej_filler, dur, params;
  std::vector<uint32_t> counts;
  std::vector<uint8_t> recs;
  KeywordDetectionConfiguration_f cfg{};
  KeywordDetectionModel_f km{};
  KeywordPhysicalStateSection_f kps{};
  // Keeps its own copy of the graph, and the views point into that copy and the converted vectors.
  // Values changed in those vectors later are seen through the views, which the threshold test
  // uses.
  explicit FloatModel(const Graph& graph, float ratio = 1.0f) : g(graph) {
    for (auto v : g.thresholds) thresholds.push_back(static_cast<float>(v / 32768.0));
    for (auto v : g.rej_conf) rej_conf.push_back(static_cast<float>(v / 32768.0));
    // Filler thresholds have 11 fractional bits, unlike the 15 of the other two kinds: 2048 stands
    // for 1.0 here and 32768 there.
    for (auto v : g.rej_filler) rej_filler.push_back(static_cast<float>(v / 2048.0));
    for (auto v : g.dur) dur.push_back(static_cast<float>(v / 8.0));
    counts.assign(g.N, 1);
    params.assign(static_cast<size_t>(g.N) * 80, 0.0f);
    // The state records are the same bytes as in the fixed-point model, so both forms read
    // durations and predecessors from one layout.
    recs.resize(g.states.size() * 8);
    for (size_t st = 0; st < g.states.size(); ++st) {
      std::memcpy(&recs[8 * st], &g.states[st].prev, 2);
      recs[8 * st + 2] = static_cast<uint8_t>(g.states[st].min_dur);
      recs[8 * st + 3] = g.states[st].max_dur;
      std::memcpy(&recs[8 * st + 4], &g.states[st].offset, 2);
      std::memcpy(&recs[8 * st + 6], &g.states[st].phys, 2);
    }
    cfg = {g.K, g.L, static_cast<float>(g.gmap_scale / 2147483648.0), ratio, g.max_smm};
    km.minimum_decision_lengths = g.min_len.data();
    km.maximum_decision_lengths = g.max_len.data();
    km.keyword_thresholds = thresholds.data();
    km.rejection_confidence_thresholds = rej_conf.data();
    km.number_states_per_keywords = g.n_states.data();
    km.number_prev_states_per_keywords = g.n_prev.data();
    km.number_duration_scores_per_keywords = g.n_dur.data();
    km.number_end_states_per_keywords = g.n_end.data();
    km.states_per_keywords = reinterpret_cast<const _OZM_KeywordStateTypeV5*>(recs.data());
    km.prev_states_per_keywords = g.prev.data();
    km.duration_scores = dur.data();
    km.end_states = g.ends.data();
    km.rejection_filler_thresholds = rej_filler.data();
    km.number_filler_state_per_keyword = g.n_filler.data();
    km.number_physical_states_index_for_filler = g.filler_phys.data();
    km.rejection_window_size = g.window.data();
    kps = {g.N, g.N, 79, counts.data(), params.data()};
  }
};

struct FloatRun {
  FloatModel model;
  std::vector<uint8_t> active, pct;
  uint32_t size = 0;
  Buffer* buffer = nullptr;
  _MultipleKeywordDetectionType_f m{};
  FloatRun(const Graph& g, std::vector<uint8_t> act, std::vector<uint8_t> percent, float ratio = 1.0f)
      : model(g, ratio), active(std::move(act)), pct(std::move(percent)) {}
  ~FloatRun() { delete buffer; }
  int32_t init() {
    // Same order as in the fixed-point run: size, buffer, set-up. After a refusal `buffer` stays
    // null, which the destructor accepts.
    const int32_t r = MultipleKeywordDetection_get_size_f(&model.cfg, &model.km, &model.kps, active.data(), &size);
    if (r != 0) return r;
    buffer = new Buffer(size);
    return MultipleKeywordDetection_init_f(&m, &model.cfg, &model.km, &model.kps, active.data(), pct.data(),
                                           buffer->data());
  }
  int32_t frame(const std::vector<float>& scores) {
    for (size_t n = 0; n < scores.size(); ++n) m.scorer.cache[n] = scores[n];
    float feature[39] = {};
    return MultipleKeywordDetection_process_f(&m, feature, 1);
  }
};

// The walks over the float views mark the same live states and count the
// same slots as the reference, and refuse what the fixed walks refuse.
TEST(MultipleKeywordDetectionFloat, LiveStateWalksOverViews) {
  std::mt19937 rng(57);
  for (int trial = 0; trial < 30; ++trial) {
    Graph g = random_graph(rng);
    std::vector<uint8_t> active(g.K);
    for (auto& a : active) a = static_cast<uint8_t>(rng() % 2);
    FloatModel model(g);
    const std::vector<uint8_t> recs = model.recs;
    const int16_t S = static_cast<int16_t>(g.states.size());
    expect_walks_match_reference(
        g, active,
        [&](int16_t n, uint32_t* stack, uint8_t* marks) {
          return MultipleKeywordDetection_travel_nodes_f(n, &model.cfg, &model.km, active.data(), stack, marks);
        },
        [&](int16_t n) {
          return MultipleKeywordDetection_travel_nodes_no_stack_f(n, &model.cfg, &model.km, active.data());
        });
    EXPECT_EQ(model.recs, recs);
    std::vector<uint32_t> stack(S);
    std::vector<uint8_t> marks(S);
    // A state count other than the model's, and a predecessor beyond S.
    EXPECT_EQ(MultipleKeywordDetection_travel_nodes_no_stack_f(static_cast<int16_t>(S + 1), &model.cfg, &model.km,
                                                               active.data()),
              -1);
    Graph bad = g;
    // One beyond the last state. State 0 is reached whenever keyword 0 is active, since each later
    // state has a predecessor before it, so both walks must meet the bad index.
    bad.states[0].prev = S;
    FloatModel bad_model(bad);
    // All keywords on, because a walk may never look at the states of an inactive keyword.
    std::vector<uint8_t> all(g.K, 1);
    EXPECT_EQ(MultipleKeywordDetection_travel_nodes_f(S, &bad_model.cfg, &bad_model.km, all.data(), stack.data(),
                                                      marks.data()),
              -1);
    EXPECT_EQ(MultipleKeywordDetection_travel_nodes_no_stack_f(S, &bad_model.cfg, &bad_model.km, all.data()), -1);
  }
}

TEST(MultipleKeywordDetectionFloat, MatchesReferenceOnRandomGraphs) {
  std::mt19937 rng(4048);
  int detections = 0, compared = 0;
  for (int trial = 0; trial < 60; ++trial) {
    Graph g = random_graph(rng);
    std::vector<uint8_t> active(g.K, 1), pct(g.K);
    for (auto& v : pct) v = static_cast<uint8_t>(rng() % 100);
    if (g.K > 1 && trial % 3 == 0) active[rng() % g.K] = 0;
    // Alternates the ratio so that the filler's share in the confidence is also tried at a value
    // other than 1.
    const float ratio = trial % 2 ? 1.0f : 0.75f;
    FloatRun run(g, active, pct, ratio);
    ASSERT_EQ(run.init(), 0) << "trial " << trial;
    EXPECT_EQ(run.size % 8, 0u);
    Reference<float> ref(g, active, targets_of(g, pct), true);
    ref.confidence_of = [&run](float score, float start, float filler, int n) -> double {
      float c = 0;
      MultipleKeywordDetection_compute_confidence_f(&run.m, n, &c, score - start, filler);
      return c;
    };
    // About the range of the fixed-point test divided by 16: -900 / 16 is -56.25 and 300 / 16 is
    // 18.75.
    std::uniform_real_distribution<float> sd(-56.0f, 19.0f);
    for (int f = 0; f < 150; ++f) {
      std::vector<float> sc(g.N);
      for (auto& v : sc) v = sd(rng);
      ASSERT_EQ(run.frame(sc), 0);
      ref.frame(sc);
      _MultipleKeywordDetectionResultType_f res;
      MultipleKeywordDetection_get_result_f(&run.m, &res);
      expect_same_entries(res, ref, g.K, f, -1.0, &detections, &compared);
      ASSERT_FALSE(HasFailure()) << "trial " << trial << " frame " << f;
    }
    EXPECT_TRUE(run.buffer->canary_intact());
  }
  EXPECT_GT(detections, 20);
  EXPECT_GT(compared, 5000);
}

TEST(MultipleKeywordDetectionFloat, ToleranceAtThresholdAndUnusableScores) {
  Graph g = chain_graph(1);
  // The fixed-point keyword frame in floating-point units, where 1.0 corresponds to 16.
  auto frame = [] { return std::vector<float>{-100.0f / 16, -90.0f / 16, -300.0f / 16}; };
  FloatRun probe(g, {1}, {150});
  ASSERT_EQ(probe.init(), 0);
  EXPECT_EQ(probe.pct[0], 99);
  for (int f = 0; f < 7; ++f) ASSERT_EQ(probe.frame(frame()), 0);
  const float conf = probe.m.result.entries[0].score;
  ASSERT_GT(conf, 0.0f);
  // Equal or within the tolerance: no detection; clearly below: detection.
  const float nudge = conf * 0.5f * FLT_EPSILON;
  for (float thr : {conf, conf - nudge, conf - 0.01f}) {
    FloatRun run(g, {1}, {50});
    // The view already points at this vector, so new values take effect as long as its size does
    // not change.
    for (auto& v : run.model.thresholds) v = thr;
    ASSERT_EQ(run.init(), 0);
    for (int f = 0; f < 7; ++f) ASSERT_EQ(run.frame(frame()), 0);
    EXPECT_EQ(run.m.result.entries[0].score, conf);
    EXPECT_EQ(run.m.result.entries[0].detected, thr == conf - 0.01f ? 1 : 0) << thr;
  }
  float threshold = 0;
  ASSERT_EQ(MultipleKeywordDetection_extract_target_threshold_f(&probe.m, 0, &threshold), 0);
  EXPECT_EQ(threshold, static_cast<float>((-32000 + 9900) / 32768.0));
  // -FLT_MAX (a state without Gaussians), FLT_MAX and NaN fail the frame
  // after the fillers were updated.
  for (float bad : {-FLT_MAX, FLT_MAX, std::nanf("")}) {
    const int32_t frames = probe.m.frame_counter;
    // Read again on every turn, because each failed frame still adds one to the filler count while
    // the frame counter stands still.
    const uint16_t count = probe.m.long_term_counts[0];
    EXPECT_EQ(probe.frame({-1.0f, bad, -2.0f}), 1);
    EXPECT_EQ(probe.m.frame_counter, frames);
    EXPECT_EQ(probe.m.long_term_counts[0], count + 1);
  }
  float c = 0;
  EXPECT_EQ(MultipleKeywordDetection_compute_confidence_f(&probe.m, 0, &c, 5.0f, 1.0f), 1);
  EXPECT_EQ(c, -1.0f);
}

TEST(MultipleKeywordDetectionFloat, RebaseKeepsConfidencesAndCanary) {
  // The same graph with rebasing every frame and (nearly) never gives the
  // same confidences up to float rounding.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 5; ++trial) {
    Graph g = random_graph(rng);
    Graph every = g, rarely = g;
    // Zero rebases after every frame, while 60000 is more than the 2000 frames run here, so the
    // second search never does.
    every.max_smm = 0;
    rarely.max_smm = 60000;
    FloatRun a(every, std::vector<uint8_t>(g.K, 1), std::vector<uint8_t>(g.K, 20));
    FloatRun b(rarely, std::vector<uint8_t>(g.K, 1), std::vector<uint8_t>(g.K, 20));
    ASSERT_EQ(a.init(), 0);
    ASSERT_EQ(b.init(), 0);
    std::uniform_real_distribution<float> sd(-30.0f, 5.0f);
    for (int f = 0; f < 2000; ++f) {
      std::vector<float> sc(g.N);
      for (auto& v : sc) v = sd(rng);
      ASSERT_EQ(a.frame(sc), 0);
      ASSERT_EQ(b.frame(sc), 0);
      for (int k = 0; k < g.K; ++k) {
        ASSERT_EQ(a.m.result.entries[k].length, b.m.result.entries[k].length) << f;
        // The two runs round at different magnitudes, so scores may differ slightly: 0.01 plus a
        // thousandth of the value. Lengths must agree exactly, which means both chose the same
        // path.
        ASSERT_NEAR(a.m.result.entries[k].score, b.m.result.entries[k].score,
                    1e-2 + 1e-3 * std::fabs(b.m.result.entries[k].score)) << f;
      }
    }
    // Proof that rebasing really took place, without which the comparison would say nothing.
    EXPECT_NE(a.m.rebase_offset, 0.0f);
    EXPECT_TRUE(a.buffer->canary_intact());
    EXPECT_TRUE(b.buffer->canary_intact());
  }
}

// Sizing refuses what init would refuse in the physical-state section, so a
// size that was reported always sets up.
TEST(MultipleKeywordDetection, SizingChecksThePhysicalStates) {
  Graph g = chain_graph(1);
  FixedRun fixed(g, {1}, {50});
  uint32_t size = 0;
  fixed.model.kps.num_keyword_physical_states_dimension = 81;  // r4 = 84 > 80
  EXPECT_EQ(MultipleKeywordDetection_get_size(&fixed.model.cfg, &fixed.model.km, &fixed.model.kps,
                                              fixed.active.data(), &size), 1);
  // The largest dimension the rows of 80 values allow: 80 is already a multiple of four, whereas
  // 81 would be rounded up to 84.
  fixed.model.kps.num_keyword_physical_states_dimension = 80;
  EXPECT_EQ(MultipleKeywordDetection_get_size(&fixed.model.cfg, &fixed.model.km, &fixed.model.kps,
                                              fixed.active.data(), &size), 0);
  fixed.model.kps.num_keyword_physical_states_total_gaussian = 4;  // counts sum to 3
  EXPECT_EQ(MultipleKeywordDetection_get_size(&fixed.model.cfg, &fixed.model.km, &fixed.model.kps,
                                              fixed.active.data(), &size), 1);
  FloatRun flt(g, {1}, {50});
  flt.model.kps.num_keyword_physical_states_dimension = 80;  // the float vector holds 79
  EXPECT_EQ(MultipleKeywordDetection_get_size_f(&flt.model.cfg, &flt.model.km, &flt.model.kps, flt.active.data(),
                                                &size), 1);
  flt.model.kps.num_keyword_physical_states_dimension = 0;
  flt.model.kps.inner_product_params = nullptr;  // G rows but no parameters
  EXPECT_EQ(MultipleKeywordDetection_get_size_f(&flt.model.cfg, &flt.model.km, &flt.model.kps, flt.active.data(),
                                                &size), 1);
}

// A wide graph in any order: the walk without a stack overflows its small
// stack and finds the rest by sweeps; both walks agree with the reference.
TEST(MultipleKeywordDetection, LiveStateWalkOfWideUnorderedGraph) {
  std::mt19937 rng(17);
  Graph g;
  const int S = 6000;
  g.prev.push_back(0);
  g.prev.push_back(0);  // entry 1: the empty list
  for (int s = 0; s < S; ++s) {
    GState st{};
    st.min_dur = 1;
    // Between 1 and 4, so the slot total depends on which states are live and not merely on how
    // many.
    st.max_dur = static_cast<uint8_t>(1 + s % 4);
    if (s == S - 1) {
      // The end state gets a list of 3000 predecessors, all of which a walk finds at once when it
      // opens this state. That breadth is what the walk without a stack has to cope with.
      st.prev = static_cast<int16_t>(-static_cast<int>(g.prev.size()));
      g.prev.push_back(3000);
      for (int j = 0; j < 3000; ++j) g.prev.push_back(static_cast<int16_t>(rng() % (S - 1)));
    } else if (s % 7 == 0) {
      st.prev = -1;
    } else {
      // May lie ahead, behind or on the state itself, so there are cycles and a walk ends only if
      // it remembers what it has visited.
      st.prev = static_cast<int16_t>(rng() % S);  // before or after: any order
    }
    g.states.push_back(st);
  }
  g.ends = {static_cast<uint16_t>(S - 1)};
  g.n_states = {static_cast<uint16_t>(S)};
  g.n_prev = {static_cast<uint16_t>(g.prev.size())};
  g.n_end = {1};
  // No duration scores at all. That is enough for the walks, which look only at links and stays;
  // this graph is never sized or run.
  g.n_dur = {0};
  g.min_len = {1};
  g.max_len = {10};
  g.n_filler = {1};
  g.filler_phys = {0};
  g.thresholds.assign(100, 0);
  g.rej_conf = {0};
  g.rej_filler = {0};
  g.window = {1};
  ArenaModel model(g);
  std::vector<uint8_t> active = {1};
  std::vector<uint32_t> stack(S);
  std::vector<uint8_t> marks(S);
  const int32_t live = MultipleKeywordDetection_travel_nodes(S, &model.cfg, &model.km, active.data(), stack.data(),
                                                             marks.data());
  const int32_t slots = MultipleKeywordDetection_travel_nodes_no_stack(S, &model.cfg, &model.km, active.data());
  Reference<int64_t> ref(g, active, {0}, false);
  int32_t ref_live = 0, ref_slots = 0;
  for (int s = 0; s < S; ++s) {
    ref_live += ref.live[s];
    if (ref.live[s]) ref_slots += g.states[s].max_dur + 1;
  }
  // Makes sure that the random links left a large live set, as a small one would not strain the
  // walk.
  EXPECT_GT(ref_live, 2048);
  EXPECT_EQ(live, ref_live);
  EXPECT_EQ(slots, ref_slots);
  // A predecessor beyond S is refused by both walks.
  g.states[5].prev = static_cast<int16_t>(S);
  // Puts the spoiled state directly behind the end state, so it is certain to be reached. The list
  // starts at index 2 with its count, which makes index 3 its first entry.
  g.prev[3] = 5;  // first entry of the end state's list
  // The arena holds a copy of the graph's arrays, so the changes need a new model to be seen.
  ArenaModel bad(g);
  EXPECT_EQ(MultipleKeywordDetection_travel_nodes(S, &bad.cfg, &bad.km, active.data(), stack.data(), marks.data()),
            -1);
  EXPECT_EQ(MultipleKeywordDetection_travel_nodes_no_stack(S, &bad.cfg, &bad.km, active.data()), -1);
}

// ---------------------------------------------------------------------------
// A model file decoded in place at an odd address: set-up and thousands of
// frames of real scoring leave every byte of the file as it was and nothing
// is written behind the caller's buffer.
TEST(MultipleKeywordDetection, DecodedBlobStaysByteIdentical) {
  std::mt19937 rng(123);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int K = 1; K <= 3; ++K) {
    const v5w::File file = v5w::write(v5w::make_model(K, 0));
    std::vector<uint8_t> storage(file.bytes.size() + 1);
    // The decoded records point into these bytes, so the 16-bit and 32-bit arrays of the model lie
    // at odd addresses and must be read without relying on alignment.
    uint8_t* blob = storage.data() + 1;  // misaligned on purpose
    std::memcpy(blob, file.bytes.data(), file.bytes.size());
    // Released through the library's own function. The storage is declared earlier and so outlives
    // the records that point into it.
    std::unique_ptr<_OZM_ModelType, void (*)(_OZM_ModelType*)> model(ozm_model_create(5), ozm_model_destroy);
    ASSERT_EQ(ozm_model_decoder_len(blob, static_cast<uint32_t>(file.bytes.size()), model.get()), 0);
    const _OZM_ModelTypeV5& v5 = model->body.v5;
    std::vector<uint8_t> active(K, 1), pct(K, 40);
    uint32_t size = 0;
    ASSERT_EQ(MultipleKeywordDetection_get_size(&v5.configuration, &v5.keyword_model, &v5.keyword_physical_state,
                                                active.data(), &size), 0);
    Buffer buffer(size);
    _MultipleKeywordDetectionType m{};
    ASSERT_EQ(MultipleKeywordDetection_init(&m, &v5.configuration, &v5.keyword_model, &v5.keyword_physical_state,
                                            active.data(), pct.data(), buffer.data()), 0);
    int processed = 0;
    for (int f = 0; f < 3000; ++f) {
      int16_t feature[39];
      // Normally distributed features with 11 fractional bits, so 1.0 is 2048.
      for (auto& x : feature) x = static_cast<int16_t>(std::lround(nd(rng) * 2048.0));
      const int32_t r = MultipleKeywordDetection_process(&m, feature, f % 2);
      // Random features may produce a score that fails the frame, so 1 is accepted too. The count
      // below demands that at least some frames went through.
      ASSERT_TRUE(r == 0 || r == 1);
      processed += r == 0;
    }
    EXPECT_GT(processed, 0);
    EXPECT_TRUE(buffer.canary_intact()) << K;
    EXPECT_EQ(0, std::memcmp(blob, file.bytes.data(), file.bytes.size())) << K;
  }
}

// The converted model runs the float search through the views: the same
// layout apart from the scorer's block, thresholds and state scores that
// match the fixed-point ones (the fixed scores are floors of 16 times the
// float ones), and the converted file stays as it was.
TEST(MultipleKeywordDetectionFloat, RunsOnConvertedModel) {
  const v5w::File file = v5w::write(v5w::make_model(2, 0));
  std::unique_ptr<_OZM_ModelType, void (*)(_OZM_ModelType*)> model(ozm_model_create(5), ozm_model_destroy);
  ASSERT_EQ(ozm_model_decoder_len(file.bytes.data(), static_cast<uint32_t>(file.bytes.size()), model.get()), 0);
  uint8_t* converted = nullptr;
  uint32_t converted_size = 0;
  ASSERT_EQ(ozm_model_convert_v5_to_fex_direct(file.bytes.data(), static_cast<uint32_t>(file.bytes.size()),
                                               &converted, &converted_size), 0);
  // The converter allocates the file and the caller releases it with `free`. It has to stay until
  // the end, since the views point into it.
  std::unique_ptr<uint8_t, void (*)(void*)> owned(converted, free);
  const std::vector<uint8_t> converted_copy(converted, converted + converted_size);
  _OZM_ModelType_FEx fex{};
  ASSERT_EQ(ozm_model_decoder_FEx_len(converted, converted_size, &fex), 0);
  KeywordDetectionConfiguration_f cfg;
  KeywordDetectionModel_f km;
  KeywordPhysicalStateSection_f kps;
  MultipleKeywordDetection_views_from_FEx(&fex.body, &cfg, &km, &kps);

  const _OZM_ModelTypeV5& v5 = model->body.v5;
  // A separate percentage list for each form, because set-up may write limited values back into
  // it.
  std::vector<uint8_t> active = {1, 1}, pct = {30, 70}, pct_f = pct;
  uint32_t size = 0, size_f = 0;
  ASSERT_EQ(MultipleKeywordDetection_get_size(&v5.configuration, &v5.keyword_model, &v5.keyword_physical_state,
                                              active.data(), &size), 0);
  ASSERT_EQ(MultipleKeywordDetection_get_size_f(&cfg, &km, &kps, active.data(), &size_f), 0);
  const uint32_t N = kps.num_keyword_physical_states;
  // The floating-point scorer has one block where the fixed-point one has two; all other blocks
  // are equal in size. For N = 10 that is 80 against 40 + 24, a difference of 16 bytes.
  EXPECT_EQ(size_f - size, ((8 * N + 14) & ~15u) - (((4 * N + 7) & ~7u) + ((2 * N + 7) & ~7u)));
  Buffer buffer(size), buffer_f(size_f);
  _MultipleKeywordDetectionType m{};
  _MultipleKeywordDetectionType_f mf{};
  ASSERT_EQ(MultipleKeywordDetection_init(&m, &v5.configuration, &v5.keyword_model, &v5.keyword_physical_state,
                                          active.data(), pct.data(), buffer.data()), 0);
  ASSERT_EQ(MultipleKeywordDetection_init_f(&mf, &cfg, &km, &kps, active.data(), pct_f.data(), buffer_f.data()), 0);
  for (int k = 0; k < 2; ++k) {
    int16_t thr = 0;
    float thr_f = 0;
    ASSERT_EQ(MultipleKeywordDetection_extract_target_threshold(&m, k, &thr), 0);
    ASSERT_EQ(MultipleKeywordDetection_extract_target_threshold_f(&mf, k, &thr_f), 0);
    EXPECT_EQ(thr_f, static_cast<float>(thr / 32768.0));
    EXPECT_EQ(m.target_levels[k], mf.target_levels[k]);
  }
  std::mt19937 rng(8);
  std::normal_distribution<double> nd(0.0, 1.0);
  int compared = 0;
  for (int f = 0; f < 500; ++f) {
    int16_t feature[39];
    float feature_f[39];
    for (int i = 0; i < 39; ++i) {
      feature[i] = static_cast<int16_t>(std::lround(nd(rng) * 2048.0));
      // Division by a power of two is exact, so both searches score the same feature.
      feature_f[i] = static_cast<float>(feature[i] / 2048.0);
    }
    const int32_t r = MultipleKeywordDetection_process(&m, feature, 0);
    const int32_t rf = MultipleKeywordDetection_process_f(&mf, feature_f, 0);
    // Only the floating-point form must succeed on every frame. The fixed-point form may saturate,
    // and such frames are left out below.
    ASSERT_EQ(rf, 0);
    for (uint32_t n = 0; n < N; ++n) {
      const int16_t q = m.scorer.cache[n];
      // 32767 marks a state that was not scored and -32768 one that saturated. Neither has a
      // counterpart among the floating-point scores.
      if (r != 0 || q == 32767 || q == -32768) continue;
      EXPECT_NEAR(q, std::floor(mf.scorer.cache[n] * 16.0), 1.0) << f << " " << n;
      ++compared;
    }
  }
  // Guards against a run in which nearly everything was skipped and the loop compared next to
  // nothing.
  EXPECT_GT(compared, 100);
  EXPECT_TRUE(buffer.canary_intact());
  EXPECT_TRUE(buffer_f.canary_intact());
  EXPECT_EQ(std::vector<uint8_t>(converted, converted + converted_size), converted_copy);
}

// Seeds of the keyword-search fuzz target: mask, percentage, frame count,
// then a model file from the byte-level writer.
TEST(KeywordSearchCorpus, WriteSeeds) {
  // Writes files only on request; in a normal run the test is skipped and leaves the disk alone.
  if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
  const struct {
    const char* name;
    int K;
    uint8_t mask, percent, frames;
    bool ensemble;
  } seeds[] = {{"one_keyword", 1, 1, 50, 40, false},
               {"two_keywords_one_active", 2, 2, 99, 63, false},
               {"three_keywords", 3, 7, 10, 50, false},
               {"ensemble", 2, 3, 150, 30, true}};
  for (const auto& s : seeds) {
    v5w::Model m = v5w::make_model(s.K, 0);
    if (s.ensemble) v5w::make_ensemble(m);
    const v5w::File file = v5w::write(m);
    // Three control bytes in front, then the unchanged model file from offset 3 on.
    std::vector<uint8_t> bytes(3 + file.bytes.size());
    bytes[0] = s.mask;
    bytes[1] = s.percent;
    bytes[2] = s.frames;
    std::copy(file.bytes.begin(), file.bytes.end(), bytes.begin() + 3);
    EXPECT_TRUE(tsm_test::write_fuzz_seed("keyword_search", s.name, bytes)) << s.name;
  }
}

}  // namespace
