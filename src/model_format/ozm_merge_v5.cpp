// Merging two version-5 models: content comparators, appending keywords and
// physical states, adding pairs.
//
// Before a keyword of `b` is appended, every reference it holds (state
// predecessors, predecessor lists, duration offsets, end states, checkpoints,
// physical states) is checked to lie inside the keyword's own entries and to
// fit its field after renumbering, so the merged model never points outside
// its arrays.
#include "model_format/ozm_merge_v5.h"

#include <string.h>

#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_register_v5.h"
#include "model_format/ozm_setters_v5.h"

namespace {

using ozm_edit::at16;
using ozm_edit::Buf;
using ozm_edit::setArray;

// Largest value a 16-bit count or index field can hold. The totals of a grown model are compared
// with it in 64-bit arithmetic before they are narrowed, so a sum such as 65530 + 10 is refused
// instead of wrapping to 4.
constexpr uint64_t kMax16 = 0xFFFFu;
// This caps the last index, not the state count. A model with 32760 states can take a keyword of 8
// states, whose last index becomes 32767, but not one of 9.
constexpr uint64_t kMaxStateIndex = 0x7FFFu;    // predecessors are i16 >= 0
// One more than the largest state index, because the negative side of an i16 reaches -32768.
// Position 0 has no negative form and would read as direct predecessor 0, so
// checkKeywordReferences refuses it separately.
constexpr uint64_t kMaxListPosition = 0x8000u;  // stored as -position in an i16
// Keywords from index 64 on have no bit. Code that shifts the flags word tests the index against
// this first, since shifting a 64-bit value by 64 or more is undefined.
constexpr uint32_t kFlagBits = 64;              // user-defined flags of keywords 0-63

// Rounds up to a multiple of 4: 13 gives 16, 16 stays 16 and 0 stays 0. Rows of physical-state
// parameters take r4(dimension) 16-bit values, so row offsets must use this width and not the bare
// dimension.
inline uint64_t r4(uint64_t x) { return (x + 3) & ~3ull; }

// memcpy of `bytes` bytes; nothing for 0, where either pointer may be null.
inline void copyBytes(void* dst, const void* src, uint64_t bytes) {
    if (bytes > 0) memcpy(dst, src, static_cast<size_t>(bytes));
}

// The result refers to the live body of the model, not to a copy. Code that holds it while setters
// run sees the counts and array pointers change, so sizes needed from before a change, such as K,
// U and the totals, are copied into locals first.
const _OZM_ModelTypeV5& v5(const _OZM_ModelType* m) { return m->body.v5; }

// ---------------------------------------------------------------------------
// Presence of the arrays the comparators and appenders read.

bool keywordModelPresent(const _OZM_ModelTypeV5& m) {
    const _OZM_KeywordModelTypeV5& km = m.keyword_model;
    // With no keywords the per-keyword arrays are empty and may be null. concat accepts a null old
    // array of 0 elements in the same way, which lets a keyword be appended to a model that has
    // none.
    if (m.configuration.number_keywords == 0) return true;
    if (km.minimum_decision_lengths == nullptr || km.maximum_decision_lengths == nullptr ||
        km.keyword_spell_lengths == nullptr || km.keyword_spells == nullptr || km.locale_id_per_keywords == nullptr ||
        (m.configuration.number_keyword_sensitivity_levels > 0 && km.keyword_thresholds == nullptr) ||
        km.rejection_confidence_thresholds == nullptr || km.number_states_per_keywords == nullptr ||
        km.number_prev_states_per_keywords == nullptr || km.number_duration_scores_per_keywords == nullptr ||
        km.number_end_states_per_keywords == nullptr || km.number_checkpoint_per_keywords == nullptr ||
        km.rejection_filler_thresholds == nullptr || km.number_filler_state_per_keyword == nullptr ||
        km.keyword_ends_per_keywords == nullptr || km.user_threshold_seeds_per_keywords == nullptr ||
        km.rejection_window_size == nullptr) {
        return false;
    }
    // The totals are taken after the per-keyword count arrays have been found present. An item
    // array may be null exactly when its total is 0, so a model without checkpoints or fillers
    // still passes.
    ozm_v5_totals t;
    ozm_v5_get_totals(&m, &t);
    return (t.states == 0 || km.states_per_keywords != nullptr) &&
           (t.prev_states == 0 || km.prev_states_per_keywords != nullptr) &&
           (t.duration_scores == 0 || km.duration_scores != nullptr) &&
           (t.end_states == 0 || km.end_states != nullptr) && (t.checkpoints == 0 || km.checkpoints != nullptr) &&
           (t.fillers == 0 || km.number_physical_states_index_for_filler != nullptr);
}

// The association matrix has U rows of K entries, but the impostor matrix has U + 1 rows, the last
// one holding the background flags of the keywords. With U = 0 and K = 3 the association matrix
// may therefore be null while 3 impostor flags are still required.
bool userModelPresent(const _OZM_ModelTypeV5& m) {
    const _OZM_UserModelTypeV5& um = m.user_model;
    const uint64_t K = m.configuration.number_keywords;
    const uint64_t U = m.configuration.number_users;
    if (U > 0 && (um.user_spell_lengths == nullptr || um.user_spells == nullptr)) return false;
    if (U * K > 0 && um.num_user_state_per_keyword == nullptr) return false;
    if ((U + 1) * K > 0 && um.num_impostor_state_per_keyword == nullptr) return false;
    ozm_v5_totals t;
    ozm_v5_get_totals(&m, &t);
    return (t.active_pairs == 0 || (um.user_physical_state_index_per_user != nullptr && um.update_counters != nullptr &&
                                    (m.configuration.number_user_sensitivity_levels == 0 || um.thresholds != nullptr))) &&
           (t.impostors == 0 || um.user_physical_state_index_per_impostor != nullptr);
}

// ---------------------------------------------------------------------------
// Names.

struct Name {
    // Points into the names area of a model and owns nothing. It is not necessarily NUL-terminated
    // at len, and it must not be used after that model's names area has been replaced; nameString
    // makes a copy that can outlive it.
    const char* p = nullptr;
    uint64_t len = 0;  // without the NUL
};

// Name k of a names area, up to its first NUL inside its stored length and
// the area. False when the name starts outside the area.
bool nameAt(const char* names, uint64_t bytes, const uint16_t* lengths, uint64_t count, uint64_t k, Name* out) {
    if (k >= count || names == nullptr || lengths == nullptr) return false;
    // Names lie one after another, so the start is the sum of the lengths before k. With lengths 4
    // and 3, name 1 starts at byte 4.
    const uint64_t start = ozm_v5_sum_u16(lengths, k);
    if (start >= bytes) return false;
    uint64_t len = ozm_get_u16(lengths, k);
    // A stored length that runs past the area is cut to the bytes left. The subtraction cannot
    // wrap because start is already known to be below bytes. With 10 bytes, start 8 and length 5,
    // two bytes are searched for the NUL.
    if (len > bytes - start) len = bytes - start;
    const void* nul = memchr(names + start, 0, static_cast<size_t>(len));
    out->p = names + start;
    out->len = nul != nullptr ? static_cast<uint64_t>(static_cast<const char*>(nul) - out->p) : len;
    return true;
}

bool keywordName(const _OZM_ModelTypeV5& m, uint64_t k, Name* out) {
    const _OZM_KeywordModelTypeV5& km = m.keyword_model;
    return nameAt(km.keyword_spells, km.keyword_spells_bytes, km.keyword_spell_lengths, m.configuration.number_keywords,
                  k, out);
}

bool userName(const _OZM_ModelTypeV5& m, uint64_t u, Name* out) {
    const _OZM_UserModelTypeV5& um = m.user_model;
    return nameAt(um.user_spells, um.user_spells_bytes, um.user_spell_lengths, m.configuration.number_users, u, out);
}

// The lengths are compared first, so memcmp stays inside both names. The comparison is by bytes
// and therefore sensitive to case.
bool sameName(const Name& x, const Name& y) { return x.len == y.len && memcmp(x.p, y.p, static_cast<size_t>(x.len)) == 0; }

// A NUL-terminated copy of a name, for the lookups by name.
bool nameString(const Name& n, Buf<char>* out) {
    // The extra element is the terminating NUL. Nothing here writes it, so the copy depends on
    // alloc handing out zeroed elements, as the role and mapped tables further down also do.
    if (!out->alloc(n.len + 1)) return false;
    copyBytes(out->data(), n.p, n.len);
    return true;
}

// ---------------------------------------------------------------------------
// Physical states.

// One physical-state section of a model, keyword or user.
struct Section {
    // A read-only snapshot of counts and pointers that gives keyword and user sections one shape,
    // so locating, comparing and appending states is written once. It does not follow later
    // changes: after a setter has replaced an array, take a new Section.
    uint64_t n = 0, g = 0, dim = 0;
    // Gaussians per state, although the field behind it is called gauss_offset. The first Gaussian
    // of a state is the sum of the counts before it: with counts 2, 1, 3, state 2 starts at
    // Gaussian 3.
    const uint32_t* counts = nullptr;
    const int32_t* weights = nullptr;   // user states only
    const int16_t* rows[2] = {nullptr, nullptr};  // params, or means and invvar
    // Number of row arrays in use: 1 for keyword states, 2 for user states. sectionPresent also
    // uses the value 2 to recognise a user section.
    int numRows = 0;
};

Section keywordSection(const _OZM_ModelTypeV5& m) {
    const _OZM_KeywordPhysicalStateTypeV5& p = m.keyword_physical_state;
    Section s;
    s.n = p.num_keyword_physical_states;
    s.g = p.num_keyword_physical_states_total_gaussian;
    s.dim = p.num_keyword_physical_states_dimension;
    s.counts = p.gauss_offset;
    s.rows[0] = p.inner_product_params;
    s.numRows = 1;
    return s;
}

Section userSection(const _OZM_ModelTypeV5& m) {
    const _OZM_UserPhysicalStateTypeV5& p = m.user_physical_state;
    Section s;
    s.n = p.num_user_physical_states;
    s.g = p.num_user_physical_states_total_gaussian;
    s.dim = p.num_user_physical_states_dimension;
    s.counts = p.gauss_offset;
    s.weights = p.weight_gconst;
    s.rows[0] = p.means;
    s.rows[1] = p.invvar;
    s.numRows = 2;
    return s;
}

// The arrays of a section that holds `g` Gaussians are present.
bool sectionPresent(const Section& s) {
    if (s.n > 0 && s.counts == nullptr) return false;
    if (s.g == 0) return true;
    // Weights are required for user sections alone. A keyword section leaves the pointer null by
    // design and must not fail here.
    if (s.weights == nullptr && s.numRows == 2) return false;
    for (int r = 0; r < s.numRows; ++r)
        if (s.rows[r] == nullptr) return false;
    return true;
}

// First Gaussian and Gaussian count of state st; false when st is not below
// n or its Gaussians lie outside the section's g rows.
bool gaussians(const Section& s, uint64_t st, uint64_t* first, uint64_t* count) {
    if (st >= s.n || !sectionPresent(s)) return false;
    uint64_t f = 0;
    // There is no stored start offset, so finding a state costs a walk over the counts before it.
    // The 64-bit sum cannot overflow for the 16-bit state counts used here.
    for (uint64_t i = 0; i < st; ++i) f += ozm_get_u32(s.counts, i);
    const uint64_t c = ozm_get_u32(s.counts, st);
    // Testing f against g first keeps g - f from wrapping. With g = 6 and f = 4 a count of 2 fits
    // and 3 is refused, so callers can index the rows from first to first + count - 1.
    if (f > s.g || c > s.g - f) return false;
    *first = f;
    *count = c;
    return true;
}

int32_t compareStates(const Section& s1, uint64_t st1, const Section& s2, uint64_t st2) {
    uint64_t f1, c1, f2, c2;
    // A state that cannot be located gives the bad-index code rather than "different", which lets
    // a merge tell a malformed model from a real mismatch. Both results can travel up unchanged
    // through compareKeywords.
    if (!gaussians(s1, st1, &f1, &c1) || !gaussians(s2, st2, &f2, &c2)) return OZM_COMPARE_BAD_INDEX;
    // Equal dimensions are settled before any row is touched, so the row width below can be taken
    // from s1 and applied to both sections.
    if (c1 != c2 || s1.dim != s2.dim) return OZM_COMPARE_DIFFERENT;
    if (c1 == 0) return OZM_COMPARE_IDENTICAL;
    const uint64_t row = r4(s1.dim);
    if (s1.weights != nullptr && ozm_get_i32(s1.weights, f1) != ozm_get_i32(s2.weights, f2)) return OZM_COMPARE_DIFFERENT;
    const bool same = row == 0 || memcmp(s1.rows[0] + f1 * row, s2.rows[0] + f2 * row, static_cast<size_t>(2 * row)) == 0;
    return same ? OZM_COMPARE_IDENTICAL : OZM_COMPARE_DIFFERENT;
}

// Appends state st of section `from` to the section of `out` (keyword or
// user) and stores the section's fields.
int32_t appendPhysicalState(_OZM_ModelType* out, bool user, const Section& from, uint64_t st, uint16_t* index) {
    // Works in two phases: new copies of the arrays are built from this snapshot, then stored. A
    // refusal or failed allocation in the first phase leaves `out` unchanged; a setter that fails
    // in the second can leave some fields already replaced.
    const Section to = user ? userSection(v5(out)) : keywordSection(v5(out));
    if (to.dim != from.dim) return OZM_ERR_FAILURE;
    if (st >= from.n) return OZM_ERR_RANGE;
    uint64_t first, count;
    if (!gaussians(from, st, &first, &count)) return OZM_ERR_INVALID;
    if (!sectionPresent(to)) return OZM_ERR_FAILURE;
    // The new state's index is the old count, so with at most 65535 states after the append the
    // index is at most 65534 and fits the u16 result. The Gaussian total is stored as 16 bits too
    // and has the same limit.
    if (to.n + 1 > kMax16 || to.g + count > kMax16) return OZM_ERR_COUNT;
    const uint64_t row = r4(to.dim);

    Buf<uint32_t> counts;
    if (!counts.alloc(to.n + 1)) return OZM_ERR_FAILURE;
    copyBytes(counts.data(), to.counts, 4 * to.n);
    counts[to.n] = static_cast<uint32_t>(count);
    Buf<int32_t> weights;
    Buf<int16_t> rows[2];
    if (user) {
        if (!weights.alloc(to.g + count)) return OZM_ERR_FAILURE;
        copyBytes(weights.data(), to.weights, 4 * to.g);
        copyBytes(weights.data() + to.g, from.weights + first, 4 * count);
    }
    for (int r = 0; r < to.numRows; ++r) {
        if (!rows[r].alloc((to.g + count) * row)) return OZM_ERR_FAILURE;
        // Sizes here count 16-bit values, hence the factor 2 for bytes. With 5 old Gaussians, 2
        // new ones and a row of 16, the buffer has 112 values: 80 old ones, then 32 new ones
        // starting at value 80.
        copyBytes(rows[r].data(), to.rows[r], 2 * to.g * row);
        copyBytes(rows[r].data() + to.g * row, from.rows[r] + first * row, 2 * count * row);
    }

    const uint16_t n16 = static_cast<uint16_t>(to.n + 1);
    const uint16_t g16 = static_cast<uint16_t>(to.g + count);
    int32_t rc;
    if (user) {
        // The two counts go in before the arrays because they determine the sizes of the arrays
        // set after them. The same order holds in the keyword branch.
        rc = ozm_v5_store_count(out, OZM_FIELD_NUM_USER_PHYSICAL_STATES, n16);
        if (rc == OZM_OK) rc = ozm_v5_store_count(out, OZM_FIELD_NUM_USER_PHYSICAL_STATES_TOTAL_GAUSSIAN, g16);
        if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_USER_PHYSICAL_STATE_GAUSS_OFFSET, counts);
        if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_USER_PHYSICAL_STATE_WEIGHT_GCONST, weights);
        if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_USER_PHYSICAL_STATE_MEANS, rows[0]);
        if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_USER_PHYSICAL_STATE_INVVAR, rows[1]);
    } else {
        rc = ozm_v5_store_count(out, OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES, n16);
        if (rc == OZM_OK) rc = ozm_v5_store_count(out, OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_TOTAL_GAUSSIAN, g16);
        if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_KEYWORD_PHYSICAL_STATE_GAUSS_OFFSET, counts);
        if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_KEYWORD_PHYSICAL_STATE_INNER_PRODUCT_PARAMS, rows[0]);
    }
    // Appending at the end keeps the indices of existing states valid, so no reference needs
    // renumbering. The index is written after the last store succeeded; on failure the caller's
    // variable keeps its old value.
    if (rc == OZM_OK) *index = static_cast<uint16_t>(to.n);
    return rc;
}

