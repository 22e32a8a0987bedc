// Internal core of the keyword search, shared by the fixed-point and the
// floating-point module: the state graph as the search reads it, its
// validation, the live-state walks and the layout of the caller's buffer.
#ifndef TSM_ENGINE_KEYWORD_DETECTION_CORE_H
#define TSM_ENGINE_KEYWORD_DETECTION_CORE_H

#include <stdint.h>

#include <cstring>

#ifdef __cplusplus
extern "C" {
#endif

// The keyword graph of a model: counts and the arrays the search reads. The
// arrays may sit at any alignment inside a model blob and are read by
// element through memcpy.
typedef struct _KeywordSearchTopology {
  uint32_t K;  // keywords
  uint32_t L;  // sensitivity levels
  uint32_t N;  // keyword physical states
  uint32_t S, P, Dd, E;  // totals of fields 607, 608, 609 and 610
  const void* minimum_decision_lengths;  // 601, u16 K
  const void* maximum_decision_lengths;  // 602, u16 K
  const void* number_states_per_keywords;      // 607, u16 K
  const void* number_prev_states_per_keywords; // 608, u16 K
  const void* number_duration_scores_per_keywords;  // 609, u16 K
  const void* number_end_states_per_keywords;  // 610, u16 K
  const void* states;      // 612, 8-byte records, S
  const void* prev_states; // 613, i16 P
  const void* end_states;  // 615, u16 E
  const void* number_filler_state_per_keyword;          // 618, u16 K
  const void* number_physical_states_index_for_filler;  // 619, u16 K
} KeywordSearchTopology;

#ifdef __cplusplus
}

namespace kws {

constexpr uint32_t kMaxStates = 32767;  // S, E and lengths are 16-bit fields
constexpr uint32_t kMaxKeywords = 256;  // state keywords are 8-bit
constexpr uint32_t kMaxSlotBase = 65535;

// One state record (field 612).
struct StateRecord {
  int32_t prev;      // >= 0 predecessor; < 0 list at entry -prev of 613
  int32_t min_dur;   // signed minimum duration
  uint32_t max_dur;  // maximum duration M
  uint32_t offset;   // first duration score
  uint32_t phys;     // keyword physical state
};

// Little-endian 16-bit fields of the model at any alignment, and the record
// of state s; inline, as the search reads them for every state each frame.
inline uint32_t get_u16(const void* a, uint32_t i) {
  uint8_t b[2];
  std::memcpy(b, static_cast<const uint8_t*>(a) + 2u * i, 2);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8);
}

inline int32_t get_i16(const void* a, uint32_t i) {
  const uint32_t v = get_u16(a, i);
  return v >= 0x8000u ? static_cast<int32_t>(v) - 0x10000 : static_cast<int32_t>(v);
}

inline StateRecord state_record(const KeywordSearchTopology& t, uint32_t s) {
  const uint8_t* r = static_cast<const uint8_t*>(t.states) + 8u * s;
  StateRecord rec;
  rec.prev = get_i16(r, 0);
  rec.min_dur = r[2] >= 0x80 ? static_cast<int32_t>(r[2]) - 0x100 : static_cast<int32_t>(r[2]);
  rec.max_dur = r[3];
  rec.offset = get_u16(r, 2);
  rec.phys = get_u16(r, 3);
  return rec;
}

// Sums the counts of the graph (S, P, E) and checks the arrays the walks
// read are there; the walks check every index they follow.
bool prepare_graph(KeywordSearchTopology& t);

// Sums the count arrays and checks every index the search relies on:
// predecessors and list entries, duration-score extents, physical states,
// end states, fillers and the 16-bit fields that hold the totals. Fills S, P,
// Dd, E. False when the model cannot be searched safely.
bool validate(KeywordSearchTopology& t);

// Largest maximum and smallest minimum decision length.
int32_t longest_decision(const KeywordSearchTopology& t);
int32_t shortest_decision(const KeywordSearchTopology& t);

// Live-state walk without the caller's stack, over two bits of scratch per
// state (bit 0: to visit, bit 1: reached) and a small stack of its own:
// marks the end states of the active keywords and visits predecessors; what
// the small stack cannot hold is found by sweeps from the last state to the
// first until nothing is left to visit. `bits` holds (S + 3) / 4 bytes.
// Returns the number of slots (M + 1 per reached state), or -1 for an index
// out of range.
int64_t walk_sweep(const KeywordSearchTopology& t, const uint8_t* active, uint8_t* bits);
inline bool reached(const uint8_t* bits, uint32_t s) { return (bits[s >> 2] >> (2 * (s & 3) + 1)) & 1u; }

// Live-state walk with a stack: a state is marked when it is pushed, so the
// stack never holds more than the number of live states. `marks` (S bytes)
// is cleared first. Returns the number of live states, or -1 for an index
// out of range or a full stack.
int32_t walk_stack(const KeywordSearchTopology& t, const uint8_t* active, uint32_t* stack, uint32_t capacity,
                   uint8_t* marks);

// Byte offsets of the module's arrays in the caller's buffer, each 8-byte
// aligned, in layout order.
struct Layout {
  uint64_t active, targets, entries, end_keywords, state_keywords, live, scorer, slot_bases, slot_scores,
      ring_pointers, rings, slot_lengths, holds, long_term_sums, span_averages, long_term_counts, total;
};
Layout layout(uint32_t K, uint32_t E, uint32_t S, uint64_t Z, uint32_t F, uint32_t Lmax, uint64_t scorer_bytes);

// Number of slots of the live states, UINT64_MAX when a slot base would not fit its
// 16-bit field (live(s) tells whether state s is live).
template <typename Live>
uint64_t slot_count(const KeywordSearchTopology& t, Live live) {
  uint64_t z = 0;
  for (uint32_t s = 0; s < t.S; ++s) {
    if (!live(s)) continue;
    if (z > kMaxSlotBase) return UINT64_MAX;
    z += state_record(t, s).max_dur + 1u;
  }
  return z;
}

// Walks the live states of a validated graph (in scratch memory) and lays
// the module out; false when a slot base or the total does not fit.
bool plan(const KeywordSearchTopology& t, const uint8_t* active, uint64_t scorer_bytes, uint64_t* z, Layout* l);

// Target level of a sensitivity percentage t < L: (t * L) / 100, kept below L.
uint32_t clamp_level(uint64_t level, uint32_t L);

}  // namespace kws
#endif

#endif  // TSM_ENGINE_KEYWORD_DETECTION_CORE_H
