// Read-only queries and name lookups over a decoded version-5 model.
#include "model_format/ozm_query_v5.h"

#include <string.h>

namespace {

// Answers questions about a decoded model by walking its arrays on each call; nothing is cached
// and the model is not changed. Variable-length data lies back to back with a length or count per
// owner, so an item is found by summing or counting the entries before it. The forms without a _v5
// suffix run checkModel and then call the _v5 form, which goes straight to body.v5 and so needs a
// non-null model. The keyword lookups ending in _FEx reuse the version-5 code on a converted
// model.
const _OZM_ModelTypeV5& v5(const _OZM_ModelType* model) { return model->body.v5; }

// The rows of all states share one array, so counts 2, 3, 1 put state 2 at row 5. State s must
// exist: s equal to numStates gives the sentinel and not the total.
uint32_t gaussOffset(const uint32_t* counts, uint16_t numStates, uint16_t s) {
    if (s >= numStates) return OZM_NO_GAUSS_OFFSET;
    // A missing count array reads as all zeros, so each existing state then starts at row 0.
    if (counts == nullptr) return 0;
    uint64_t sum = 0;
    for (uint16_t i = 0; i < s; ++i) sum += ozm_get_u32(counts, i);
    return static_cast<uint32_t>(sum);
}

// Sum over keywords 0..k-1 of a per-keyword count array, capped at K.
uint32_t keywordOffset(const _OZM_ModelType* model, const uint16_t* counts, uint32_t k) {
    const uint32_t K = v5(model).configuration.number_keywords;
    // The cap keeps a large k from reading past the K counts, and k equal to K gives the full sum,
    // which keywordTotal relies on.
    return static_cast<uint32_t>(ozm_v5_sum_u16(counts, k < K ? k : K));
}

uint32_t keywordTotal(const _OZM_ModelType* model, const uint16_t* counts) {
    return keywordOffset(model, counts, v5(model).configuration.number_keywords);
}

// Byte offset of name k in its area: the sum of the lengths of names 0..k-1.
uint64_t nameStart(const uint16_t* lengths, uint32_t k) { return ozm_v5_sum_u16(lengths, k); }

// Length of the name at `start` including its NUL, bounded by the area;
// `terminated` tells whether a NUL was found inside the area.
uint64_t nameExtent(const char* names, uint64_t namesBytes, uint64_t start, bool* terminated) {
    *terminated = false;
    // Also keeps the subtraction below from wrapping when the stored lengths add up to more than
    // the area.
    if (start >= namesBytes) return 0;
    // The search is bounded by the area; the stored lengths only serve to find where a name
    // starts.
    const void* nul = memchr(names + start, 0, static_cast<size_t>(namesBytes - start));
    if (nul == nullptr) return namesBytes - start;
    *terminated = true;
    // The added 1 counts the NUL, so "abc" gives 4, the same measure as the strlen + 1 used by
    // ozm_names_find.
    return static_cast<uint64_t>(static_cast<const char*>(nul) - (names + start)) + 1;
}

// The null test has to come first because the version is read from the model.
int32_t checkModel(const _OZM_ModelType* model) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    return OZM_OK;
}

// The index is tested before the buffer, so a bad index together with a null buffer reports
// OZM_ERR_RANGE.
int32_t spell(const char* names, uint32_t namesBytes, const uint16_t* lengths, uint16_t count, int16_t i,
              char* out) {
    // The sign needs its own test: the cast turns -32768 into 32768, which would pass as an index
    // when count is larger than that.
    if (i < 0 || static_cast<uint16_t>(i) >= count) return OZM_ERR_RANGE;
    if (out == nullptr) return OZM_ERR_NULL;
    ozm_names_copy(names, namesBytes, lengths, count, static_cast<uint32_t>(i), out);
    return OZM_OK;
}

// Shared by keyword and user names, which differ only in missCode. Whenever index is non-null it
// is written, so the caller is not left with an old value after a failure.
int32_t findIndex(const char* names, uint32_t namesBytes, const uint16_t* lengths, uint16_t count,
                  const char* name, uint16_t* index, int32_t missCode) {
    if (index == nullptr) return OZM_ERR_NULL;
    if (name == nullptr) {
        *index = OZM_NO_INDEX;
        return OZM_ERR_NULL;
    }
    // A result of -1 covers both a missing array and a name that is not there; both become
    // missCode.
    const int32_t found = ozm_names_find(names, namesBytes, lengths, count, name);
    if (found < 0) {
        *index = OZM_NO_INDEX;
        return missCode;
    }
    *index = static_cast<uint16_t>(found);
    return OZM_OK;
}

}  // namespace

