// Field setters by id, their dispatch tables, and the deep copy built on them.
#include "model_format/ozm_setters_v5.h"

#include <stdlib.h>
#include <string.h>

#include "model_format/ozm_query_v5.h"

namespace {

// Largest value a 16-bit count can hold. Sums of per-keyword counts, the padded size of a names
// blob and the number of active pairs are checked against it.
constexpr uint64_t kMax16 = 0xFFFFu;
// An expected count no 32-bit count can match: a total that does not fit its
// 16-bit indices refuses every count with 5.
constexpr uint64_t kUnmatchable = ~0ull;

// Rounds up to an even number by adding 1 and clearing the lowest bit: 5 becomes 6, and 6 stays 6.
// The 64-bit argument keeps the addition from wrapping for a 32-bit count.
uint64_t r2(uint64_t x) { return (x + 1) & ~1ull; }
// Gives the stored width of a parameter row, in groups of four: for 10, 13 with its two low bits
// cleared is 12. Zero stays zero.
uint64_t r4(uint64_t x) { return (x + 3) & ~3ull; }

// A sum of 65535 passes as it is, while 65536 becomes kUnmatchable. The setter's ordinary count
// comparison then fails, so overflow needs no separate error path.
uint64_t total16(uint64_t sum) { return sum > kMax16 ? kUnmatchable : sum; }

// Widened to 64 bits so that products such as keywords times levels are not computed in int, which
// 65535 * 65535 would overflow.
uint64_t keywordCount(const _OZM_ModelTypeV5* b) { return b->configuration.number_keywords; }

// Expected length of an array whose per-keyword lengths are held in `counts`: {3, 2} gives 5. It
// sums number_keywords entries, so the count array must have been set for the current number of
// keywords.
uint64_t keywordSum(const _OZM_ModelTypeV5* b, const uint16_t* counts) {
    return total16(ozm_v5_sum_u16(counts, keywordCount(b)));
}

// Allocates a zeroed block of `blockBytes` tracked by the body, copies
// `copyBytes` of `data` into it and points `field` at it.
template <typename T>
int32_t storeBlock(_OZM_ModelTypeV5* b, T** field, const void* data, uint64_t copyBytes, uint64_t blockBytes) {
    // ozm_malloc takes a signed 32-bit size. A larger block has to be refused before the cast,
    // which could otherwise turn the size into a negative or shortened one.
    if (blockBytes > 0x7FFFFFFFull) return OZM_ERR_FAILURE;
    // The field is redirected only after the new block is filled, so a failed allocation leaves
    // the old array in use. The replaced block is not released here.
    void* block = ozm_malloc(b, static_cast<int32_t>(blockBytes));
    if (block == nullptr) return OZM_ERR_FAILURE;
    // Clearing the whole block first makes the bytes between copyBytes and blockBytes zero
    // padding: five 4-byte counts in a 24-byte block leave the last 4 bytes zero.
    memset(block, 0, static_cast<size_t>(blockBytes));
    // memcpy must not be given a null pointer even for zero bytes, and setRows and setNames pass
    // null data when they only want a cleared block.
    if (copyBytes != 0) memcpy(block, data, static_cast<size_t>(copyBytes));
    *field = static_cast<T*>(block);
    return OZM_OK;
}

// An array of exactly `expected` elements of `width` bytes.
template <typename T>
int32_t setExact(_OZM_ModelTypeV5* b, T** field, const void* data, uint32_t count, uint64_t expected,
                 uint32_t width) {
    // Null is an error only when there is something to read. Null with a count of 0 goes on to the
    // comparison below, which accepts it if the model expects no elements.
    if (data == nullptr && count > 0) return OZM_ERR_NULL;
    if (count != expected) return OZM_ERR_COUNT;
    // Widened before multiplying: 65535 keywords times 65535 levels is a count that fits 32 bits,
    // but its size at 2 bytes each does not. storeBlock then refuses the size instead of seeing a
    // wrapped one.
    const uint64_t bytes = static_cast<uint64_t>(count) * width;
    return storeBlock(b, field, data, bytes, bytes);
}

// The count must equal the current number_keywords, so that number has to be set first. `count` is
// in elements or records; `width` is the size of one of them in bytes.
template <typename T>
int32_t setPerKeyword(_OZM_ModelTypeV5* b, T** field, const void* data, uint32_t count, uint32_t width) {
    return setExact(b, field, data, count, keywordCount(b), width);
}

// Gaussian counts per physical state: n values, or an even count not below n
// (padding given by the caller); stored in r2(count) u32.
int32_t setGaussCounts(_OZM_ModelTypeV5* b, uint32_t** field, const void* data, uint32_t count, uint64_t n) {
    if (data == nullptr && count > 0) return OZM_ERR_NULL;
    // For n = 5 the counts 5, 6 and 8 pass, 7 is refused as odd and 4 as too short. Values beyond
    // n are stored as the caller gave them.
    if (count != n && (count % 2 != 0 || count < n)) return OZM_ERR_COUNT;
    // An odd count gains one zero word: 5 values fill 20 bytes of a 24-byte block. At least r2(n)
    // words are therefore present, which is what countFits assumes when it compares rounded
    // counts.
    return storeBlock(b, field, data, 4ull * count, 4 * r2(count));
}

// Parameter rows: rows * r4(dim) values copied as they are, or rows * dim
// values repacked into rows of r4(dim) with zeros at each row end.
int32_t setRows(_OZM_ModelTypeV5* b, int16_t** field, const void* data, uint32_t count, uint64_t rows,
                uint64_t dim) {
    if (data == nullptr && count > 0) return OZM_ERR_NULL;
    // Stored row width. With dim 10 a row takes 12 values, so 3 rows occupy 36 values, or 72
    // bytes, whichever of the two forms the caller passes.
    const uint64_t padded = r4(dim);
    const uint64_t bytes = 2 * rows * padded;
    // When dim is a multiple of 4 both forms have the same length and this plain copy serves for
    // both. Otherwise the values at the row ends are kept as given, zero or not.
    if (count == rows * padded) return storeBlock(b, field, data, bytes, bytes);
    if (count != rows * dim) return OZM_ERR_COUNT;
    int16_t* block = nullptr;
    // A null source with 0 bytes asks for a cleared block, so the values the loop skips at each
    // row end stay zero. The local pointer keeps the field unchanged until the rows are in place.
    const int32_t rc = storeBlock(b, &block, nullptr, 0, bytes);
    if (rc != OZM_OK) return rc;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    // Source rows lie dim values apart, stored rows `padded` values apart. For dim 10, row 2 is
    // read from byte 40 and written from value 24, which leaves values 34 and 35 zero.
    for (uint64_t r = 0; r < rows; ++r) {
        memcpy(block + r * padded, src + 2 * r * dim, static_cast<size_t>(2 * dim));
    }
    *field = block;
    return OZM_OK;
}

// Names blob holding exactly n NUL-terminated names: stores their lengths
// (with the NUL) and the blob padded with zeros to r4(count) bytes.
int32_t setNames(_OZM_ModelTypeV5* b, uint16_t** lengthsField, char** namesField, uint16_t* bytesField,
                 const void* data, uint32_t count, uint64_t n) {
    if (data == nullptr && count > 0) return OZM_ERR_NULL;
    // An empty blob is valid only for a model without names. The NUL check further down looks at
    // non-empty blobs only, so this case must be caught here.
    if (count == 0 && n != 0) return OZM_ERR_COUNT;
    // The rounded size goes into a 16-bit field, so it is the rounded size that is limited: 65532
    // bytes pass, while 65533 round up to 65536 and are refused.
    if (r4(count) > kMax16) return OZM_ERR_COUNT;
    const uint8_t* blob = static_cast<const uint8_t*>(data);
    // The first pass only validates, before anything is allocated. `start` is the first byte of
    // the current name, and each NUL ends one name, so two NULs in a row make an empty name of
    // length 1.
    uint64_t nuls = 0;
    uint64_t start = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (blob[i] != 0) continue;
        if (i + 1 - start > kMax16) return OZM_ERR_COUNT;
        ++nuls;
        start = i + 1;
    }
    // Padding zeros count as names too: "ab" followed by two NULs holds two names and is refused
    // for n = 1. Callers have to pass the length without padding, as namesCount arranges for the
    // deep copy.
    if (count >= 1 && nuls != n) return OZM_ERR_COUNT;
    // Both blocks are made before any field changes, so a failed allocation
    // leaves the names as they were.
    uint16_t* lengths = nullptr;
    char* names = nullptr;
    int32_t rc = storeBlock(b, &lengths, nullptr, 0, 2 * n);
    if (rc == OZM_OK) rc = storeBlock(b, &names, data, count, r4(count));
    if (rc != OZM_OK) return rc;
    uint64_t found = 0;
    start = 0;
    // The second pass records the lengths. For the names "ab" and "c" the blob has 5 bytes, the
    // lengths are 3 and 2, and the stored byte count is the padded 8, not 5.
    for (uint64_t i = 0; i < count && found < n; ++i) {
        if (blob[i] != 0) continue;
        const uint16_t len = static_cast<uint16_t>(i + 1 - start);
        memcpy(lengths + found, &len, 2);
        ++found;
        start = i + 1;
    }
    *lengthsField = lengths;
    *namesField = names;
    *bytesField = static_cast<uint16_t>(r4(count));
    return OZM_OK;
}