// ---------------------------------------------------------------------------
// Keyword parts.

struct Span {
    // A half-open range of entries in a model-wide array. An empty span still has a meaningful
    // first, the place where the entries would start, but has() is false for it.
    uint64_t first = 0, count = 0;
    bool has(uint64_t i) const { return i >= first && i < first + count; }
};

// Where the items of one keyword lie in the shared arrays. Positions are in items, not bytes: a
// state is an 8-byte record and a checkpoint a 16-byte record of eight 16-bit values, so users of
// a span scale it themselves.
struct KeywordSpans {
    Span states, lists, durations, ends, checkpoints, fillers;
};

// Items are stored in keyword order, so the first one follows those of the keywords before k. With
// counts 4, 6, 3, keyword 1 has first 4 and count 6.
Span spanOf(const uint16_t* counts, uint64_t k) { return Span{ozm_v5_sum_u16(counts, k), at16(counts, k)}; }

KeywordSpans spansOf(const _OZM_ModelTypeV5& m, uint64_t k) {
    const _OZM_KeywordModelTypeV5& km = m.keyword_model;
    KeywordSpans s;
    s.states = spanOf(km.number_states_per_keywords, k);
    s.lists = spanOf(km.number_prev_states_per_keywords, k);
    s.durations = spanOf(km.number_duration_scores_per_keywords, k);
    s.ends = spanOf(km.number_end_states_per_keywords, k);
    s.checkpoints = spanOf(km.number_checkpoint_per_keywords, k);
    s.fillers = spanOf(km.number_filler_state_per_keyword, k);
    return s;
}

// A keyword's part of field 613 read as consecutive lists: a count, then that
// many predecessor indices. After a negative count or one that runs past the
// part, the rest holds neither.
struct ListWalk {
    // Indices still owed to the list whose count was read last. At 0 the next entry is taken as a
    // count, so entries must be passed in order and without gaps, with one walk object per
    // keyword.
    uint64_t left = 0;
    bool broken = false;