extern "C" {

uint64_t ozm_v5_sum_u16(const void* array, uint64_t n) {
    if (array == nullptr) return 0;
    uint64_t sum = 0;
    // Callers pass at most (U + 1) * K entries, which is below 2^32, and each entry is below 2^16,
    // so the 64-bit sum cannot wrap.
    for (uint64_t i = 0; i < n; ++i) sum += ozm_get_u16(array, static_cast<size_t>(i));
    return sum;
}

void ozm_v5_get_totals(const _OZM_ModelTypeV5* b, ozm_v5_totals* t) {
    const _OZM_KeywordModelTypeV5& km = b->keyword_model;
    // Widened before the products below: two uint16_t factors would be multiplied as int, and
    // 65535 * 65535 does not fit there.
    const uint64_t K = b->configuration.number_keywords;
    const uint64_t U = b->configuration.number_users;
    t->states = ozm_v5_sum_u16(km.number_states_per_keywords, K);
    t->prev_states = ozm_v5_sum_u16(km.number_prev_states_per_keywords, K);
    t->duration_scores = ozm_v5_sum_u16(km.number_duration_scores_per_keywords, K);
    t->end_states = ozm_v5_sum_u16(km.number_end_states_per_keywords, K);
    t->checkpoints = ozm_v5_sum_u16(km.number_checkpoint_per_keywords, K);
    t->fillers = ozm_v5_sum_u16(km.number_filler_state_per_keyword, K);
    t->active_pairs = ozm_v5_sum_u16(b->user_model.num_user_state_per_keyword, U * K);
    // The impostor matrix has one row more than there are users; the extra last row belongs to the
    // background.
    t->impostors = ozm_v5_sum_u16(b->user_model.num_impostor_state_per_keyword, (U + 1) * K);
}

// The buffer must hold OZM_NAME_BUFFER_SIZE bytes whatever the name's length, since the last byte
// is written on every call. A k at or above count, or a missing array, leaves n at 0 and gives an
// empty string.
void ozm_names_copy(const char* names, uint32_t namesBytes, const uint16_t* lengths, uint32_t count,
                    uint32_t k, char* out) {
    uint64_t n = 0;
    bool terminated = false;
    if (names != nullptr && lengths != nullptr && k < count) {
        n = nameExtent(names, namesBytes, nameStart(lengths, k), &terminated);
    }
    // The cut can drop the NUL, which the final store makes good: a 250-character name has n =
    // 251, is cut to 200 bytes, and ends as 199 characters and a NUL.
    if (n > OZM_NAME_BUFFER_SIZE) n = OZM_NAME_BUFFER_SIZE;
    // A non-zero n means that both arrays exist and that the name starts inside the area.
    if (n > 0) memcpy(out, names + nameStart(lengths, k), static_cast<size_t>(n));
    // A name that ran to the end of the area without its NUL is terminated here.
    if (!terminated && n < OZM_NAME_BUFFER_SIZE) out[n] = 0;
    // Bytes between a short name's NUL and this one keep what the caller had there.
    out[OZM_NAME_BUFFER_SIZE - 1] = 0;
}

int32_t ozm_names_find(const char* names, uint32_t namesBytes, const uint16_t* lengths, uint32_t count,
                       const char* name) {
    if (names == nullptr || lengths == nullptr || name == nullptr) return -1;
    // Counted with the NUL, so a prefix cannot match: "on" wants 3 bytes while a stored "one" has
    // 4.
    const uint64_t want = static_cast<uint64_t>(strlen(name)) + 1;
    uint64_t start = 0;
    for (uint32_t k = 0; k < count; ++k) {
        // Starts never decrease, so once one is past the area no later name can lie inside it.
        if (start >= namesBytes) break;
        bool terminated = false;
        const uint64_t n = nameExtent(names, namesBytes, start, &terminated);
        // A tail without a NUL does not match, even if its bytes are the same. Testing the length
        // first keeps memcmp inside both strings.
        if (terminated && n == want && memcmp(names + start, name, static_cast<size_t>(n)) == 0) {
            return static_cast<int32_t>(k);
        }
        // The step is the stored length and not n, so bytes kept after a name's NUL are passed
        // over.
        start += ozm_get_u16(lengths, k);
    }
    return -1;
}

// Turns a matrix position into an index in a packed array that has one entry per set flag: in 1 0
// 1 1, position 3 gives 2. The flag at the position itself is not looked at, so the caller has to
// test it, and position must not exceed the matrix size.
uint32_t ozm_count_nonzero_before(const uint16_t* matrix, uint64_t position) {
    if (matrix == nullptr) return 0;
    uint32_t n = 0;
    for (uint64_t i = 0; i < position; ++i) {
        if (ozm_get_u16(matrix, static_cast<size_t>(i)) != 0) ++n;
    }
    return n;
}

uint32_t ozm_model_keyword_physical_state_get_gauss_offset(const _OZM_ModelType* model, uint16_t s) {
    const _OZM_KeywordPhysicalStateTypeV5& p = v5(model).keyword_physical_state;
    return gaussOffset(p.gauss_offset, p.num_keyword_physical_states, s);
}

uint32_t ozm_model_user_physical_state_get_gauss_offset(const _OZM_ModelType* model, uint16_t s) {
    const _OZM_UserPhysicalStateTypeV5& p = v5(model).user_physical_state;
    return gaussOffset(p.gauss_offset, p.num_user_physical_states, s);
}

uint32_t ozm_model_get_keyword_model_total_num_states(const _OZM_ModelType* model) {
    return keywordTotal(model, v5(model).keyword_model.number_states_per_keywords);
}
// Gives the place in the shared array where the entries of keyword k begin: counts 5, 3 and 4 put
// keyword 2 at entry 8. The other offset functions below work the same way on their own count
// arrays.
uint32_t ozm_model_get_keyword_model_states_offset(const _OZM_ModelType* model, uint16_t k) {
    return keywordOffset(model, v5(model).keyword_model.number_states_per_keywords, k);
}
uint32_t ozm_model_get_keyword_model_total_num_prev_states(const _OZM_ModelType* model) {
    return keywordTotal(model, v5(model).keyword_model.number_prev_states_per_keywords);
}
uint32_t ozm_model_get_keyword_model_prev_states_offset(const _OZM_ModelType* model, uint16_t k) {
    return keywordOffset(model, v5(model).keyword_model.number_prev_states_per_keywords, k);
}
uint32_t ozm_model_get_keyword_model_total_num_duration_scores(const _OZM_ModelType* model) {
    return keywordTotal(model, v5(model).keyword_model.number_duration_scores_per_keywords);
}
uint32_t ozm_model_get_keyword_model_duration_scores_offset(const _OZM_ModelType* model, uint16_t k) {
    return keywordOffset(model, v5(model).keyword_model.number_duration_scores_per_keywords, k);
}
uint32_t ozm_model_get_keyword_model_total_num_end_states(const _OZM_ModelType* model) {
    return keywordTotal(model, v5(model).keyword_model.number_end_states_per_keywords);
}
uint32_t ozm_model_get_keyword_model_end_states_offset(const _OZM_ModelType* model, uint16_t k) {
    return keywordOffset(model, v5(model).keyword_model.number_end_states_per_keywords, k);
}
uint32_t ozm_model_get_keyword_model_total_num_checkpoints(const _OZM_ModelType* model) {
    return keywordTotal(model, v5(model).keyword_model.number_checkpoint_per_keywords);
}
uint32_t ozm_model_get_keyword_model_checkpoints_offset(const _OZM_ModelType* model, uint16_t k) {
    return keywordOffset(model, v5(model).keyword_model.number_checkpoint_per_keywords, k);
}

// Adds the stored values and does not count flags, so it agrees with ozm_count_nonzero_before only
// while the entries are 0 or 1.
uint32_t ozm_model_get_user_model_total_num_user_physical_states(const _OZM_ModelType* model) {
    const _OZM_ModelTypeV5& b = v5(model);
    return static_cast<uint32_t>(ozm_v5_sum_u16(
        b.user_model.num_user_state_per_keyword,
        static_cast<uint64_t>(b.configuration.number_users) * b.configuration.number_keywords));
}

uint32_t ozm_model_get_user_model_total_num_impostor_physical_states(const _OZM_ModelType* model) {
    const _OZM_ModelTypeV5& b = v5(model);
    // One factor is widened so that the product is formed in 64 bits; 50000 * 50000 would overflow
    // int.
    return static_cast<uint32_t>(ozm_v5_sum_u16(
        b.user_model.num_impostor_state_per_keyword,
        (static_cast<uint64_t>(b.configuration.number_users) + 1) * b.configuration.number_keywords));
}

int32_t ozm_model_get_keyword_user_association(const _OZM_ModelType* model, uint16_t k, uint16_t u) {
    const _OZM_ModelTypeV5& b = v5(model);
    const uint16_t K = b.configuration.number_keywords;
    if (k >= K || u >= b.configuration.number_users) return -1;
    const uint16_t* assoc = b.user_model.num_user_state_per_keyword;
    if (assoc == nullptr) return 0;
    // Rows are users and columns are keywords: with K = 3, user 2 and keyword 1 are at entry 7.
    // Values above 1 are reported as 1.
    return ozm_get_u16(assoc, static_cast<size_t>(u) * K + k) != 0 ? 1 : 0;
}

int32_t ozm_model_get_keyword_spell_v5(const _OZM_ModelType* model, int16_t k, char* out) {
    const _OZM_ModelTypeV5& b = v5(model);
    return spell(b.keyword_model.keyword_spells, b.keyword_model.keyword_spells_bytes,
                 b.keyword_model.keyword_spell_lengths, b.configuration.number_keywords, k, out);
}

// Reads the converted record through the version-5 type. This holds only while the keyword count,
// the names and their lengths keep the same offsets in both records; the static assertions in
// ozm_model_fex.h guard that layout.
int32_t ozm_model_get_keyword_spell_v5_FEx(const _OZM_ModelType* model, int16_t k, char* out) {
    return ozm_model_get_keyword_spell_v5(model, k, out);
}

int32_t ozm_model_get_keyword_spell(const _OZM_ModelType* model, int16_t k, char* out) {
    const int32_t rc = checkModel(model);
    return rc != OZM_OK ? rc : ozm_model_get_keyword_spell_v5(model, k, out);
}

int32_t ozm_model_get_keyword_index_v5(const _OZM_ModelType* model, const char* name, uint16_t* index) {
    const _OZM_ModelTypeV5& b = v5(model);
    return findIndex(b.keyword_model.keyword_spells, b.keyword_model.keyword_spells_bytes,
                     b.keyword_model.keyword_spell_lengths, b.configuration.number_keywords, name, index,
                     OZM_ERR_KEYWORD_NOT_FOUND);
}

int32_t ozm_model_get_keyword_index_v5_FEx(const _OZM_ModelType* model, const char* name, uint16_t* index) {
    return ozm_model_get_keyword_index_v5(model, name, index);
}

int32_t ozm_model_get_keyword_index(const _OZM_ModelType* model, const char* name, uint16_t* index) {
    const int32_t rc = checkModel(model);
    return rc != OZM_OK ? rc : ozm_model_get_keyword_index_v5(model, name, index);
}

int32_t ozm_model_get_user_spell_v5(const _OZM_ModelType* model, int16_t u, char* out) {
    const _OZM_ModelTypeV5& b = v5(model);
    return spell(b.user_model.user_spells, b.user_model.user_spells_bytes, b.user_model.user_spell_lengths,
                 b.configuration.number_users, u, out);
}

int32_t ozm_model_get_user_spell(const _OZM_ModelType* model, int16_t u, char* out) {
    const int32_t rc = checkModel(model);
    return rc != OZM_OK ? rc : ozm_model_get_user_spell_v5(model, u, out);
}

int32_t ozm_model_get_user_index_v5(const _OZM_ModelType* model, const char* name, uint16_t* index) {
    const _OZM_ModelTypeV5& b = v5(model);
    return findIndex(b.user_model.user_spells, b.user_model.user_spells_bytes, b.user_model.user_spell_lengths,
                     b.configuration.number_users, name, index, OZM_ERR_USER_NOT_FOUND);
}

int32_t ozm_model_get_user_index(const _OZM_ModelType* model, const char* name, uint16_t* index) {
    const int32_t rc = checkModel(model);
    return rc != OZM_OK ? rc : ozm_model_get_user_index_v5(model, name, index);
}

int32_t ozm_model_get_active_user_index_v5(const _OZM_ModelType* model, int16_t k, int16_t u, uint16_t* index) {
    // Tested before all else because each later path writes to index.
    if (index == nullptr) return OZM_ERR_NULL;
    const _OZM_ModelTypeV5& b = v5(model);
    const uint16_t K = b.configuration.number_keywords;
    if (k < 0 || static_cast<uint16_t>(k) >= K || u < 0 ||
        static_cast<uint16_t>(u) >= b.configuration.number_users) {
        *index = OZM_NO_INDEX;
        return OZM_ERR_RANGE;
    }
    const uint16_t* assoc = b.user_model.num_user_state_per_keyword;
    const uint64_t position = static_cast<uint64_t>(u) * K + static_cast<uint64_t>(k);
    // The flag must be tested before counting, since for an inactive pair the count would be the
    // index of the next active one. With K = 3 and rows 1 0 1 and 0 1 0, user 1 and keyword 1 are
    // at position 4 with two flags before it, so the index is 2.
    if (assoc == nullptr || ozm_get_u16(assoc, static_cast<size_t>(position)) == 0) {
        *index = OZM_NO_INDEX;
        return OZM_ERR_PAIR_NOT_ACTIVE;
    }
    *index = static_cast<uint16_t>(ozm_count_nonzero_before(assoc, position));
    return OZM_OK;
}

int32_t ozm_model_get_active_user_index(const _OZM_ModelType* model, int16_t k, int16_t u, uint16_t* index) {
    const int32_t rc = checkModel(model);
    return rc != OZM_OK ? rc : ozm_model_get_active_user_index_v5(model, k, u, index);
}

}  // extern "C"