// Copies as many bytes as the field has, so the caller must supply that many; the pointer needs no
// alignment. The value itself is not checked, which is why counts that size arrays go through
// setCount instead.
template <typename F>
int32_t setField(F* field, const void* value) {
    if (value == nullptr) return OZM_ERR_NULL;
    memcpy(field, value, sizeof(F));
    return OZM_OK;
}

// Whether an already-set array holds what a new count asks of it. Every array
// holds at least what the counts asked when it was decoded or set, and a
// count is never raised past what its set arrays hold, so comparing the new
// need with the need under the current counts is enough.
bool holds(const void* array, uint64_t newNeed, uint64_t oldNeed) { return array == nullptr || newNeed <= oldNeed; }

// Whether count `id` (300-303, 400-402, 500-502) may become `v` without
// making the size function or the serializer read past an array it sizes.
bool countFits(const _OZM_ModelTypeV5* b, uint32_t id, uint64_t v) {
    const _OZM_ConfigurationTypeV5& c = b->configuration;
    const _OZM_KeywordModelTypeV5& km = b->keyword_model;
    const _OZM_UserModelTypeV5& um = b->user_model;
    const _OZM_KeywordPhysicalStateTypeV5& kp = b->keyword_physical_state;
    const _OZM_UserPhysicalStateTypeV5& up = b->user_physical_state;
    // The values before the change, in 64 bits so that U * K and (U + 1) * K do not overflow.
    const uint64_t K = c.number_keywords, U = c.number_users;
    switch (id) {
        case OZM_FIELD_NUMBER_KEYWORDS: {
            // Every per-keyword array, the association and the impostor flags;
            // the totals S, P, Dd, E, C and F are sums over K entries.
            if (v <= K) return true;
            // Raising the number is all or nothing: if one of these arrays is set, it was sized
            // for K entries and would be read for more. The number of keywords therefore has to be
            // raised before the first per-keyword array is set.
            const void* arrays[] = {km.minimum_decision_lengths, km.maximum_decision_lengths,
                                    km.keyword_spell_lengths, km.locale_id_per_keywords, km.keyword_thresholds,
                                    km.rejection_confidence_thresholds, km.number_states_per_keywords,
                                    km.number_prev_states_per_keywords, km.number_duration_scores_per_keywords,
                                    km.number_end_states_per_keywords, km.number_checkpoint_per_keywords,
                                    km.rejection_filler_thresholds, km.number_filler_state_per_keyword,
                                    km.keyword_ends_per_keywords, km.user_threshold_seeds_per_keywords,
                                    km.rejection_window_size, um.num_user_state_per_keyword,
                                    um.num_impostor_state_per_keyword};
            for (const void* a : arrays)
                if (a != nullptr) return false;
            return true;
        }
        // The impostor counts have one row more than there are users. With K = 3, going from 2 to
        // 3 users needs 9 user cells instead of 6 and 12 impostor cells instead of 9, so it is
        // refused once either array is set.
        case OZM_FIELD_NUMBER_USERS:
            return holds(um.user_spell_lengths, v, U) && holds(um.num_user_state_per_keyword, v * K, U * K) &&
                   holds(um.num_impostor_state_per_keyword, (v + 1) * K, (U + 1) * K);
        // With 3 keywords and thresholds stored for 2 levels, 6 values are held; 3 levels would
        // need 9 and are refused. After lowering to 1, going back to 2 is refused as well, because
        // the comparison uses the current number and not the size of the block.
        case OZM_FIELD_NUMBER_KEYWORD_SENSITIVITY_LEVELS:
            return holds(km.keyword_thresholds, K * v, K * c.number_keyword_sensitivity_levels);
        // User thresholds are sized by active pairs, not by U * K. The cast is needed because two
        // 16-bit fields would otherwise be multiplied as int.
        case OZM_FIELD_NUMBER_USER_SENSITIVITY_LEVELS:
            return holds(um.thresholds, c.number_active_users * v,
                         static_cast<uint64_t>(c.number_active_users) * c.number_user_sensitivity_levels);
        // Comparing rounded counts admits a rise into the padding: 3 to 4 states passes, since
        // four words are stored for 3, while 4 to 5 needs six words and is refused when the array
        // is set.
        case OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES:
            return holds(kp.gauss_offset, r2(v), r2(kp.num_keyword_physical_states));
        // The row width stays the same and the number of rows changes. With dimension 10 a row has
        // 12 values, so going from 5 to 6 rows asks for 72 values where 60 are held.
        case OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_TOTAL_GAUSSIAN: {
            const uint64_t row = r4(kp.num_keyword_physical_states_dimension);
            return holds(kp.inner_product_params, v * row, kp.num_keyword_physical_states_total_gaussian * row);
        }
        // The number of rows is unchanged and drops out of the comparison, leaving the padded
        // widths: 10 to 12 passes because both take 12 values, while 12 to 13 needs 16 and is
        // refused.
        case OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_DIMENSION:
            return holds(kp.inner_product_params, r4(v), r4(kp.num_keyword_physical_states_dimension));
        case OZM_FIELD_NUM_USER_PHYSICAL_STATES:
            return holds(up.gauss_offset, r2(v), r2(up.num_user_physical_states));
        // Three arrays share this count but are padded differently. Going from 5 to 8 fits
        // weight_gconst, as both round to 8, but means and invvar have no spare rows and refuse it
        // unless the row width is 0.
        case OZM_FIELD_NUM_USER_PHYSICAL_STATES_TOTAL_GAUSSIAN: {
            const uint64_t Gu = up.num_user_physical_states_total_gaussian;
            const uint64_t row = r4(up.num_user_physical_states_dimension);
            return holds(up.weight_gconst, r4(v), r4(Gu)) && holds(up.means, v * row, Gu * row) &&
                   holds(up.invvar, v * row, Gu * row);
        }
        // means and invvar have the same row width but are set separately. An array that is still
        // null puts no limit on the new dimension.
        case OZM_FIELD_NUM_USER_PHYSICAL_STATES_DIMENSION: {
            const uint64_t row = r4(up.num_user_physical_states_dimension);
            return holds(up.means, r4(v), row) && holds(up.invvar, r4(v), row);
        }
        default:
            return true;
    }
}