    // Entry value v with `remaining` entries of the part from it on (itself
    // included): true when it is a predecessor index, false for a count.
    bool isIndex(int32_t v, uint64_t remaining, bool* isCount) {
        *isCount = false;
        // Once broken, later entries are reported as neither count nor index. compareKeywords then
        // compares them as raw values, and merging copies them without renumbering.
        if (broken) return false;
        if (left > 0) {
            --left;
            return true;
        }
        // The remaining number includes the count itself, so a count of 2 with 2 entries left is
        // refused, as just one could follow. For the part 2 5 6 1 7, entry 2 is a count, 5 and 6
        // its indices, 1 a count with 2 entries left, and 7 its index.
        if (v < 0 || static_cast<uint64_t>(v) >= remaining) {
            broken = true;
            return false;
        }
        // A count of 0 is valid and owes nothing, so the entry after it is read as the next count.
        left = static_cast<uint64_t>(v);
        *isCount = true;
        return false;
    }
};

// Records are read as bytes: an i16 predecessor at 0, the signed minimum duration at 2, the
// unsigned maximum at 3, the u16 duration-score offset at 4 and the u16 physical state at 6. A
// predecessor of 0 or more is a state index; a negative one is minus the position of a list.
const uint8_t* stateRecord(const _OZM_ModelTypeV5& m, uint64_t s) {
    return reinterpret_cast<const uint8_t*>(m.keyword_model.states_per_keywords) + 8 * s;
}

// Duration scores a state owns: max - |min| + 1 (none when that is not positive).
uint64_t durationSpan(const uint8_t* rec) {
    // The magnitude of the minimum counts, not its sign: minimum -3 with maximum 10 gives 10 - 3 +
    // 1 = 8 scores. Widening to 32 bits first makes -128 negate to 128 without overflow. Minimum 5
    // with maximum 3 gives -1, which becomes 0.
    const int32_t minDur = static_cast<int8_t>(rec[2]);
    const int32_t u = minDur < 0 ? -minDur : minDur;
    const int32_t span = static_cast<int32_t>(rec[3]) - u + 1;
    return span > 0 ? static_cast<uint64_t>(span) : 0;
}

// Keywords compared field by field; references into the keyword's own
// states, lists and duration scores relative to its first entry.
int32_t compareKeywords(const _OZM_ModelType* mm1, uint64_t k1, const _OZM_ModelType* mm2, uint64_t k2) {
    const _OZM_ModelTypeV5& m1 = v5(mm1);
    const _OZM_ModelTypeV5& m2 = v5(mm2);
    if (k1 >= m1.configuration.number_keywords || k2 >= m2.configuration.number_keywords) return OZM_COMPARE_BAD_INDEX;
    if (!keywordModelPresent(m1) || !keywordModelPresent(m2)) return OZM_COMPARE_BAD_INDEX;
    const _OZM_KeywordModelTypeV5& a = m1.keyword_model;
    const _OZM_KeywordModelTypeV5& b = m2.keyword_model;
    const int32_t kDiff = OZM_COMPARE_DIFFERENT;

    Name n1, n2;
    if (!keywordName(m1, k1, &n1) || !keywordName(m2, k2, &n2)) return OZM_COMPARE_BAD_INDEX;
    if (!sameName(n1, n2)) return kDiff;
    // A keyword from index 64 on counts as not user-defined, so it can still match a keyword in a
    // lower position of the other model whose flag is clear.
    const uint64_t f1 = k1 < kFlagBits ? (a.user_defined_keyword_bit_flags >> k1) & 1u : 0;
    const uint64_t f2 = k2 < kFlagBits ? (b.user_defined_keyword_bit_flags >> k2) & 1u : 0;
    if (f1 != f2) return kDiff;
    if (ozm_get_u16(a.minimum_decision_lengths, k1) != ozm_get_u16(b.minimum_decision_lengths, k2) ||
        ozm_get_u16(a.maximum_decision_lengths, k1) != ozm_get_u16(b.maximum_decision_lengths, k2) ||
        ozm_get_u16(a.locale_id_per_keywords, k1) != ozm_get_u16(b.locale_id_per_keywords, k2)) {
        return kDiff;
    }
    const uint64_t L = m1.configuration.number_keyword_sensitivity_levels;
    if (L != m2.configuration.number_keyword_sensitivity_levels) return kDiff;
    for (uint64_t l = 0; l < L; ++l)
        if (ozm_get_i16(a.keyword_thresholds, k1 * L + l) != ozm_get_i16(b.keyword_thresholds, k2 * L + l)) return kDiff;
    if (ozm_get_i16(a.rejection_confidence_thresholds, k1) != ozm_get_i16(b.rejection_confidence_thresholds, k2)) {
        return kDiff;
    }
    const KeywordSpans s1 = spansOf(m1, k1);
    const KeywordSpans s2 = spansOf(m2, k2);
    // The loops below run to the first model's counts and index both models with them, so the
    // counts have to agree before an element is read. Filler counts are tested separately, just
    // before their own loop.
    if (s1.states.count != s2.states.count || s1.lists.count != s2.lists.count ||
        s1.durations.count != s2.durations.count || s1.ends.count != s2.ends.count ||
        s1.checkpoints.count != s2.checkpoints.count) {
        return kDiff;
    }

    const Section p1 = keywordSection(m1), p2 = keywordSection(m2);
    for (uint64_t i = 0; i < s1.states.count; ++i) {
        const uint8_t* r1 = stateRecord(m1, s1.states.first + i);
        const uint8_t* r2 = stateRecord(m2, s2.states.first + i);
        const int64_t q1 = ozm_rd_i16(r1), q2 = ozm_rd_i16(r2);
        // The signs must agree first, because a direct predecessor and a list are different forms.
        // Then the offset from the keyword's own start is compared: index 12 in a keyword starting
        // at 10 equals index 3 in one starting at 1, and position 25 with lists from 20 counts as
        // 5.
        if ((q1 < 0) != (q2 < 0)) return kDiff;
        if (q1 >= 0 && q1 - static_cast<int64_t>(s1.states.first) != q2 - static_cast<int64_t>(s2.states.first)) return kDiff;
        if (q1 < 0 && -q1 - static_cast<int64_t>(s1.lists.first) != -q2 - static_cast<int64_t>(s2.lists.first)) return kDiff;
        if (r1[2] != r2[2] || r1[3] != r2[3]) return kDiff;
        if (static_cast<int64_t>(ozm_rd_u16(r1 + 4)) - static_cast<int64_t>(s1.durations.first) !=
            static_cast<int64_t>(ozm_rd_u16(r2 + 4)) - static_cast<int64_t>(s2.durations.first)) {
            return kDiff;
        }
        // Physical states are compared by content because their indices depend on what else each
        // model holds. A bad index found here is passed on as it is, not turned into "different".
        const int32_t rc = compareStates(p1, ozm_rd_u16(r1 + 6), p2, ozm_rd_u16(r2 + 6));
        if (rc != OZM_COMPARE_IDENTICAL) return rc;
    }
    // One walk over the first model's values serves both sides. Counts must match as raw values to
    // get past the loop, so both parts have the same division into counts and indices as long as
    // the comparison continues.
    ListWalk walk;
    for (uint64_t i = 0; i < s1.lists.count; ++i) {
        const int64_t v1 = ozm_get_i16(a.prev_states_per_keywords, s1.lists.first + i);
        const int64_t v2 = ozm_get_i16(b.prev_states_per_keywords, s2.lists.first + i);
        bool isCount;
        if (walk.isIndex(static_cast<int32_t>(v1), s1.lists.count - i, &isCount)) {
            if (v1 - static_cast<int64_t>(s1.states.first) != v2 - static_cast<int64_t>(s2.states.first)) return kDiff;
        } else if (v1 != v2) {
            return kDiff;
        }
    }
    for (uint64_t i = 0; i < s1.durations.count; ++i)
        if (ozm_get_i16(a.duration_scores, s1.durations.first + i) != ozm_get_i16(b.duration_scores, s2.durations.first + i))
            return kDiff;
    for (uint64_t i = 0; i < s1.ends.count; ++i) {
        if (static_cast<int64_t>(ozm_get_u16(a.end_states, s1.ends.first + i)) - static_cast<int64_t>(s1.states.first) !=
            static_cast<int64_t>(ozm_get_u16(b.end_states, s2.ends.first + i)) - static_cast<int64_t>(s2.states.first)) {
            return kDiff;
        }
    }
    for (uint64_t i = 0; i < s1.checkpoints.count; ++i) {
        // The position is in 16-bit units, eight to a checkpoint. The first value is a state
        // reference and is compared relative to the keyword's first state; the other seven are
        // compared as stored.
        const uint64_t c1 = 8 * (s1.checkpoints.first + i), c2 = 8 * (s2.checkpoints.first + i);
        if (static_cast<int64_t>(ozm_get_u16(a.checkpoints, c1)) - static_cast<int64_t>(s1.states.first) !=
            static_cast<int64_t>(ozm_get_u16(b.checkpoints, c2)) - static_cast<int64_t>(s2.states.first)) {
            return kDiff;
        }
        for (uint64_t v = 1; v < 8; ++v)
            if (ozm_get_u16(a.checkpoints, c1 + v) != ozm_get_u16(b.checkpoints, c2 + v)) return kDiff;
    }
    if (ozm_get_i16(a.rejection_filler_thresholds, k1) != ozm_get_i16(b.rejection_filler_thresholds, k2)) return kDiff;
    if (s1.fillers.count != s2.fillers.count) return kDiff;
    for (uint64_t i = 0; i < s1.fillers.count; ++i) {
        const int32_t rc = compareStates(p1, ozm_get_u16(a.number_physical_states_index_for_filler, s1.fillers.first + i),
                                         p2, ozm_get_u16(b.number_physical_states_index_for_filler, s2.fillers.first + i));
        if (rc != OZM_COMPARE_IDENTICAL) return rc;
    }
    if (memcmp(reinterpret_cast<const uint8_t*>(a.keyword_ends_per_keywords) + 8 * k1,
               reinterpret_cast<const uint8_t*>(b.keyword_ends_per_keywords) + 8 * k2, 8) != 0 ||
        memcmp(reinterpret_cast<const uint8_t*>(a.user_threshold_seeds_per_keywords) + OZM_V5_SEED_RECORD_SIZE * k1,
               reinterpret_cast<const uint8_t*>(b.user_threshold_seeds_per_keywords) + OZM_V5_SEED_RECORD_SIZE * k2,
               OZM_V5_SEED_RECORD_SIZE) != 0 ||
        ozm_get_u16(a.rejection_window_size, k1) != ozm_get_u16(b.rejection_window_size, k2)) {
        return kDiff;
    }
    return OZM_COMPARE_IDENTICAL;
}

// ---------------------------------------------------------------------------
// Pairs.

// Association position (u * K + k) of pair `pair`; false when there is none.
bool pairPosition(const _OZM_ModelTypeV5& m, uint64_t pair, uint64_t* position) {
    // Pairs have no stored numbers: a pair's number is its rank among the non-zero entries, read
    // user by user. For K = 3 and rows 0 1 0 and 1 0 1, pairs 0, 1 and 2 are at positions 1, 3 and
    // 5. This is the inverse of ozm_count_nonzero_before; position / K gives the user.
    const uint64_t n = static_cast<uint64_t>(m.configuration.number_users) * m.configuration.number_keywords;
    const uint16_t* assoc = m.user_model.num_user_state_per_keyword;
    if (assoc == nullptr) return false;
    uint64_t seen = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (ozm_get_u16(assoc, i) == 0) continue;
        if (seen == pair) {
            *position = i;
            return true;
        }
        ++seen;
    }
    return false;
}

// The user state and impostor state of pair `pair`. The impostor entry is the
// one of the impostor flag at the pair's position (the same index as the pair
// in the layout this library writes); false when that flag is not set.
bool pairStates(const _OZM_ModelTypeV5& m, uint64_t pair, uint64_t* position, uint16_t* userState,
                uint16_t* impostorState) {
    // The presence check has to come first, as the reads below do not test their pointers. A
    // missing impostor flag is found after the position has been written, so *position may be set
    // although the result is false.
    if (!userModelPresent(m) || !pairPosition(m, pair, position)) return false;
    const _OZM_UserModelTypeV5& um = m.user_model;
    if (ozm_get_u16(um.num_impostor_state_per_keyword, *position) == 0) return false;
    *userState = ozm_get_u16(um.user_physical_state_index_per_user, pair);
    *impostorState = ozm_get_u16(um.user_physical_state_index_per_impostor,
                                 ozm_count_nonzero_before(um.num_impostor_state_per_keyword, *position));
    return true;
}

// The 16-bit matrix `m` (rows x cols) with a zero column appended, whose last
// row's new entry is `lastRowValue`.
bool widenMatrix(const uint16_t* m, uint64_t rows, uint64_t cols, uint16_t lastRowValue, Buf<uint16_t>* out) {
    // A new column moves old entries: (r, c) goes from r * cols + c to r * (cols + 1) + c. Rows 1
    // 0 and 1 1 widened with last value 1 become 1 0 0 and 1 1 1. The non-zero entries keep their
    // order and a new one can come only at the very end, so index arrays ranked by them need at
    // most one value appended.
    if (rows * cols > 0 && m == nullptr) return false;
    if (!out->alloc(rows * (cols + 1))) return false;
    for (uint64_t r = 0; r < rows; ++r) {
        copyBytes(out->data() + r * (cols + 1), m + r * cols, 2 * cols);
        (*out)[r * (cols + 1) + cols] = r + 1 == rows ? lastRowValue : 0;
    }
    return true;
}

// `old` (n elements of T, any alignment) followed by `extra` elements from `add`.
template <typename T>
bool concat(const void* old, uint64_t n, const void* add, uint64_t extra, Buf<T>* out) {
    // A null source is acceptable when nothing is to be read from it. Otherwise it gives false
    // before anything is allocated, and callers report that in the same way as a failed
    // allocation.
    if ((n > 0 && old == nullptr) || (extra > 0 && add == nullptr)) return false;
    if (!out->alloc(n + extra)) return false;
    copyBytes(out->data(), old, n * sizeof(T));
    copyBytes(out->data() + n, add, extra * sizeof(T));
    return true;
}

// Adds a 64-bit difference that may have wrapped below zero. Moving a keyword from first state 20
// to 5 gives a delta of -15 modulo 2^64, and 22 becomes 7 once cut to 16 bits.
inline uint16_t addWrap(uint16_t v, uint64_t delta) { return static_cast<uint16_t>(v + delta); }


// Writes the low byte first, one byte at a time, so a field inside a byte buffer can be set
// whatever its alignment.
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Runs setters one after another until one fails.
struct SetterChain {
    // After a failure the remaining calls do nothing and rc keeps the first error, so a long list
    // of stores needs one check at the end. Stores that already succeeded are not undone.
    _OZM_ModelType* model;
    int32_t rc = OZM_OK;

    explicit SetterChain(_OZM_ModelType* m) : model(m) {}
    void value(uint32_t id, const void* v) {
        if (rc == OZM_OK) rc = ozm_model_set_value(model, id, v);
    }
    // A count that grows before the arrays it sizes are set.
    void count(uint32_t id, uint16_t v) {
        if (rc == OZM_OK) rc = ozm_v5_store_count(model, id, v);
    }
    template <typename T>
    void array(uint32_t id, const Buf<T>& b) {
        if (rc == OZM_OK) rc = setArray(model, id, b);
    }
    // For buffers that hold records as raw bytes: count is then the number of records, not of
    // bytes. Keyword ends, for example, are 8 * (K + 1) bytes passed as K + 1.
    template <typename T>
    void array(uint32_t id, const Buf<T>& b, uint64_t count) {
        if (rc == OZM_OK) rc = setArray(model, id, b, count);
    }
};

// Roles of the entries of a keyword's part of field 613.
constexpr uint8_t kListCount = 1;
// An entry whose role stays 0 was reached after the walk broke. No state may use it as the start
// of a list, and merging copies it without renumbering.
constexpr uint8_t kListIndex = 2;

// Checks that every reference of keyword j of `b` stays inside the keyword's
// own states, lists, duration scores and checkpoints, and that it still fits
// its field once renumbered for a model with totals `t`. Fills the roles of
// the keyword's list entries.
int32_t checkKeywordReferences(const _OZM_ModelTypeV5& b, const KeywordSpans& s, const ozm_v5_totals& t,
                               Buf<uint8_t>* role) {
    const _OZM_KeywordModelTypeV5& km = b.keyword_model;
    const uint64_t N = b.keyword_physical_state.num_keyword_physical_states;
    // Roles are worked out for the whole part before a state is looked at, because a state may
    // refer to a list anywhere in the part and the test below needs to know which entries begin
    // one.
    if (!role->alloc(s.lists.count)) return OZM_ERR_FAILURE;
    ListWalk walk;
    for (uint64_t i = 0; i < s.lists.count; ++i) {
        bool isCount;
        const int32_t v = ozm_get_i16(km.prev_states_per_keywords, s.lists.first + i);
        if (walk.isIndex(v, s.lists.count - i, &isCount))
            (*role)[i] = kListIndex;
        else if (isCount)
            (*role)[i] = kListCount;
    }
    auto stateFits = [&](int64_t q) {
        return q >= 0 && s.states.has(static_cast<uint64_t>(q));
    };
    for (uint64_t i = 0; i < s.states.count; ++i) {
        const uint8_t* rec = stateRecord(b, s.states.first + i);
        const int64_t p = ozm_rd_i16(rec);
        if (p >= 0) {
            if (!stateFits(p)) return OZM_ERR_INVALID;
        } else {
            const uint64_t pos = static_cast<uint64_t>(-p);
            // A list of one is not a stored form: a single predecessor is direct.
            if (!s.lists.has(pos) || (*role)[pos - s.lists.first] != kListCount ||
                ozm_get_i16(km.prev_states_per_keywords, pos) == 1) {
                return OZM_ERR_INVALID;
            }
            // The count is known to be usable: the walk marks an entry as a count when it is not
            // negative and that many entries follow it inside the part. The loop therefore stays
            // within the keyword's lists, and a count of 0 has nothing to check.
            const uint64_t c = static_cast<uint64_t>(ozm_get_i16(km.prev_states_per_keywords, pos));
            for (uint64_t e = 1; e <= c; ++e)
                if (!stateFits(ozm_get_i16(km.prev_states_per_keywords, pos + e))) return OZM_ERR_INVALID;
            // The list keeps its distance from the start of the part. In a model without list
            // entries the very first list would land on position 0, which cannot be written as a
            // negative number, so the keyword is refused.
            const uint64_t newPos = t.prev_states + (pos - s.lists.first);
            if (newPos == 0 || newPos > kMaxListPosition) return OZM_ERR_COUNT;
        }
        const uint64_t off = ozm_rd_u16(rec + 4);
        // The first test keeps the subtraction from wrapping. With scores from 100 and a count of
        // 20, offset 112 with a span of 8 ends exactly at 20 and passes; a span of 9 does not.
        if (off < s.durations.first || off - s.durations.first + durationSpan(rec) > s.durations.count) {
            return OZM_ERR_INVALID;
        }
        if (t.duration_scores + (off - s.durations.first) > OZM_V5_MAX_DURATION_OFFSET) return OZM_ERR_COUNT;
        // Besides keeping the merged model consistent, this bound lets the merge use the value as
        // an index into its table of N mapped states without testing it again.
        if (ozm_rd_u16(rec + 6) >= N) return OZM_ERR_INVALID;
    }
    // Renumbered state indices are at most S + n - 1 and must stay i16 >= 0.
    if (s.states.count > 0 && t.states + s.states.count - 1 > kMaxStateIndex) return OZM_ERR_COUNT;
    for (uint64_t i = 0; i < s.ends.count; ++i)
        if (!stateFits(ozm_get_u16(km.end_states, s.ends.first + i))) return OZM_ERR_INVALID;
    for (uint64_t i = 0; i < s.checkpoints.count; ++i) {
        const uint64_t v = ozm_get_u16(km.checkpoints, 8 * (s.checkpoints.first + i));
        // Unlike an end state, a checkpoint may name the position just past the keyword's last
        // state. For states 10 to 14 the value 15 passes and 16 is refused.
        if (v < s.states.first || v > s.states.first + s.states.count) return OZM_ERR_INVALID;
    }
    for (uint64_t i = 0; i < s.fillers.count; ++i)
        if (ozm_get_u16(km.number_physical_states_index_for_filler, s.fillers.first + i) >= N) return OZM_ERR_INVALID;
    return OZM_OK;
}