// A count field: refused with 5 when the arrays it sizes do not hold it.
int32_t setCount(_OZM_ModelTypeV5* b, uint16_t* field, uint32_t id, const void* value) {
    if (value == nullptr) return OZM_ERR_NULL;
    uint16_t v = 0;
    // The value is read into a local first because countFits compares it with the old field, which
    // must still be intact. Exactly 2 bytes are read, at whatever alignment.
    memcpy(&v, value, sizeof v);
    if (!countFits(b, id, v)) return OZM_ERR_COUNT;
    *field = v;
    return OZM_OK;
}

// Whether the count array `id` (607-611, 618, 703, 705) holding these
// `count` values asks no more of an array already set than it holds: its
// total (the sum of the values) sizes that array in the writer. A count that
// does not match the model is left to the setter, which refuses it.
bool countArrayFits(const _OZM_ModelTypeV5* b, uint32_t id, const void* data, uint32_t count) {
    const _OZM_KeywordModelTypeV5& km = b->keyword_model;
    const _OZM_UserModelTypeV5& um = b->user_model;
    const uint64_t K = b->configuration.number_keywords, U = b->configuration.number_users;
    ozm_v5_totals t;
    // Totals under the counts now in the model, taken before the new count array replaces one of
    // them.
    ozm_v5_get_totals(b, &t);
    const void* arrays[3] = {nullptr, nullptr, nullptr};
    // `expected` is the length the new count array must have, K unless a case changes it. `was` is
    // the total that the dependent arrays in `arrays` are known to hold.
    uint64_t expected = K, was = 0;
    switch (id) {
        case OZM_FIELD_NUMBER_STATES_PER_KEYWORDS: arrays[0] = km.states_per_keywords; was = t.states; break;
        case OZM_FIELD_NUMBER_PREV_STATES_PER_KEYWORDS: arrays[0] = km.prev_states_per_keywords; was = t.prev_states; break;
        case OZM_FIELD_NUMBER_DURATION_SCORES_PER_KEYWORDS: arrays[0] = km.duration_scores; was = t.duration_scores; break;
        case OZM_FIELD_NUMBER_END_STATES_PER_KEYWORDS: arrays[0] = km.end_states; was = t.end_states; break;
        case OZM_FIELD_NUMBER_CHECKPOINT_PER_KEYWORDS: arrays[0] = km.checkpoints; was = t.checkpoints; break;
        case OZM_FIELD_NUMBER_FILLER_STATE_PER_KEYWORD:
            arrays[0] = km.number_physical_states_index_for_filler;
            was = t.fillers;
            break;
        // These counts size three arrays: the index list, the counters with one entry per active
        // pair, and the thresholds with one entry per pair and level. The levels do not change
        // here, so one comparison of sums covers all three.
        case OZM_FIELD_NUM_USER_STATE_PER_KEYWORD:
            arrays[0] = um.user_physical_state_index_per_user;
            arrays[1] = um.update_counters;
            arrays[2] = um.thresholds;
            expected = U * K;
            was = t.active_pairs;
            break;
        case OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD:
            arrays[0] = um.user_physical_state_index_per_impostor;
            expected = (U + 1) * K;
            was = t.impostors;
            break;
        default:
            return true;
    }
    // Returning true is not acceptance: the setter runs next and gives its own code, OZM_ERR_NULL
    // for missing data or OZM_ERR_COUNT for a wrong length. The test must also come before the sum
    // below, which reads `count` values.
    if (count != expected || data == nullptr) return true;
    // With no dependent array set the total may grow freely. This is the normal order when
    // building a model: the counts first, then the arrays they size.
    if (arrays[0] == nullptr && arrays[1] == nullptr && arrays[2] == nullptr) return true;
    // Only the total matters, not how it is spread. If the counts were {3, 2} and the states are
    // set, {1, 4} passes with 5 and {4, 2} is refused with 6.
    return ozm_v5_sum_u16(static_cast<const uint16_t*>(data), count) <= was;
}

// Maps an id to the count field itself, for the same ids that countFits handles. Other ids give
// null, which ozm_v5_store_count reports as an unknown id.
uint16_t* countField(_OZM_ModelTypeV5* b, uint32_t id) {
    switch (id) {
        case OZM_FIELD_NUMBER_KEYWORDS: return &b->configuration.number_keywords;
        case OZM_FIELD_NUMBER_USERS: return &b->configuration.number_users;
        case OZM_FIELD_NUMBER_KEYWORD_SENSITIVITY_LEVELS: return &b->configuration.number_keyword_sensitivity_levels;
        case OZM_FIELD_NUMBER_USER_SENSITIVITY_LEVELS: return &b->configuration.number_user_sensitivity_levels;
        case OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES: return &b->keyword_physical_state.num_keyword_physical_states;
        case OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_TOTAL_GAUSSIAN:
            return &b->keyword_physical_state.num_keyword_physical_states_total_gaussian;
        case OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_DIMENSION:
            return &b->keyword_physical_state.num_keyword_physical_states_dimension;
        case OZM_FIELD_NUM_USER_PHYSICAL_STATES: return &b->user_physical_state.num_user_physical_states;
        case OZM_FIELD_NUM_USER_PHYSICAL_STATES_TOTAL_GAUSSIAN:
            return &b->user_physical_state.num_user_physical_states_total_gaussian;
        case OZM_FIELD_NUM_USER_PHYSICAL_STATES_DIMENSION:
            return &b->user_physical_state.num_user_physical_states_dimension;
        default: return nullptr;
    }
}

// Searches from the front, so a table need not be sorted by id, and the first entry would win if
// an id were repeated. Null means the table has no such id.
template <typename Entry>
const Entry* findEntry(const Entry* table, int n, uint32_t id) {
    for (int i = 0; i < n; ++i)
        if (table[i].id == id) return &table[i];
    return nullptr;
}

// ozm_model_set_value uses the global table's entry for such an id without a null test, so each id
// in this range needs an entry in that table.
bool isGlobalId(uint32_t id) { return id >= OZM_FIELD_MAGIC_NUMBER && id <= OZM_FIELD_MODEL_VERSION; }

// ---------------------------------------------------------------------------
// Deep copy helpers.