// The decoder refuses a list of one entry when any of the first n states of
// the model uses it, n being the largest state count of a keyword. A longer
// keyword appended to `o` extends that range over states of `o` that it never
// had to pass.
bool firstStatesAvoidListsOfOne(const _OZM_ModelTypeV5& o, uint64_t newCount) {
    const _OZM_KeywordModelTypeV5& km = o.keyword_model;
    const uint64_t K = o.configuration.number_keywords;
    const uint64_t S = ozm_v5_sum_u16(km.number_states_per_keywords, K);
    const uint64_t P = ozm_v5_sum_u16(km.number_prev_states_per_keywords, K);
    // Starting from the new keyword's length gives the largest count the merged model will have.
    // If `o` has keywords of 3 and 4 states and the new one has 9, n becomes 9 and is then cut to
    // the 7 states that exist in `o`.
    uint64_t n = newCount;
    for (uint64_t k = 0; k < K; ++k) {
        const uint64_t c = ozm_get_u16(km.number_states_per_keywords, k);
        if (c > n) n = c;
    }
    if (n > S) n = S;
    for (uint64_t st = 0; st < n; ++st) {
        const int32_t p = ozm_rd_i16(stateRecord(o, st));
        if (p >= 0) continue;
        // The position is tested against the list total before the read. The appended keyword's
        // own states need no test here, as checkKeywordReferences has already refused lists of one
        // among them.
        const uint64_t at = static_cast<uint64_t>(-p);
        if (at < P && ozm_get_i16(km.prev_states_per_keywords, at) == 1) return false;
    }
    return true;
}

// Entry j of b's per-keyword array after the K entries of out's.
template <typename T>
bool appendEntry(const void* old, uint64_t K, const void* bArray, uint64_t j, Buf<T>* out) {
    // The source array must exist, while the old one may be null when K is 0. The entry is
    // addressed in bytes and copied, so the source needs no alignment for T.
    return bArray != nullptr && concat(old, K, static_cast<const uint8_t*>(bArray) + j * sizeof(T), 1, out);
}
}  // namespace

extern "C" {

// Compares states of the keyword section; the function without "inner" in its name does the same
// for the user section. The two index spaces are separate, so an index from one must not be handed
// to the other.
int32_t ozm_model_inner_physical_state_comparator_v5(const _OZM_ModelType* m1, uint16_t s1, const _OZM_ModelType* m2,
                                                     uint16_t s2) {
    if (m1 == nullptr || m2 == nullptr) return OZM_COMPARE_BAD_INDEX;
    return compareStates(keywordSection(v5(m1)), s1, keywordSection(v5(m2)), s2);
}

int32_t ozm_model_physical_state_comparator_v5(const _OZM_ModelType* m1, uint16_t s1, const _OZM_ModelType* m2,
                                               uint16_t s2) {
    if (m1 == nullptr || m2 == nullptr) return OZM_COMPARE_BAD_INDEX;
    return compareStates(userSection(v5(m1)), s1, userSection(v5(m2)), s2);
}

int32_t ozm_model_keyword_comparator_v5(const _OZM_ModelType* m1, uint32_t k1, const _OZM_ModelType* m2, uint32_t k2) {
    if (m1 == nullptr || m2 == nullptr) return OZM_COMPARE_BAD_INDEX;
    return compareKeywords(m1, k1, m2, k2);
}

// Takes pair ranks, not user or keyword indices. The keyword is not compared: the caller has to
// know already that both pairs belong to the same one, as mergeInto does by looking it up by name.
// A pair without an impostor flag gives the bad-index code.
int32_t ozm_model_active_user_comparator_v5(const _OZM_ModelType* m1, uint32_t pair1, const _OZM_ModelType* m2,
                                            uint32_t pair2) {
    if (m1 == nullptr || m2 == nullptr) return OZM_COMPARE_BAD_INDEX;
    const _OZM_ModelTypeV5& a = v5(m1);
    const _OZM_ModelTypeV5& b = v5(m2);
    uint64_t pos1, pos2;
    uint16_t user1, imp1, user2, imp2;
    if (!pairStates(a, pair1, &pos1, &user1, &imp1) || !pairStates(b, pair2, &pos2, &user2, &imp2)) {
        return OZM_COMPARE_BAD_INDEX;
    }
    Name n1, n2;
    // Dividing the position by K gives the user's row. K cannot be 0 here, since a pair was found
    // in a matrix with K columns.
    if (!userName(a, pos1 / a.configuration.number_keywords, &n1) ||
        !userName(b, pos2 / b.configuration.number_keywords, &n2)) {
        return OZM_COMPARE_BAD_INDEX;
    }
    if (!sameName(n1, n2)) return OZM_COMPARE_DIFFERENT;
    const Section u1 = userSection(a), u2 = userSection(b);
    const int32_t rc = compareStates(u1, user1, u2, user2);
    if (rc != OZM_COMPARE_IDENTICAL) return rc;
    return compareStates(u1, imp1, u2, imp2);
}

int32_t ozm_model_merge_inner_physical_state_v5(_OZM_ModelType* out, _OZM_ModelType* b, uint16_t s, uint16_t* index) {
    if (out == nullptr || b == nullptr || index == nullptr) return OZM_ERR_NULL;
    return appendPhysicalState(out, false, keywordSection(v5(b)), s, index);
}

int32_t ozm_model_merge_physical_state_v5(_OZM_ModelType* out, _OZM_ModelType* b, uint32_t s, uint16_t* index) {
    if (out == nullptr || b == nullptr || index == nullptr) return OZM_ERR_NULL;
    return appendPhysicalState(out, true, userSection(v5(b)), s, index);
}

int32_t ozm_model_insert_user_physical_state_v5(_OZM_ModelType* out, int16_t k, _OZM_ModelType* b, uint16_t userState,
                                                uint16_t impostorState, uint16_t* userIndex, uint16_t* impostorIndex) {
    (void)k;  // the states are appended after every existing one
    if (userIndex == nullptr || impostorIndex == nullptr) return OZM_ERR_NULL;
    // The user state goes first, so starting from n states the two indices are n and n + 1. If the
    // second append fails the first stays in `out`, and *userIndex is then already set.
    int32_t rc = ozm_model_merge_physical_state_v5(out, b, userState, userIndex);
    if (rc == OZM_OK) rc = ozm_model_merge_physical_state_v5(out, b, impostorState, impostorIndex);
    return rc;
}

// Overwrites the Gaussians of one state while its count stays the same, so the other states keep
// their starts and no reference changes. Complete copies are edited and stored through the
// setters; the present arrays are not written in place.
int32_t ozm_model_update_user_physical_states_v5(_OZM_ModelType* out, uint32_t s, _OZM_ModelType* b, uint16_t sB) {
    if (out == nullptr || b == nullptr) return OZM_ERR_NULL;
    const Section to = userSection(v5(out));
    const Section from = userSection(v5(b));
    if (s >= to.n || sB >= from.n) return OZM_ERR_RANGE;
    uint64_t f1, c1, f2, c2;
    if (!gaussians(to, s, &f1, &c1) || !gaussians(from, sB, &f2, &c2)) return OZM_ERR_INVALID;
    // A different number of Gaussians would shift the states that follow, and a different
    // dimension would change the row width, so neither can be replaced this way.
    if (c1 != c2 || to.dim != from.dim) return OZM_ERR_FAILURE;
    const uint64_t row = r4(to.dim);
    Buf<int32_t> weights;
    Buf<int16_t> rows[2];
    if (!weights.load(to.weights, to.g)) return OZM_ERR_FAILURE;
    copyBytes(weights.data() + f1, from.weights + f2, 4 * c1);
    for (int r = 0; r < 2; ++r) {
        if (!rows[r].load(to.rows[r], to.g * row)) return OZM_ERR_FAILURE;
        copyBytes(rows[r].data() + f1 * row, from.rows[r] + f2 * row, 2 * c1 * row);
    }
    int32_t rc = setArray(out, OZM_FIELD_USER_PHYSICAL_STATE_WEIGHT_GCONST, weights);
    if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_USER_PHYSICAL_STATE_MEANS, rows[0]);
    if (rc == OZM_OK) rc = setArray(out, OZM_FIELD_USER_PHYSICAL_STATE_INVVAR, rows[1]);
    return rc;
}

// All checks on counts and references run before the first append, so a refusal by them leaves
// `out` unchanged. From the physical-state appends on, `out` is altered step by step and a failure
// leaves it partly changed; the caller must then discard it.
int32_t ozm_model_merge_keyword_v5(_OZM_ModelType* out, _OZM_ModelType* bm, uint32_t j) {
    if (out == nullptr || bm == nullptr) return OZM_ERR_NULL;
    const _OZM_ModelTypeV5& o = v5(out);
    const _OZM_ModelTypeV5& b = v5(bm);
    if (j >= b.configuration.number_keywords) return OZM_ERR_RANGE;
    // These settings are held once per model and apply to all its keywords, so a keyword that came
    // with different values could not be represented next to the existing ones.
    if (o.header.feature_kind != b.header.feature_kind ||
        o.configuration.number_keyword_sensitivity_levels != b.configuration.number_keyword_sensitivity_levels ||
        o.configuration.forgetting_factor != b.configuration.forgetting_factor ||
        o.keyword_model.check_point_unit_frame_length != b.keyword_model.check_point_unit_frame_length ||
        o.keyword_physical_state.num_keyword_physical_states_dimension !=
            b.keyword_physical_state.num_keyword_physical_states_dimension) {
        return OZM_ERR_FAILURE;
    }
    if (!keywordModelPresent(o) || !keywordModelPresent(b) || !userModelPresent(o) || !userModelPresent(b)) {
        return OZM_ERR_FAILURE;
    }
    const uint64_t K = o.configuration.number_keywords;
    const uint64_t U = o.configuration.number_users;
    const uint64_t L = o.configuration.number_keyword_sensitivity_levels;
    const bool userDefined = j < kFlagBits && ((b.keyword_model.user_defined_keyword_bit_flags >> j) & 1u) != 0;
    // The flags word holds keywords 0-63 only.
    if (userDefined && K >= kFlagBits) return OZM_ERR_FAILURE;
    if (K + 1 > kMax16) return OZM_ERR_COUNT;

    // Totals of `out` before anything is appended. They stay valid through the physical-state
    // appends, which do not touch the keyword or user arrays, and serve below both as old array
    // sizes and as the new keyword's first positions.
    ozm_v5_totals t;
    ozm_v5_get_totals(&o, &t);
    const KeywordSpans s = spansOf(b, j);
    if (t.states + s.states.count > kMax16 || t.prev_states + s.lists.count > kMax16 ||
        t.duration_scores + s.durations.count > kMax16 || t.end_states + s.ends.count > kMax16 ||
        t.checkpoints + s.checkpoints.count > kMax16 || t.fillers + s.fillers.count > kMax16) {
        return OZM_ERR_COUNT;
    }
    Buf<uint8_t> role;
    int32_t rc = checkKeywordReferences(b, s, t, &role);
    if (rc != OZM_OK) return rc;
    if (!firstStatesAvoidListsOfOne(o, s.states.count)) return OZM_ERR_INVALID;

    // Keyword physical states: each one the keyword's states use is appended
    // once and shared; then the filler states.
    const _OZM_KeywordModelTypeV5& bk = b.keyword_model;
    Buf<uint32_t> mapped;  // b's state -> 1 + its index in out, 0 while not appended
    if (!mapped.alloc(b.keyword_physical_state.num_keyword_physical_states)) return OZM_ERR_FAILURE;
    for (uint64_t i = 0; i < s.states.count; ++i) {
        const uint16_t ps = ozm_rd_u16(stateRecord(b, s.states.first + i) + 6);
        // States of the keyword that share a physical state go on sharing it. If three states use
        // b's state 7 and it is appended as index 30, mapped[7] becomes 31 and the other two uses
        // skip the append.
        if (mapped[ps] != 0) continue;
        uint16_t index = 0;
        rc = ozm_model_merge_inner_physical_state_v5(out, bm, ps, &index);
        if (rc != OZM_OK) return rc;
        mapped[ps] = 1u + index;
    }
    Buf<uint16_t> fillers;
    if (!fillers.alloc(s.fillers.count)) return OZM_ERR_FAILURE;
    // Filler entries do not consult the mapped table: an append is made for each entry, and its
    // new index goes straight into the list of fillers.
    for (uint64_t i = 0; i < s.fillers.count; ++i) {
        const uint16_t ps = ozm_get_u16(bk.number_physical_states_index_for_filler, s.fillers.first + i);
        rc = ozm_model_merge_inner_physical_state_v5(out, bm, ps, &fillers[i]);
        if (rc != OZM_OK) return rc;
    }

    // Background state: the impostor flag of keyword j in b's last row.
    const uint64_t Kb = b.configuration.number_keywords;
    // The background row follows the rows of the users, so it starts at U * K. With 2 users and 3
    // keywords, keyword 1 has its flag at position 7.
    const uint64_t ubmAt = static_cast<uint64_t>(b.configuration.number_users) * Kb + j;
    // Brought to exactly 0 or 1 because it is used twice below: as the flag written into the
    // widened matrix and as the number of impostor indices to append.
    const uint16_t hasUbm = ozm_get_u16(b.user_model.num_impostor_state_per_keyword, ubmAt) != 0 ? 1 : 0;
    uint16_t ubmIndex = 0;
    if (hasUbm) {
        const uint16_t ubm = ozm_get_u16(b.user_model.user_physical_state_index_per_impostor,
                                         ozm_count_nonzero_before(b.user_model.num_impostor_state_per_keyword, ubmAt));
        rc = ozm_model_merge_physical_state_v5(out, bm, ubm, &ubmIndex);
        if (rc != OZM_OK) return rc;
    }

    // The keyword arrays of out with keyword j of b appended. Out's keyword
    // model is untouched by the physical-state appends above.
    const _OZM_KeywordModelTypeV5& ok = o.keyword_model;
    Buf<uint16_t> minLen, maxLen, locale, nStates, nPrev, nDur, nEnd, nCp, nFill, window;
    Buf<int16_t> thresholds, rejection, fillerThresholds, lists, durations;
    Buf<uint16_t> ends;
    Buf<uint8_t> states, checkpoints, keywordEnds, seeds;
    Name name;
    Buf<char> nameStr, names;
    // The chain stops at the first array that cannot be built. So far these are local buffers: the
    // physical states have already grown, but the keyword arrays of `out` are still the old ones.
    bool ok1 = appendEntry(ok.minimum_decision_lengths, K, bk.minimum_decision_lengths, j, &minLen) &&
               appendEntry(ok.maximum_decision_lengths, K, bk.maximum_decision_lengths, j, &maxLen) &&
               appendEntry(ok.locale_id_per_keywords, K, bk.locale_id_per_keywords, j, &locale) &&
               concat(ok.keyword_thresholds, K * L, reinterpret_cast<const uint8_t*>(bk.keyword_thresholds) + 2 * j * L,
                      L, &thresholds) &&
               appendEntry(ok.rejection_confidence_thresholds, K, bk.rejection_confidence_thresholds, j, &rejection) &&
               appendEntry(ok.number_states_per_keywords, K, bk.number_states_per_keywords, j, &nStates) &&
               appendEntry(ok.number_prev_states_per_keywords, K, bk.number_prev_states_per_keywords, j, &nPrev) &&
               appendEntry(ok.number_duration_scores_per_keywords, K, bk.number_duration_scores_per_keywords, j, &nDur) &&
               appendEntry(ok.number_end_states_per_keywords, K, bk.number_end_states_per_keywords, j, &nEnd) &&
               appendEntry(ok.number_checkpoint_per_keywords, K, bk.number_checkpoint_per_keywords, j, &nCp) &&
               appendEntry(ok.rejection_filler_thresholds, K, bk.rejection_filler_thresholds, j, &fillerThresholds) &&
               appendEntry(ok.number_filler_state_per_keyword, K, bk.number_filler_state_per_keyword, j, &nFill) &&
               appendEntry(ok.rejection_window_size, K, bk.rejection_window_size, j, &window) &&
               concat(ok.keyword_ends_per_keywords, 8 * K, reinterpret_cast<const uint8_t*>(bk.keyword_ends_per_keywords) + 8 * j,
                      8, &keywordEnds) &&
               concat(ok.user_threshold_seeds_per_keywords, OZM_V5_SEED_RECORD_SIZE * K,
                      reinterpret_cast<const uint8_t*>(bk.user_threshold_seeds_per_keywords) + OZM_V5_SEED_RECORD_SIZE * j,
                      OZM_V5_SEED_RECORD_SIZE, &seeds) &&
               keywordName(b, j, &name) && nameString(name, &nameStr) &&
               ozm_edit::namesBlob(ok.keyword_spells, ok.keyword_spells_bytes, ok.keyword_spell_lengths, K, K,
                                   nameStr.data(), &names);
    if (!ok1) return OZM_ERR_FAILURE;
    // The names area rounded up to a multiple of 4 has to fit in 16 bits: 65532 bytes pass, while
    // 65533 round up to 65536 and are refused.
    if (((names.size() + 3) & ~3ull) > kMax16) return OZM_ERR_COUNT;

    // States, lists, duration scores, end states and checkpoints, renumbered:
    // state indices by S - f_S, list positions by P - f_P, duration offsets by
    // Dd - f_Dd (all modulo 2^16 through unsigned arithmetic; the checks above
    // keep the referenced values in range).
    const uint64_t dState = t.states - s.states.first;
    const uint64_t dList = t.prev_states - s.lists.first;
    const uint64_t dDur = t.duration_scores - s.durations.first;
    const uint8_t* bStates = reinterpret_cast<const uint8_t*>(bk.states_per_keywords) + 8 * s.states.first;
    const uint8_t* bCheckpoints = reinterpret_cast<const uint8_t*>(bk.checkpoints) + 16 * s.checkpoints.first;
    if (!concat(ok.states_per_keywords, 8 * t.states, bStates, 8 * s.states.count, &states) ||
        !concat(ok.checkpoints, 16 * t.checkpoints, bCheckpoints, 16 * s.checkpoints.count, &checkpoints)) {
        return OZM_ERR_FAILURE;
    }
    if (!concat(ok.prev_states_per_keywords, t.prev_states,
                reinterpret_cast<const uint8_t*>(bk.prev_states_per_keywords) + 2 * s.lists.first, s.lists.count, &lists) ||
        !concat(ok.duration_scores, t.duration_scores,
                reinterpret_cast<const uint8_t*>(bk.duration_scores) + 2 * s.durations.first, s.durations.count,
                &durations) ||
        !concat(ok.end_states, t.end_states, reinterpret_cast<const uint8_t*>(bk.end_states) + 2 * s.ends.first,
                s.ends.count, &ends)) {
        return OZM_ERR_FAILURE;
    }
    for (uint64_t i = 0; i < s.states.count; ++i) {
        uint8_t* rec = states.data() + 8 * (t.states + i);
        const int16_t p = ozm_rd_i16(rec);
        // A list reference is stored as minus its position, so the delta is subtracted. For
        // position 25, lists starting at 20 in b and 7 list entries in `out`, the delta is -13 and
        // -25 becomes -12, which is minus (7 + 5).
        put16(rec, p >= 0 ? addWrap(static_cast<uint16_t>(p), dState) : static_cast<uint16_t>(static_cast<uint16_t>(p) - dList));
        put16(rec + 4, addWrap(ozm_rd_u16(rec + 4), dDur));
        // The lookup cannot meet an unmapped 0: the append loop above went through these same
        // states and entered the physical state of each.
        put16(rec + 6, static_cast<uint16_t>(mapped[ozm_rd_u16(rec + 6)] - 1u));
    }
    for (uint64_t i = 0; i < s.lists.count; ++i) {
        // Counts in the list part are lengths and must stay as they are; adding the state delta to
        // one would change where the following lists begin.
        if (role[i] != kListIndex) continue;
        int16_t& v = lists[t.prev_states + i];
        v = static_cast<int16_t>(addWrap(static_cast<uint16_t>(v), dState));
    }
    for (uint64_t i = 0; i < s.ends.count; ++i) ends[t.end_states + i] = addWrap(ends[t.end_states + i], dState);
    for (uint64_t i = 0; i < s.checkpoints.count; ++i) {
        uint8_t* cp = checkpoints.data() + 16 * (t.checkpoints + i);
        // Of the eight values in a checkpoint record only the first refers to a state and is
        // moved; the others were copied as they were.
        put16(cp, addWrap(ozm_rd_u16(cp), dState));
    }
    // No user gets a pair with the new keyword here, so its association column is zero. A
    // background state adds one flag at the very end of the impostor matrix, which is why its
    // index belongs at the end of the index array.
    Buf<uint16_t> fillerIndices, association, impostors, impostorStates;
    if (!concat(ok.number_physical_states_index_for_filler, t.fillers, fillers.data(), s.fillers.count, &fillerIndices) ||
        !widenMatrix(o.user_model.num_user_state_per_keyword, U, K, 0, &association) ||
        !widenMatrix(o.user_model.num_impostor_state_per_keyword, U + 1, K, hasUbm, &impostors) ||
        !concat(o.user_model.user_physical_state_index_per_impostor, t.impostors, &ubmIndex, hasUbm, &impostorStates)) {
        return OZM_ERR_FAILURE;
    }

    const uint16_t newK = static_cast<uint16_t>(K + 1);
    // The shift by K is in range, because a user-defined keyword was refused above when K had
    // reached 64.
    const uint64_t flags = ok.user_defined_keyword_bit_flags | (userDefined ? (1ull << K) : 0ull);
    const uint16_t smm = o.configuration.max_smm_buffer_size > b.configuration.max_smm_buffer_size
                             ? o.configuration.max_smm_buffer_size
                             : b.configuration.max_smm_buffer_size;
    // The order matters: the keyword count comes first, then the arrays of counts per keyword,
    // then the item arrays whose lengths follow from those counts. Keep a new field behind
    // whatever sizes it.
    SetterChain set(out);
    set.count(OZM_FIELD_NUMBER_KEYWORDS, newK);
    set.value(OZM_FIELD_MAX_SMM_BUFFER_SIZE, &smm);
    set.value(OZM_FIELD_USER_DEFINED_KEYWORD_BIT_FLAGS, &flags);
    set.array(OZM_FIELD_MINIMUM_DECISION_LENGTHS, minLen);
    set.array(OZM_FIELD_MAXIMUM_DECISION_LENGTHS, maxLen);
    set.array(OZM_FIELD_KEYWORD_SPELLS, names);
    set.array(OZM_FIELD_LOCALE_ID_PER_KEYWORDS, locale);
    set.array(OZM_FIELD_KEYWORD_THRESHOLDS, thresholds);
    set.array(OZM_FIELD_REJECTION_CONFIDENCE_THRESHOLDS, rejection);
    set.array(OZM_FIELD_NUMBER_STATES_PER_KEYWORDS, nStates);
    set.array(OZM_FIELD_NUMBER_PREV_STATES_PER_KEYWORDS, nPrev);
    set.array(OZM_FIELD_NUMBER_DURATION_SCORES_PER_KEYWORDS, nDur);
    set.array(OZM_FIELD_NUMBER_END_STATES_PER_KEYWORDS, nEnd);
    set.array(OZM_FIELD_NUMBER_CHECKPOINT_PER_KEYWORDS, nCp);
    set.array(OZM_FIELD_STATES_PER_KEYWORDS, states, t.states + s.states.count);
    set.array(OZM_FIELD_PREV_STATES_PER_KEYWORDS, lists);
    set.array(OZM_FIELD_DURATION_SCORES, durations);
    set.array(OZM_FIELD_END_STATES, ends);
    set.array(OZM_FIELD_CHECKPOINTS, checkpoints, t.checkpoints + s.checkpoints.count);
    set.array(OZM_FIELD_REJECTION_FILLER_THRESHOLDS, fillerThresholds);
    set.array(OZM_FIELD_NUMBER_FILLER_STATE_PER_KEYWORD, nFill);
    set.array(OZM_FIELD_NUMBER_PHYSICAL_STATES_INDEX_FOR_FILLER, fillerIndices);
    set.array(OZM_FIELD_KEYWORD_ENDS_PER_KEYWORDS, keywordEnds, K + 1);
    set.array(OZM_FIELD_USER_THRESHOLD_SEEDS_PER_KEYWORDS, seeds, K + 1);
    set.array(OZM_FIELD_REJECTION_WINDOW_SIZE, window);
    set.array(OZM_FIELD_NUM_USER_STATE_PER_KEYWORD, association);
    set.array(OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, impostors);
    // Without a background state the number of impostor flags is unchanged, so the present index
    // array still fits and is left alone.
    if (hasUbm) set.array(OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR, impostorStates);
    return set.rc;
}