// Collects the first non-zero result of the setters a section copy runs; a
// setter only runs while the destination still has version 5.
struct Copier {
    // The setters compare counts with the fields of this model, so the count fields a section
    // depends on must be copied into it before set is called.
    _OZM_ModelType* dst;
    int32_t rc;
    // Later errors are dropped, but later setters still run: one refused field does not stop the
    // rest of the section from being copied.
    void take(int32_t r) {
        if (rc == OZM_OK) rc = r;
    }
    // Goes past the check in ozm_model_set_array because the destination may still hold arrays of
    // its old size. Raising a total from 5 to 9 would be refused there, although the matching
    // array follows a few calls later.
    void set(uint32_t id, const void* data, uint64_t count) {
        if (dst->model_version != OZM_MODEL_VERSION_5) return;
        // Counts that do not fit 32 bits cannot match any field.
        take(count > 0xFFFFFFFFull ? OZM_ERR_COUNT
                                   : ozm_v5_set_array_unchecked(dst, id, data, static_cast<uint32_t>(count)));
    }
    // Sets rows of r4(dim) values from `src` through a temporary unpadded copy
    // (the setter pads them again with zeros).
    void setRows(uint32_t id, const int16_t* src, uint64_t rows, uint64_t dim) {
        // Number of values without row padding. For 3 rows of 10 it is 30, which the setter
        // recognises as the unpadded form, so stray values in the source's padding do not reach
        // the copy.
        const uint64_t n = rows * dim;
        // There is nothing to repack. A null source with n above 0 is still passed on, so that the
        // setter answers with OZM_ERR_NULL.
        if (src == nullptr || n == 0) {
            set(id, src, n);
            return;
        }
        // The temporary comes from malloc and not from the body's allocator, so it can be freed as
        // soon as the setter has made its own copy.
        int16_t* tmp = static_cast<int16_t*>(malloc(static_cast<size_t>(2 * n)));
        if (tmp == nullptr) {
            take(OZM_ERR_FAILURE);
            return;
        }
        // The loop below is the reverse of the repacking in the setter: for dim 10, rows start 24
        // bytes apart in the source and 20 bytes apart in the temporary.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(src);
        for (uint64_t r = 0; r < rows; ++r) memcpy(tmp + r * dim, p + 2 * r * r4(dim), static_cast<size_t>(2 * dim));
        set(id, tmp, n);
        free(tmp);
    }
};

// Bytes of a names area the copy hands to a names setter: the summed lengths,
// without the padding, never beyond the area.
uint64_t namesCount(const uint16_t* lengths, uint64_t n, uint64_t areaBytes) {
    // Lengths 3 and 2 in an 8-byte area give 5. Passing all 8 bytes would make setNames count the
    // three padding zeros as further names and refuse them. The cap on the next statement applies
    // when the lengths add up to more than the area.
    const uint64_t sum = ozm_v5_sum_u16(lengths, n);
    return sum < areaBytes ? sum : areaBytes;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Value setters.

int32_t set_global_header_magic_number(_OZM_ModelType* m, const void* v) { return setField(&m->magic_number, v); }
// Stored as given; nothing here compares it with the size of the body.
int32_t set_global_header_payload_bytes(_OZM_ModelType* m, const void* v) { return setField(&m->payload_bytes, v); }
// Changes the number only and leaves the body as it is. Once it is not 5, ids outside the global
// range are refused with OZM_ERR_VERSION until 5 is set again through this id.
int32_t set_global_header_model_version(_OZM_ModelType* m, const void* v) { return setField(&m->model_version, v); }

int32_t set_header_feature_kind_v5(_OZM_ModelTypeV5* b, const void* v) { return setField(&b->header.feature_kind, v); }
// Call this before the per-keyword array setters, which compare their count with this field.
// Lowering it later is accepted and leaves the arrays in place, with fewer of their entries in
// use.
int32_t set_configuration_number_keywords_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->configuration.number_keywords, OZM_FIELD_NUMBER_KEYWORDS, v);
}
// Leaves number_active_users as it was. That field is recomputed when the user state counts (703)
// are set.
int32_t set_configuration_number_users_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->configuration.number_users, OZM_FIELD_NUMBER_USERS, v);
}
// Has to be non-zero before the keyword thresholds (605) can be set, since their setter refuses a
// model without levels.
int32_t set_configuration_number_keyword_sensitivity_levels_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->configuration.number_keyword_sensitivity_levels, OZM_FIELD_NUMBER_KEYWORD_SENSITIVITY_LEVELS, v);
}
int32_t set_configuration_number_user_sensitivity_levels_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->configuration.number_user_sensitivity_levels, OZM_FIELD_NUMBER_USER_SENSITIVITY_LEVELS, v);
}
// The fields from here to id 312 size none of the arrays handled here, so they go through setField
// without a fit check.
int32_t set_configuration_keyword_gmap_scale_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.keyword_gmap_scale, v);
}
int32_t set_configuration_keyword_gmap_ratio_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.keyword_gmap_ratio, v);
}
int32_t set_configuration_user_gmap_scale_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.user_gmap_scale, v);
}
int32_t set_configuration_user_gmap_ratio_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.user_gmap_ratio, v);
}
int32_t set_configuration_duration_score_scale_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.duration_score_scale, v);
}
int32_t set_configuration_frame_skip_rate_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.frame_skip_rate, v);
}
int32_t set_configuration_max_number_of_processing_frame_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.max_number_of_processing_frame, v);
}
int32_t set_configuration_max_smm_buffer_size_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.max_smm_buffer_size, v);
}
int32_t set_configuration_forgetting_factor_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->configuration.forgetting_factor, v);
}
// Ids 400 to 402 come before the arrays 403 and 404, whose setters take the number of states, the
// rows and the row width from these fields.
int32_t set_num_keyword_physical_states_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->keyword_physical_state.num_keyword_physical_states, OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES, v);
}
int32_t set_num_keyword_physical_states_total_gaussian_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->keyword_physical_state.num_keyword_physical_states_total_gaussian, OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_TOTAL_GAUSSIAN, v);
}
int32_t set_num_keyword_physical_states_dimension_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->keyword_physical_state.num_keyword_physical_states_dimension, OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_DIMENSION, v);
}
// Ids 500 to 502 likewise come before the arrays 503 to 506. Once those are set, a rise is
// accepted only as far as their padding allows.
int32_t set_num_user_physical_states_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->user_physical_state.num_user_physical_states, OZM_FIELD_NUM_USER_PHYSICAL_STATES, v);
}
int32_t set_num_user_physical_states_total_gaussian_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->user_physical_state.num_user_physical_states_total_gaussian, OZM_FIELD_NUM_USER_PHYSICAL_STATES_TOTAL_GAUSSIAN, v);
}
int32_t set_num_user_physical_states_dimension_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setCount(b, &b->user_physical_state.num_user_physical_states_dimension, OZM_FIELD_NUM_USER_PHYSICAL_STATES_DIMENSION, v);
}
int32_t set_keyword_model_check_point_unit_frame_length_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->keyword_model.check_point_unit_frame_length, v);
}
int32_t set_keyword_model_user_defined_keyword_bit_flags_v5(_OZM_ModelTypeV5* b, const void* v) {
    return setField(&b->keyword_model.user_defined_keyword_bit_flags, v);
}

// ---------------------------------------------------------------------------
// Array setters.

int32_t set_keyword_physical_state_gauss_offset_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setGaussCounts(b, &b->keyword_physical_state.gauss_offset, d, n,
                          b->keyword_physical_state.num_keyword_physical_states);
}
// One row per Gaussian. For 3 Gaussians of dimension 10, n may be 30, or 36 with the row padding
// included; another count is refused.
int32_t set_keyword_physical_state_inner_product_params_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    const _OZM_KeywordPhysicalStateTypeV5& s = b->keyword_physical_state;
    return setRows(b, &b->keyword_physical_state.inner_product_params, d, n,
                   s.num_keyword_physical_states_total_gaussian, s.num_keyword_physical_states_dimension);
}
int32_t set_user_physical_state_gauss_offset_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setGaussCounts(b, &b->user_physical_state.gauss_offset, d, n,
                          b->user_physical_state.num_user_physical_states);
}
// Works like setGaussCounts, but in groups of four: for 6 Gaussians n may be 6, 8 or 12, while 7
// and 10 are refused. Six values are stored in eight 32-bit words, the last two zero.
int32_t set_user_physical_state_weight_gconst_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    if (d == nullptr && n > 0) return OZM_ERR_NULL;
    const uint64_t Gu = b->user_physical_state.num_user_physical_states_total_gaussian;
    if (n != Gu && (n % 4 != 0 || n < Gu)) return OZM_ERR_COUNT;
    return storeBlock(b, &b->user_physical_state.weight_gconst, d, 4ull * n, 4 * r4(n));
}
// means and invvar are separate blocks with the same shape, so either can be replaced without
// touching the other. Each accepts padded or unpadded rows.
int32_t set_user_physical_state_means_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    const _OZM_UserPhysicalStateTypeV5& s = b->user_physical_state;
    return setRows(b, &b->user_physical_state.means, d, n, s.num_user_physical_states_total_gaussian,
                   s.num_user_physical_states_dimension);
}
int32_t set_user_physical_state_invvar_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    const _OZM_UserPhysicalStateTypeV5& s = b->user_physical_state;
    return setRows(b, &b->user_physical_state.invvar, d, n, s.num_user_physical_states_total_gaussian,
                   s.num_user_physical_states_dimension);
}

int32_t set_keyword_model_minimum_decision_lengths_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.minimum_decision_lengths, d, n, 2);
}
int32_t set_keyword_model_maximum_decision_lengths_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.maximum_decision_lengths, d, n, 2);
}
// Here n is the length of the blob in bytes, not a number of keywords. One call fills the names,
// their lengths and the padded byte count, so the three stay in agreement.
int32_t set_keyword_model_keyword_spells_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_KeywordModelTypeV5& m = b->keyword_model;
    return setNames(b, &m.keyword_spell_lengths, &m.keyword_spells, &m.keyword_spells_bytes, d, n, keywordCount(b));
}
int32_t set_keyword_model_locale_id_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.locale_id_per_keywords, d, n, 2);
}
int32_t set_keyword_model_keyword_thresholds_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    const uint64_t L = b->configuration.number_keyword_sensitivity_levels;
    // Without levels the call is refused whatever the count, including 0, where setExact would
    // have taken an empty array as matching.
    if (L == 0) return OZM_ERR_NULL;
    return setExact(b, &b->keyword_model.keyword_thresholds, d, n, keywordCount(b) * L, 2);
}
int32_t set_keyword_model_rejection_confidence_thresholds_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.rejection_confidence_thresholds, d, n, 2);
}
// The sum of these values is the length that id 612 must have, so this array is set first. Only
// ozm_model_set_array compares the new sum with a states array already present; a direct call does
// not.
int32_t set_keyword_model_number_states_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.number_states_per_keywords, d, n, 2);
}
int32_t set_keyword_model_number_prev_states_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.number_prev_states_per_keywords, d, n, 2);
}
int32_t set_keyword_model_number_duration_scores_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.number_duration_scores_per_keywords, d, n, 2);
}
int32_t set_keyword_model_number_end_states_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.number_end_states_per_keywords, d, n, 2);
}
int32_t set_keyword_model_number_checkpoint_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.number_checkpoint_per_keywords, d, n, 2);
}
// Each state is a record of 8 bytes and n counts records. With state counts {3, 2}, n must be 5
// and 40 bytes are read from `d`.
int32_t set_keyword_model_states_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_KeywordModelTypeV5& m = b->keyword_model;
    return setExact(b, &m.states_per_keywords, d, n, keywordSum(b, m.number_states_per_keywords), 8);
}
int32_t set_keyword_model_prev_states_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_KeywordModelTypeV5& m = b->keyword_model;
    return setExact(b, &m.prev_states_per_keywords, d, n, keywordSum(b, m.number_prev_states_per_keywords), 2);
}
int32_t set_keyword_model_duration_scores_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_KeywordModelTypeV5& m = b->keyword_model;
    return setExact(b, &m.duration_scores, d, n, keywordSum(b, m.number_duration_scores_per_keywords), 2);
}
int32_t set_keyword_model_end_states_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_KeywordModelTypeV5& m = b->keyword_model;
    return setExact(b, &m.end_states, d, n, keywordSum(b, m.number_end_states_per_keywords), 2);
}
// Checkpoint records are 16 bytes wide. For checkpoint counts {1, 2} n must be 3, and 48 bytes are
// read.
int32_t set_keyword_model_checkpoints_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_KeywordModelTypeV5& m = b->keyword_model;
    return setExact(b, &m.checkpoints, d, n, keywordSum(b, m.number_checkpoint_per_keywords), 16);
}
int32_t set_keyword_model_rejection_filler_thresholds_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.rejection_filler_thresholds, d, n, 2);
}
int32_t set_keyword_model_number_filler_state_per_keyword_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.number_filler_state_per_keyword, d, n, 2);
}
// Depends on the filler counts (618) in the same way as the states depend on 607: those are set
// first, and their sum is the only count accepted here.
int32_t set_keyword_model_number_physical_states_index_for_filler_v5(_OZM_ModelTypeV5* b, const void* d,
                                                                     uint32_t n) {
    _OZM_KeywordModelTypeV5& m = b->keyword_model;
    return setExact(b, &m.number_physical_states_index_for_filler, d, n,
                    keywordSum(b, m.number_filler_state_per_keyword), 2);
}
int32_t set_keyword_model_keyword_ends_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.keyword_ends_per_keywords, d, n, 8);
}
// n counts records, one per keyword, so `d` must hold n times OZM_V5_SEED_RECORD_SIZE bytes.
int32_t set_keyword_model_user_threshold_seeds_per_keywords_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.user_threshold_seeds_per_keywords, d, n, OZM_V5_SEED_RECORD_SIZE);
}
int32_t set_keyword_model_rejection_window_size_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setPerKeyword(b, &b->keyword_model.rejection_window_size, d, n, 2);
}