int32_t ozm_model_merge_active_user_v5(_OZM_ModelType* out, uint16_t k, uint16_t u, _OZM_ModelType* bm, uint32_t pairB) {
    if (out == nullptr || bm == nullptr) return OZM_ERR_NULL;
    const _OZM_ModelTypeV5& o = v5(out);
    const _OZM_ModelTypeV5& b = v5(bm);
    const uint64_t K = o.configuration.number_keywords;
    const uint64_t U = o.configuration.number_users;
    const uint64_t Lu = o.configuration.number_user_sensitivity_levels;
    if (k >= K || u >= U) return OZM_ERR_RANGE;
    if (!userModelPresent(o)) return OZM_ERR_FAILURE;
    const _OZM_UserModelTypeV5& um = o.user_model;
    const uint64_t p = static_cast<uint64_t>(u) * K + k;
    // The position is tested for both matrices before anything changes. An active pair is a normal
    // refusal with its own code, whereas an impostor flag without an association means the model
    // is inconsistent.
    if (ozm_get_u16(um.num_user_state_per_keyword, p) != 0) return OZM_ERR_PAIR_ACTIVE;
    // The pair's impostor flag goes with its association entry.
    if (ozm_get_u16(um.num_impostor_state_per_keyword, p) != 0) return OZM_ERR_INVALID;
    uint64_t posB;
    uint16_t userState, impostorState;
    // pairStates would look the position up as well, but it answers a plain false. The separate
    // call distinguishes a pair number that does not exist, a range error, from a pair whose data
    // is unusable.
    if (!pairPosition(b, pairB, &posB)) return OZM_ERR_RANGE;
    if (!pairStates(b, pairB, &posB, &userState, &impostorState)) return OZM_ERR_INVALID;
    if (Lu != b.configuration.number_user_sensitivity_levels) return OZM_ERR_FAILURE;

    ozm_v5_totals t;
    ozm_v5_get_totals(&o, &t);
    if (t.active_pairs + 1 > kMax16 || t.impostors + 1 > kMax16) return OZM_ERR_COUNT;
    // The new pair's rank is the number of active entries before its position, and later pairs
    // move up by one. For K = 3 and rows 0 1 0 and 1 0 1, position 4 gives rank 2, so the old pair
    // 2 becomes pair 3. The impostor rank is counted in its own matrix.
    const uint64_t a = ozm_count_nonzero_before(um.num_user_state_per_keyword, p);
    const uint64_t ia = ozm_count_nonzero_before(um.num_impostor_state_per_keyword, p);
    const uint16_t counter = ozm_get_u16(b.user_model.update_counters, pairB);
    Buf<int16_t> row;
    // Thresholds lie in rows of Lu values, one row per pair rank, so the row begins at value Lu *
    // pairB. It is copied before `out` is changed, which lets a failure here leave the target
    // intact.
    if (!row.load(reinterpret_cast<const uint8_t*>(b.user_model.thresholds) + 2 * Lu * pairB, Lu)) {
        return OZM_ERR_FAILURE;
    }

    uint16_t userIndex = 0, impostorIndex = 0;
    int32_t rc = ozm_model_insert_user_physical_state_v5(out, static_cast<int16_t>(k), bm, userState, impostorState,
                                                         &userIndex, &impostorIndex);
    if (rc != OZM_OK) return rc;

    Buf<uint16_t> association, impostors, pairStatesOut, impostorStates, counters;
    Buf<int16_t> thresholds;
    // All the edited copies are built before the first one is stored. The insertion rank a applies
    // to the state index, the counter and, multiplied by Lu, the threshold row; inserting at
    // different ranks would attach one pair's data to another.
    if (!association.load(um.num_user_state_per_keyword, U * K) ||
        !impostors.load(um.num_impostor_state_per_keyword, (U + 1) * K) ||
        !pairStatesOut.splice(um.user_physical_state_index_per_user, t.active_pairs, a, 0, &userIndex, 1) ||
        !impostorStates.splice(um.user_physical_state_index_per_impostor, t.impostors, ia, 0, &impostorIndex, 1) ||
        !counters.splice(um.update_counters, t.active_pairs, a, 0, &counter, 1) ||
        !thresholds.splice(um.thresholds, t.active_pairs * Lu, a * Lu, 0, row.data(), Lu)) {
        return OZM_ERR_FAILURE;
    }
    // The two flags and the index, counter and threshold entries belong together, since ranks are
    // derived from the flags. Setting a flag without inserting its entries would shift the data of
    // later pairs.
    association[p] = 1;
    impostors[p] = 1;
    SetterChain set(out);
    // Each flag matrix is stored before the arrays whose lengths follow from its number of
    // non-zero entries.
    set.array(OZM_FIELD_NUM_USER_STATE_PER_KEYWORD, association);
    set.array(OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_USER, pairStatesOut);
    set.array(OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, impostors);
    set.array(OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR, impostorStates);
    set.array(OZM_FIELD_UPDATE_COUNTERS, counters);
    set.array(OZM_FIELD_USER_THRESHOLDS, thresholds);
    return set.rc;
}