// One counter per active pair. number_active_users is not a settable id of its own; it comes from
// the user state counts (703), which therefore have to be set before this array.
int32_t set_user_model_update_counters_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    return setExact(b, &b->user_model.update_counters, d, n, b->configuration.number_active_users, 2);
}
// One value per active pair and level: 4 pairs and 3 levels need 12 values. Both factors must be
// final before the call, so ids 303 and 703 come first.
int32_t set_user_model_thresholds_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    const uint64_t expected =
        static_cast<uint64_t>(b->configuration.number_user_sensitivity_levels) * b->configuration.number_active_users;
    return setExact(b, &b->user_model.thresholds, d, n, expected, 2);
}
// As with the keyword names, n is in bytes, but the blob must hold one name per user.
int32_t set_user_model_keyword_spells_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_UserModelTypeV5& m = b->user_model;
    return setNames(b, &m.user_spell_lengths, &m.user_spells, &m.user_spells_bytes, d, n,
                    b->configuration.number_users);
}
// The only setter that also derives a count. With 2 users and 3 keywords, the six cells {1, 0, 1,
// 1, 0, 1} make number_active_users 4, which then sizes the counters and, times the levels, the
// thresholds.
int32_t set_user_model_num_user_state_per_keyword_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    if (d == nullptr && n > 0) return OZM_ERR_NULL;
    if (n != static_cast<uint64_t>(b->configuration.number_users) * keywordCount(b)) return OZM_ERR_COUNT;
    // The number of active pairs is stored in 16 bits.
    const uint64_t active = ozm_v5_sum_u16(d, n);
    if (active > kMax16) return OZM_ERR_COUNT;
    // The derived count changes only after the cells are stored, so a failed allocation leaves the
    // old cells and the old count together.
    const int32_t rc = storeBlock(b, &b->user_model.num_user_state_per_keyword, d, 2ull * n, 2ull * n);
    if (rc == OZM_OK) b->configuration.number_active_users = static_cast<uint16_t>(active);
    return rc;
}
// The length is summed again from the stored cells, not taken from number_active_users, so the
// cells (703) have to be set first.
int32_t set_user_model_user_physical_state_index_per_user_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_UserModelTypeV5& m = b->user_model;
    const uint64_t cells = static_cast<uint64_t>(b->configuration.number_users) * keywordCount(b);
    return setExact(b, &m.user_physical_state_index_per_user, d, n,
                    total16(ozm_v5_sum_u16(m.num_user_state_per_keyword, cells)), 2);
}
// One row more than there are users: 2 users and 3 keywords give 9 cells. The sum of the values is
// not limited here; if it exceeds 65535, the setter for id 706 refuses every count.
int32_t set_user_model_num_impostor_state_per_keyword_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    const uint64_t cells = (static_cast<uint64_t>(b->configuration.number_users) + 1) * keywordCount(b);
    return setExact(b, &b->user_model.num_impostor_state_per_keyword, d, n, cells, 2);
}
int32_t set_user_model_user_physical_state_index_per_impostor_v5(_OZM_ModelTypeV5* b, const void* d, uint32_t n) {
    _OZM_UserModelTypeV5& m = b->user_model;
    const uint64_t cells = (static_cast<uint64_t>(b->configuration.number_users) + 1) * keywordCount(b);
    return setExact(b, &m.user_physical_state_index_per_impostor, d, n,
                    total16(ozm_v5_sum_u16(m.num_impostor_state_per_keyword, cells)), 2);
}

int32_t set_keyword_model_number_inital_score_per_keywords_v5(_OZM_ModelTypeV5* b, const void*, uint32_t n) {
    return n == keywordCount(b) ? OZM_ERR_FAILURE : OZM_ERR_COUNT;
}
int32_t set_keyword_model_duration_ranges_v5(_OZM_ModelTypeV5* b, const void*, uint32_t n) {
    return n == keywordSum(b, b->keyword_model.number_states_per_keywords) ? OZM_ERR_FAILURE : OZM_ERR_COUNT;
}

// ---------------------------------------------------------------------------
// Dispatch tables.

const ozm_set_value_global_entry encode_set_value_func_table_global[OZM_SET_VALUE_GLOBAL_TABLE_SIZE] = {
    {100, set_global_header_magic_number},
    {101, set_global_header_payload_bytes},
    {102, set_global_header_model_version},
};

// Entries may stand in any order because findEntry scans the table. The size constant has to match
// the number of entries: with fewer, the remaining slots would hold id 0 and a null setter.
const ozm_set_value_v5_entry encode_set_value_func_table_v5[OZM_SET_VALUE_V5_TABLE_SIZE] = {
    {200, set_header_feature_kind_v5},
    {300, set_configuration_number_keywords_v5},
    {301, set_configuration_number_users_v5},
    {302, set_configuration_number_keyword_sensitivity_levels_v5},
    {303, set_configuration_number_user_sensitivity_levels_v5},
    {304, set_configuration_keyword_gmap_scale_v5},
    {305, set_configuration_keyword_gmap_ratio_v5},
    {306, set_configuration_user_gmap_scale_v5},
    {307, set_configuration_user_gmap_ratio_v5},
    {308, set_configuration_duration_score_scale_v5},
    {309, set_configuration_frame_skip_rate_v5},
    {310, set_configuration_max_number_of_processing_frame_v5},
    {311, set_configuration_max_smm_buffer_size_v5},
    {312, set_configuration_forgetting_factor_v5},
    {400, set_num_keyword_physical_states_v5},
    {401, set_num_keyword_physical_states_total_gaussian_v5},
    {402, set_num_keyword_physical_states_dimension_v5},
    {500, set_num_user_physical_states_v5},
    {501, set_num_user_physical_states_total_gaussian_v5},
    {502, set_num_user_physical_states_dimension_v5},
    {600, set_keyword_model_check_point_unit_frame_length_v5},
    {623, set_keyword_model_user_defined_keyword_bit_flags_v5},
};

// Ids here take a pointer and a count, while the table above serves single values, so an id found
// in one is unknown to the function that searches the other. A new array whose length depends on
// counts also needs its case in countFits or countArrayFits.
const ozm_set_array_v5_entry encode_set_array_func_table_v5[OZM_SET_ARRAY_V5_TABLE_SIZE] = {
    {403, set_keyword_physical_state_gauss_offset_v5},
    {404, set_keyword_physical_state_inner_product_params_v5},
    {503, set_user_physical_state_gauss_offset_v5},
    {504, set_user_physical_state_weight_gconst_v5},
    {505, set_user_physical_state_means_v5},
    {506, set_user_physical_state_invvar_v5},
    {601, set_keyword_model_minimum_decision_lengths_v5},
    {602, set_keyword_model_maximum_decision_lengths_v5},
    {603, set_keyword_model_keyword_spells_v5},
    {604, set_keyword_model_locale_id_per_keywords_v5},
    {605, set_keyword_model_keyword_thresholds_v5},
    {606, set_keyword_model_rejection_confidence_thresholds_v5},
    {607, set_keyword_model_number_states_per_keywords_v5},
    {608, set_keyword_model_number_prev_states_per_keywords_v5},
    {609, set_keyword_model_number_duration_scores_per_keywords_v5},
    {610, set_keyword_model_number_end_states_per_keywords_v5},
    {611, set_keyword_model_number_checkpoint_per_keywords_v5},
    {612, set_keyword_model_states_per_keywords_v5},
    {613, set_keyword_model_prev_states_per_keywords_v5},
    {614, set_keyword_model_duration_scores_v5},
    {615, set_keyword_model_end_states_v5},
    {616, set_keyword_model_checkpoints_v5},
    {617, set_keyword_model_rejection_filler_thresholds_v5},
    {618, set_keyword_model_number_filler_state_per_keyword_v5},
    {619, set_keyword_model_number_physical_states_index_for_filler_v5},
    {620, set_keyword_model_keyword_ends_per_keywords_v5},
    {621, set_keyword_model_user_threshold_seeds_per_keywords_v5},
    {622, set_keyword_model_rejection_window_size_v5},
    {700, set_user_model_update_counters_v5},
    {701, set_user_model_thresholds_v5},
    {703, set_user_model_num_user_state_per_keyword_v5},
    {704, set_user_model_user_physical_state_index_per_user_v5},
    {705, set_user_model_num_impostor_state_per_keyword_v5},
    {706, set_user_model_user_physical_state_index_per_impostor_v5},
    {702, set_user_model_keyword_spells_v5},
};

// Null is refused here for every id, before the lookup. The checks in setField and setCount cover
// direct calls to the setters.
int32_t ozm_model_set_value(_OZM_ModelType* model, uint32_t id, const void* value) {
    if (model == nullptr || value == nullptr) return OZM_ERR_NULL;
    // Global ids are handled before the version test, so the version itself can be set on a model
    // that is not yet version 5.
    if (isGlobalId(id)) {
        const ozm_set_value_global_entry* e =
            findEntry(encode_set_value_func_table_global, OZM_SET_VALUE_GLOBAL_TABLE_SIZE, id);
        return e->setter(model, value);
    }
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    const ozm_set_value_v5_entry* e = findEntry(encode_set_value_func_table_v5, OZM_SET_VALUE_V5_TABLE_SIZE, id);
    if (e == nullptr) return OZM_ERR_UNKNOWN_ID;
    return e->setter(&model->body.v5, value);
}

// Stores the count without asking countFits, unlike ozm_model_set_value. The caller takes over the
// duty of making the arrays hold what the new count asks for.
int32_t ozm_v5_store_count(_OZM_ModelType* model, uint32_t id, uint16_t value) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    uint16_t* field = countField(&model->body.v5, id);
    if (field == nullptr) return OZM_ERR_UNKNOWN_ID;
    *field = value;
    return OZM_OK;
}

// Checks the id, version and element count but not whether a new total outgrows arrays already
// set. It suits callers that replace the counts and their dependent arrays together, as the deep
// copy does.
int32_t ozm_v5_set_array_unchecked(_OZM_ModelType* model, uint32_t id, const void* data, uint32_t count) {
    if (model == nullptr) return OZM_ERR_NULL;
    // Global fields are not arrays. The test stands before the version check, so such an id is
    // reported as unknown whatever the version is.
    if (isGlobalId(id)) return OZM_ERR_UNKNOWN_ID;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    const ozm_set_array_v5_entry* e = findEntry(encode_set_array_func_table_v5, OZM_SET_ARRAY_V5_TABLE_SIZE, id);
    if (e == nullptr) return OZM_ERR_UNKNOWN_ID;
    return e->setter(&model->body.v5, data, count);
}

int32_t ozm_model_set_array(_OZM_ModelType* model, uint32_t id, const void* data, uint32_t count) {
    // The fit check runs only for a version 5 model. In the other cases the call below still runs
    // and returns the code for a null model or a wrong version.
    if (model != nullptr && model->model_version == OZM_MODEL_VERSION_5 &&
        !countArrayFits(&model->body.v5, id, data, count)) {
        return OZM_ERR_COUNT;
    }
    return ozm_v5_set_array_unchecked(model, id, data, count);
}

// ---------------------------------------------------------------------------
// Deep copy.

int32_t ozm_model_assigner_header_v5(const _OZM_ModelTypeV5* src, _OZM_ModelTypeV5* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    dst->header = src->header;
    return OZM_OK;
}

int32_t ozm_model_assigner_configuration_v5(const _OZM_ModelTypeV5* src, _OZM_ModelTypeV5* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    // Copies the counts together, number_active_users included, without fit checks. The section
    // copies that follow depend on this, since their setters compare against the destination's
    // configuration.
    dst->configuration = src->configuration;
    return OZM_OK;
}

// Takes whole models and not bodies because the arrays are set by id, which needs the version
// field. The count fields are assigned directly, as setCount could refuse them because of arrays
// the destination still holds.
int32_t ozm_model_assigner_keyword_physical_state_v5(_OZM_ModelType* src, _OZM_ModelType* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    const _OZM_KeywordPhysicalStateTypeV5& s = src->body.v5.keyword_physical_state;
    _OZM_KeywordPhysicalStateTypeV5& d = dst->body.v5.keyword_physical_state;
    d.magic = s.magic;
    d.num_keyword_physical_states = s.num_keyword_physical_states;
    d.num_keyword_physical_states_total_gaussian = s.num_keyword_physical_states_total_gaussian;
    d.num_keyword_physical_states_dimension = s.num_keyword_physical_states_dimension;
    // The section magic and the reserved words have no id in the tables, so they are copied by
    // hand.
    memcpy(d.reserved, s.reserved, sizeof d.reserved);
    Copier c{dst, OZM_OK};
    // Passes the number of states without the padding word, and the setter adds a zero one again
    // if the number is odd.
    c.set(OZM_FIELD_KEYWORD_PHYSICAL_STATE_GAUSS_OFFSET, s.gauss_offset, s.num_keyword_physical_states);
    c.setRows(OZM_FIELD_KEYWORD_PHYSICAL_STATE_INNER_PRODUCT_PARAMS, s.inner_product_params,
              s.num_keyword_physical_states_total_gaussian, s.num_keyword_physical_states_dimension);
    return c.rc;
}

// Same pattern as the keyword physical states: the counts first, then the arrays checked against
// them. An error in one array does not keep the following ones from being tried.
int32_t ozm_model_assigner_user_physical_state_v5(_OZM_ModelType* src, _OZM_ModelType* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    const _OZM_UserPhysicalStateTypeV5& s = src->body.v5.user_physical_state;
    _OZM_UserPhysicalStateTypeV5& d = dst->body.v5.user_physical_state;
    d.magic = s.magic;
    d.num_user_physical_states = s.num_user_physical_states;
    d.num_user_physical_states_total_gaussian = s.num_user_physical_states_total_gaussian;
    d.num_user_physical_states_dimension = s.num_user_physical_states_dimension;
    memcpy(d.reserved, s.reserved, sizeof d.reserved);
    const uint64_t Gu = s.num_user_physical_states_total_gaussian;
    Copier c{dst, OZM_OK};
    c.set(OZM_FIELD_USER_PHYSICAL_STATE_GAUSS_OFFSET, s.gauss_offset, s.num_user_physical_states);
    // Only the Gu real values are passed on; the setter rounds the block up to a multiple of 4 and
    // fills the rest with zeros.
    c.set(OZM_FIELD_USER_PHYSICAL_STATE_WEIGHT_GCONST, s.weight_gconst, Gu);
    c.setRows(OZM_FIELD_USER_PHYSICAL_STATE_MEANS, s.means, Gu, s.num_user_physical_states_dimension);
    c.setRows(OZM_FIELD_USER_PHYSICAL_STATE_INVVAR, s.invvar, Gu, s.num_user_physical_states_dimension);
    return c.rc;
}