int32_t ozm_model_global_header_merger(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return OZM_ERR_NULL;
    if (a->model_version != b->model_version) return OZM_ERR_FAILURE;
    // The version is all that is taken over here; the contents of `out` are filled in by the
    // version-specific merger, which requires this field to be set already.
    out->model_version = a->model_version;
    return OZM_OK;
}

int32_t ozm_model_merger(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out) {
    const int32_t rc = ozm_model_global_header_merger(a, b, out);
    if (rc != OZM_OK) return rc;
    if (out->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_FAILURE;
    return ozm_model_merger_v5(a, b, out);
}

static int32_t mergeInto(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out);

int32_t ozm_model_merger_v5(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return OZM_ERR_NULL;
    // A merged model over the payload limit would not decode: refused with 1.
    return ozm_edit::withinPayload(out, [&]() { return mergeInto(a, b, out); });
}

// Copies a into `out`, then takes b in three passes: keywords, users, pairs. A pair needs both its
// keyword and its user in `out`, so the passes cannot be swapped. Most errors arise after the copy
// and leave `out` partly merged.
static int32_t mergeInto(_OZM_ModelType* a, _OZM_ModelType* b, _OZM_ModelType* out) {
    // out is rebuilt from a copy of a: it cannot be one of the inputs.
    if (out == a || out == b) return OZM_ERR_FAILURE;
    if (a->model_version != OZM_MODEL_VERSION_5 || b->model_version != OZM_MODEL_VERSION_5 ||
        out->model_version != OZM_MODEL_VERSION_5) {
        return OZM_ERR_VERSION;
    }
    if (v5(a).configuration.ensemble != 0 || v5(b).configuration.ensemble != 0) return OZM_ERR_INVALID;
    int32_t rc = ozm_model_assigner_v5(a, out);
    if (rc != OZM_OK) return rc;
    const _OZM_ModelTypeV5& bb = v5(b);
    if (!keywordModelPresent(bb) || !userModelPresent(bb)) return OZM_ERR_FAILURE;
    // Fixed before keywords are added: b's keywords are compared with those that came from a, not
    // with ones appended earlier in the same loop, which sit at index Ka and above.
    const uint64_t Ka = v5(a).configuration.number_keywords;
    const uint64_t Kb = bb.configuration.number_keywords;
    const uint64_t Ub = bb.configuration.number_users;
    const uint16_t* assocB = bb.user_model.num_user_state_per_keyword;
    bool added = false;

    for (uint64_t j = 0; j < Kb; ++j) {
        Name nb;
        Buf<char> nameB;
        if (!keywordName(bb, j, &nb) || !nameString(nb, &nameB)) return OZM_ERR_FAILURE;
        bool identical = false;
        for (uint64_t i = 0; i < Ka && !identical; ++i) {
            const int32_t c = compareKeywords(out, i, b, j);
            if (c == OZM_COMPARE_BAD_INDEX) return OZM_ERR_FAILURE;
            Name no;
            // "Different" alone is no conflict, as unrelated keywords differ as well. It is one
            // when the names agree, because lookups by name could not tell the two keywords apart.
            if (c == OZM_COMPARE_DIFFERENT && keywordName(v5(out), i, &no) && sameName(no, nb)) {
                return OZM_ERR_MERGE_DIFFERENT_MODEL;
            }
            identical = c == OZM_COMPARE_IDENTICAL;
        }
        if (!identical) {
            rc = ozm_model_merge_keyword_v5(out, b, static_cast<uint32_t>(j));
            if (rc != OZM_OK) return rc;
            added = true;
            continue;
        }
        // The keyword is already there: a pair of b on it clashes with the
        // same user's pair in out.
        for (uint64_t u = 0; u < Ub; ++u) {
            if (ozm_get_u16(assocB, u * Kb + j) == 0) continue;
            uint16_t ko = 0, uo = 0;
            rc = ozm_model_get_keyword_index_v5(out, nameB.data(), &ko);
            if (rc != OZM_OK) return rc;
            Name nu;
            Buf<char> userB;
            if (!userName(bb, u, &nu) || !nameString(nu, &userB)) return OZM_ERR_FAILURE;
            // A user that `out` does not know cannot clash, so a failed lookup is not an error
            // here. At this point the pairs in `out` are still those copied from a.
            if (ozm_model_get_user_index_v5(out, userB.data(), &uo) == OZM_OK &&
                ozm_model_get_keyword_user_association(out, ko, uo) == 1) {
                return OZM_ERR_PAIR_ACTIVE;
            }
        }
    }
    if (Ub == 0) return added ? OZM_OK : OZM_ERR_MERGE_NOTHING_ADDED;

    for (uint64_t u = 0; u < Ub; ++u) {
        Name nu;
        Buf<char> userB;
        if (!userName(bb, u, &nu) || !nameString(nu, &userB)) return OZM_ERR_FAILURE;
        rc = ozm_model_register_user_v5(out, userB.data());
        // A user already present is shared and does not count as an addition; other failures end
        // the merge.
        if (rc == OZM_OK) added = true;
        else if (rc != OZM_ERR_USER_EXISTS) return rc;
    }

    // The rank of the current pair in b, matching pairPosition. It is right only while the loops
    // run with users outside and keywords inside and it is raised once per active entry, including
    // pairs that turn out to be there already.
    uint32_t pairB = 0;
    for (uint64_t u = 0; u < Ub; ++u) {
        for (uint64_t j = 0; j < Kb; ++j) {
            if (ozm_get_u16(assocB, u * Kb + j) == 0) continue;
            Name nk, nu;
            Buf<char> keywordB, userB;
            if (!keywordName(bb, j, &nk) || !nameString(nk, &keywordB) || !userName(bb, u, &nu) ||
                !nameString(nu, &userB)) {
                return OZM_ERR_FAILURE;
            }
            uint16_t ko = 0, uo = 0;
            // Indices of b mean nothing in `out`, where keywords and users may sit at other
            // positions, so both are found again by name for each pair.
            rc = ozm_model_get_keyword_index_v5(out, keywordB.data(), &ko);
            if (rc != OZM_OK) return rc;
            rc = ozm_model_get_user_index_v5(out, userB.data(), &uo);
            if (rc != OZM_OK) return rc;
            if (ozm_model_get_keyword_user_association(out, ko, uo) == 1) {
                const _OZM_ModelTypeV5& o = v5(out);
                // Computed from the live model each time, because a pair inserted in an earlier
                // round shifts the ranks of those behind it.
                const uint32_t pairOut = ozm_count_nonzero_before(
                    o.user_model.num_user_state_per_keyword, static_cast<uint64_t>(uo) * o.configuration.number_keywords + ko);
                const int32_t c = ozm_model_active_user_comparator_v5(out, pairOut, b, pairB);
                if (c == OZM_COMPARE_BAD_INDEX) return OZM_ERR_FAILURE;
                // An existing pair is accepted when its user name and both physical states match;
                // it is then skipped and does not count as an addition.
                if (c == OZM_COMPARE_DIFFERENT) return OZM_ERR_PAIR_ACTIVE;
            } else {
                rc = ozm_model_merge_active_user_v5(out, ko, uo, b, pairB);
                if (rc != OZM_OK) return rc;
                added = true;
            }
            ++pairB;
        }
    }
    // The separate code tells the caller that b brought no new keyword, user or pair, as when a
    // model is merged with an equal one that has no pairs.
    return added ? OZM_OK : OZM_ERR_MERGE_NOTHING_ADDED;
}

}  // extern "C"