// The destination must already have the source's configuration, because the setters compare K and
// K * L with the destination's own fields. ozm_model_assigner_v5 arranges this order.
int32_t ozm_model_assigner_keywrod_model_v5(_OZM_ModelType* src, _OZM_ModelType* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    const _OZM_ModelTypeV5& sb = src->body.v5;
    const _OZM_KeywordModelTypeV5& s = sb.keyword_model;
    _OZM_KeywordModelTypeV5& d = dst->body.v5.keyword_model;
    d.magic = s.magic;
    d.keyword_spells_bytes = s.keyword_spells_bytes;
    d.check_point_unit_frame_length = s.check_point_unit_frame_length;
    d.user_defined_keyword_bit_flags = s.user_defined_keyword_bit_flags;
    // The setters copy from the source arrays directly; each count is that of
    // the source, which the destination's count fields now repeat.
    const uint64_t K = sb.configuration.number_keywords;
    const uint64_t L = sb.configuration.number_keyword_sensitivity_levels;
    ozm_v5_totals t;
    // Lengths of the arrays sized by sums, computed from the source. Each setter computes the same
    // sum again from the count array just copied into the destination.
    ozm_v5_get_totals(&sb, &t);
    Copier c{dst, OZM_OK};
    c.set(OZM_FIELD_MINIMUM_DECISION_LENGTHS, s.minimum_decision_lengths, K);
    c.set(OZM_FIELD_MAXIMUM_DECISION_LENGTHS, s.maximum_decision_lengths, K);
    // If the names are accepted, the setter replaces the keyword_spells_bytes copied above with
    // this length rounded up to a multiple of 4.
    c.set(OZM_FIELD_KEYWORD_SPELLS, s.keyword_spells, namesCount(s.keyword_spell_lengths, K, s.keyword_spells_bytes));
    c.set(OZM_FIELD_LOCALE_ID_PER_KEYWORDS, s.locale_id_per_keywords, K);
    c.set(OZM_FIELD_KEYWORD_THRESHOLDS, s.keyword_thresholds, K * L);
    c.set(OZM_FIELD_REJECTION_CONFIDENCE_THRESHOLDS, s.rejection_confidence_thresholds, K);
    // These five count arrays must be copied before the five arrays that follow them. In the other
    // order the setters would still sum the destination's old counts and could refuse the source's
    // lengths.
    c.set(OZM_FIELD_NUMBER_STATES_PER_KEYWORDS, s.number_states_per_keywords, K);
    c.set(OZM_FIELD_NUMBER_PREV_STATES_PER_KEYWORDS, s.number_prev_states_per_keywords, K);
    c.set(OZM_FIELD_NUMBER_DURATION_SCORES_PER_KEYWORDS, s.number_duration_scores_per_keywords, K);
    c.set(OZM_FIELD_NUMBER_END_STATES_PER_KEYWORDS, s.number_end_states_per_keywords, K);
    c.set(OZM_FIELD_NUMBER_CHECKPOINT_PER_KEYWORDS, s.number_checkpoint_per_keywords, K);
    c.set(OZM_FIELD_STATES_PER_KEYWORDS, s.states_per_keywords, t.states);
    c.set(OZM_FIELD_PREV_STATES_PER_KEYWORDS, s.prev_states_per_keywords, t.prev_states);
    c.set(OZM_FIELD_DURATION_SCORES, s.duration_scores, t.duration_scores);
    c.set(OZM_FIELD_END_STATES, s.end_states, t.end_states);
    c.set(OZM_FIELD_CHECKPOINTS, s.checkpoints, t.checkpoints);
    c.set(OZM_FIELD_REJECTION_FILLER_THRESHOLDS, s.rejection_filler_thresholds, K);
    // The filler counts precede the filler indices for the same reason.
    c.set(OZM_FIELD_NUMBER_FILLER_STATE_PER_KEYWORD, s.number_filler_state_per_keyword, K);
    c.set(OZM_FIELD_NUMBER_PHYSICAL_STATES_INDEX_FOR_FILLER, s.number_physical_states_index_for_filler, t.fillers);
    c.set(OZM_FIELD_KEYWORD_ENDS_PER_KEYWORDS, s.keyword_ends_per_keywords, K);
    c.set(OZM_FIELD_USER_THRESHOLD_SEEDS_PER_KEYWORDS, s.user_threshold_seeds_per_keywords, K);
    c.set(OZM_FIELD_REJECTION_WINDOW_SIZE, s.rejection_window_size, K);
    return c.rc;
}

// Like the keyword model copy, this needs the configuration in the destination first: the setters
// read the numbers of users, keywords, levels and active pairs from there.
int32_t ozm_model_assigner_user_model_v5(_OZM_ModelType* src, _OZM_ModelType* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    const _OZM_ModelTypeV5& sb = src->body.v5;
    const _OZM_UserModelTypeV5& s = sb.user_model;
    _OZM_UserModelTypeV5& d = dst->body.v5.user_model;
    d.magic = s.magic;
    d.user_spells_bytes = s.user_spells_bytes;
    const uint64_t K = sb.configuration.number_keywords;
    const uint64_t U = sb.configuration.number_users;
    const uint64_t A = sb.configuration.number_active_users;
    ozm_v5_totals t;
    ozm_v5_get_totals(&sb, &t);
    Copier c{dst, OZM_OK};
    // Checked against the active count copied with the configuration, so these two arrays can be
    // set before the cells they belong to.
    c.set(OZM_FIELD_UPDATE_COUNTERS, s.update_counters, A);
    c.set(OZM_FIELD_USER_THRESHOLDS, s.thresholds, A * sb.configuration.number_user_sensitivity_levels);
    c.set(OZM_FIELD_USER_SPELLS, s.user_spells, namesCount(s.user_spell_lengths, U, s.user_spells_bytes));
    // This setter writes number_active_users again, as the sum of the copied cells. The cells must
    // also precede the per-user indices, whose length is summed from them.
    c.set(OZM_FIELD_NUM_USER_STATE_PER_KEYWORD, s.num_user_state_per_keyword, U * K);
    c.set(OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_USER, s.user_physical_state_index_per_user, t.active_pairs);
    c.set(OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, s.num_impostor_state_per_keyword, (U + 1) * K);
    c.set(OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR, s.user_physical_state_index_per_impostor, t.impostors);
    return c.rc;
}

// Copies the body only. After a non-zero result the destination may hold a mix of copied and
// earlier fields, since the copy does not stop at an error and undoes nothing.
int32_t ozm_model_assigner_v5(_OZM_ModelType* src, _OZM_ModelType* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    // The results of these two copies can be ignored: null is the only case in which they fail,
    // and it was ruled out above.
    ozm_model_assigner_header_v5(&src->body.v5, &dst->body.v5);
    ozm_model_assigner_configuration_v5(&src->body.v5, &dst->body.v5);
    int32_t (*const sections[])(_OZM_ModelType*, _OZM_ModelType*) = {
        ozm_model_assigner_keyword_physical_state_v5, ozm_model_assigner_user_physical_state_v5,
        ozm_model_assigner_keywrod_model_v5, ozm_model_assigner_user_model_v5};
    int32_t rc = OZM_OK;
    // Each section runs even after an earlier one has failed, and the first error is the one
    // returned.
    for (auto section : sections) {
        const int32_t r = section(src, dst);
        if (rc == OZM_OK) rc = r;
    }
    return rc;
}

// The outer magic number, payload size and version are not copied; the destination keeps its own.
int32_t ozm_model_assigner(_OZM_ModelType* src, _OZM_ModelType* dst) {
    if (src == nullptr || dst == nullptr) return OZM_ERR_NULL;
    // Both models must already be version 5. A mismatch gives OZM_ERR_FAILURE here, not the
    // OZM_ERR_VERSION that the set functions return.
    if (src->model_version != OZM_MODEL_VERSION_5 || dst->model_version != OZM_MODEL_VERSION_5) {
        return OZM_ERR_FAILURE;
    }
    return ozm_model_assigner_v5(src, dst);
}

}  // extern "C"
