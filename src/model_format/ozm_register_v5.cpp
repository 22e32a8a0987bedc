// Registering users and keyword-user pairs; the array-rebuilding helpers that
// the deleters share.
#include "model_format/ozm_register_v5.h"

#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"

namespace ozm_edit {

// Adds users and keyword-user pairs to a decoded version-5 model by building each changed array in
// a local buffer and then storing counts and arrays through the setters. Registering a user
// appends a name and inserts all-zero matrix rows. Registering a pair first inserts two copies of
// the keyword's background state and then adds entries that refer to them. Pairs, counters and
// thresholds are packed in the order of the association matrix and refer to states by index, so an
// insertion has to keep all of them in step. The public _v5 functions run their edits through
// ozm_edit::withinPayload.
bool fitsPayload(const _OZM_ModelType* model) {
    return ozm_model_get_size_v5_u64(&model->body.v5) <= OZM_MAX_PAYLOAD_BYTES;
}

namespace {

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
uint64_t r4(uint64_t x) { return (x + 3) & ~3ull; }

// Bytes of name j starting at `start`, up to its first NUL inside its stored
// length and the area (the NUL itself not counted).
uint64_t nameBytes(const char* names, uint64_t namesBytes, uint64_t start, uint64_t len) {
    // Gives length 0, which namesBlob turns into an empty name made of a single NUL.
    if (start >= namesBytes) return 0;
    // Bounded by the stored length as well as the area, so a name without a NUL does not take in
    // its neighbour's bytes.
    const uint64_t avail = namesBytes - start < len ? namesBytes - start : len;
    const void* nul = memchr(names + start, 0, static_cast<size_t>(avail));
    return nul == nullptr ? avail : static_cast<uint64_t>(static_cast<const char*>(nul) - (names + start));
}

// One array of a physical-state section: `width` elements of `elem` bytes per
// Gaussian.
struct StateArray {
    // Points at the model's current array, so it has to be read before the rebuilt one is stored.
    const void* data;
    // Field id under which setArray stores the rebuilt array.
    uint32_t id;
    uint64_t elem;
    uint64_t width;
};

}  // namespace

// Walks the names twice, first to add up the size and then to copy; both passes must treat each
// name alike or the copy would not fit the block. Bytes after a name's first NUL are dropped: "ab"
// stored in 4 bytes, "c" in 2 and the extra name "dog" give 3 + 2 + 4 = 9 bytes. A skip equal to
// count leaves nothing out.
bool namesBlob(const char* names, uint64_t namesBytes, const uint16_t* lengths, uint64_t count, uint64_t skip,
               const char* extra, Buf<char>* out) {
    // Null arrays are accepted when there are no names yet.
    if (count > 0 && (names == nullptr || lengths == nullptr)) return false;
    uint64_t total = extra != nullptr ? strlen(extra) + 1 : 0;
    uint64_t start = 0;
    for (uint64_t j = 0; j < count; ++j) {
        const uint64_t len = ozm_get_u16(lengths, j);
        if (j != skip) total += nameBytes(names, namesBytes, start, len) + 1;
        // Moves on for the skipped name too, because later names are found from the lengths of all
        // names before them.
        start += len;
    }
    if (!out->alloc(total)) return false;
    uint64_t pos = 0;
    start = 0;
    for (uint64_t j = 0; j < count; ++j) {
        const uint64_t len = ozm_get_u16(lengths, j);
        if (j != skip) {
            const uint64_t n = nameBytes(names, namesBytes, start, len);
            if (n > 0) memcpy(out->data() + pos, names + start, static_cast<size_t>(n));
            pos += n + 1;  // the NUL is already there (zeroed block)
        }
        start += len;
    }
    if (extra != nullptr) memcpy(out->data() + pos, extra, strlen(extra) + 1);
    return true;
}

// With copies 0 this removes state source and ignores after; otherwise it inserts that many
// duplicates of source right behind state after. All checks and buffers are finished before the
// first store, so an error up to there leaves the model as it was. References to states are not
// touched here; for user states shiftUserStateRefs does that.
int32_t rebuildPhysicalStates(_OZM_ModelType* model, bool user, uint64_t source, uint64_t after, uint64_t copies) {
    _OZM_ModelTypeV5& b = model->body.v5;
    const uint32_t* counts;
    uint64_t n, g, dim;
    uint32_t idN, idG, idCounts;
    StateArray arrays[3];
    int numArrays;
    if (user) {
        const _OZM_UserPhysicalStateTypeV5& s = b.user_physical_state;
        counts = s.gauss_offset;
        n = s.num_user_physical_states;
        g = s.num_user_physical_states_total_gaussian;
        dim = s.num_user_physical_states_dimension;
        idN = OZM_FIELD_NUM_USER_PHYSICAL_STATES;
        idG = OZM_FIELD_NUM_USER_PHYSICAL_STATES_TOTAL_GAUSSIAN;
        idCounts = OZM_FIELD_USER_PHYSICAL_STATE_GAUSS_OFFSET;
        // One 4-byte value per Gaussian, while the two arrays below hold a padded row of 2-byte
        // values: dimension 13 gives 16 elements, or 32 bytes, per Gaussian. Using the bare
        // dimension would cut the rows at the wrong places.
        arrays[0] = {s.weight_gconst, OZM_FIELD_USER_PHYSICAL_STATE_WEIGHT_GCONST, 4, 1};
        arrays[1] = {s.means, OZM_FIELD_USER_PHYSICAL_STATE_MEANS, 2, r4(dim)};
        arrays[2] = {s.invvar, OZM_FIELD_USER_PHYSICAL_STATE_INVVAR, 2, r4(dim)};
        numArrays = 3;
    } else {
        const _OZM_KeywordPhysicalStateTypeV5& s = b.keyword_physical_state;
        counts = s.gauss_offset;
        n = s.num_keyword_physical_states;
        g = s.num_keyword_physical_states_total_gaussian;
        dim = s.num_keyword_physical_states_dimension;
        idN = OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES;
        idG = OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_TOTAL_GAUSSIAN;
        idCounts = OZM_FIELD_KEYWORD_PHYSICAL_STATE_GAUSS_OFFSET;
        arrays[0] = {s.inner_product_params, OZM_FIELD_KEYWORD_PHYSICAL_STATE_INNER_PRODUCT_PARAMS, 2, r4(dim)};
        numArrays = 1;
    }
    // Also turns away an empty section, since no source is below 0.
    if (source >= n) return OZM_ERR_FAILURE;
    Buf<uint32_t> old;
    if (!old.load(counts, n)) return OZM_ERR_FAILURE;
    uint64_t first = 0;
    for (uint64_t s = 0; s < source; ++s) first += old[s];
    const uint64_t c = old[source];
    // The counts and the total are separate fields of the model, so they are compared before any
    // row of source is copied.
    if (first + c > g) return OZM_ERR_FAILURE;

    // Where the Gaussians go and how many the section holds afterwards.
    uint64_t newN, newG, gpos, gremove;
    Buf<uint32_t> newCounts;
    if (copies == 0) {
        newN = n - 1;
        newG = g - c;
        gpos = first;
        gremove = c;
        // The count array loses one entry, while the row arrays further down lose c rows.
        if (!newCounts.splice(old.data(), n, source, 1, nullptr, 0)) return OZM_ERR_FAILURE;
    } else {
        if (after >= n) return OZM_ERR_FAILURE;
        gpos = 0;
        // Includes state after itself, so gpos is the row behind its last one: counts 2, 3, 1 with
        // after = 1 give 5.
        for (uint64_t s = 0; s <= after; ++s) gpos += old[s];
        if (gpos > g) return OZM_ERR_FAILURE;
        newN = n + copies;
        newG = g + copies * c;
        // Both values are stored as 16-bit counts; this must come before the casts below, which
        // would cut them.
        if (newN > 0xFFFF || newG > 0xFFFF) return OZM_ERR_COUNT;
        gremove = 0;
        Buf<uint32_t> ins;
        if (!ins.alloc(copies)) return OZM_ERR_FAILURE;
        for (uint64_t i = 0; i < copies; ++i) ins[i] = static_cast<uint32_t>(c);
        if (!newCounts.splice(old.data(), n, after + 1, 0, ins.data(), copies)) return OZM_ERR_FAILURE;
    }

    // One loop serves arrays of different widths by scaling row positions to bytes. With counts 2,
    // 3, 1, two copies of state 0 behind state 1 put rows 0 and 1 in twice at row 5, and the
    // section grows from 6 rows to 10.
    Buf<uint8_t> rebuilt[3];
    for (int a = 0; a < numArrays; ++a) {
        const StateArray& sa = arrays[a];
        const uint64_t row = sa.elem * sa.width;
        const uint8_t* src = static_cast<const uint8_t*>(sa.data);
        Buf<uint8_t> ins;
        if (!ins.alloc(copies * c * row)) return OZM_ERR_FAILURE;
        // Nothing is read from src when there is nothing to copy, as in a removal or for a state
        // without Gaussians.
        for (uint64_t i = 0; i < copies && c * row > 0; ++i) {
            memcpy(ins.data() + i * c * row, src + first * row, static_cast<size_t>(c * row));
        }
        if (!rebuilt[a].splice(src, g * row, gpos * row, gremove * row, ins.data(), ins.size())) {
            return OZM_ERR_FAILURE;
        }
    }

    const uint16_t n16 = static_cast<uint16_t>(newN), g16 = static_cast<uint16_t>(newG);
    // The counts grow first; every array they size is set right after.
    int32_t rc = ozm_v5_store_count(model, idN, n16);
    if (rc == OZM_OK) rc = ozm_v5_store_count(model, idG, g16);
    if (rc == OZM_OK) rc = setArray(model, idCounts, newCounts);
    for (int a = 0; a < numArrays && rc == OZM_OK; ++a) {
        // The buffer holds bytes, so the number of elements is passed along: 10 Gaussians of width
        // 16 make 160.
        rc = setArray(model, arrays[a].id, rebuilt[a], newG * arrays[a].width);
    }
    return rc;
}

// Renumbers the state references of pairs and impostor entries after states were inserted or
// removed. The limit itself stays put: with limit 4 and delta 2, reference 4 is kept and 5 becomes
// 7.
int32_t shiftUserStateRefs(_OZM_ModelType* model, uint64_t limit, int32_t delta) {
    _OZM_ModelTypeV5& b = model->body.v5;
    const _OZM_ConfigurationTypeV5& c = b.configuration;
    const uint64_t A = c.number_active_users;
    const uint64_t I = ozm_v5_sum_u16(b.user_model.num_impostor_state_per_keyword,
                                      (static_cast<uint64_t>(c.number_users) + 1) * c.number_keywords);
    Buf<uint16_t> pairs, impostors;
    // Both arrays are loaded before either is stored, so a failed load changes nothing.
    if (!pairs.load(b.user_model.user_physical_state_index_per_user, A) ||
        !impostors.load(b.user_model.user_physical_state_index_per_impostor, I)) {
        return OZM_ERR_FAILURE;
    }
    Buf<uint16_t>* both[2] = {&pairs, &impostors};
    for (Buf<uint16_t>* arr : both) {
        for (uint64_t i = 0; i < arr->size(); ++i) {
            // Signed and wide, so that a negative delta can go below zero and be clamped there
            // instead of wrapping to a large index.
            const int64_t v = (*arr)[i];
            if (static_cast<uint64_t>(v) <= limit) continue;
            const int64_t w = v + delta;
            (*arr)[i] = static_cast<uint16_t>(w < 0 ? 0 : (w > 0xFFFF ? 0xFFFF : w));
        }
    }
    int32_t rc = setArray(model, OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_USER, pairs);
    if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR, impostors);
    return rc;
}

}  // namespace ozm_edit

using ozm_edit::Buf;
using ozm_edit::setArray;

extern "C" {

int32_t ozm_model_register_user(_OZM_ModelType* model, const char* name) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    return ozm_model_register_user_v5(model, name);
}

// The new user gets the highest index, so no existing user index changes, and it has no active
// pair until one is registered.
static int32_t registerUserEdit(_OZM_ModelType* model, const char* name) {
    if (model == nullptr || name == nullptr) return OZM_ERR_NULL;
    _OZM_ModelTypeV5& b = model->body.v5;
    const _OZM_ConfigurationTypeV5& c = b.configuration;
    const _OZM_UserModelTypeV5& um = b.user_model;
    if (c.ensemble != 0) return OZM_ERR_INVALID;
    const uint64_t U = c.number_users, K = c.number_keywords;
    // A second user of the same name could not be reached, because the name lookup returns the
    // first match.
    if (model->model_version == OZM_MODEL_VERSION_5 && U >= 1 &&
        ozm_names_find(um.user_spells, um.user_spells_bytes, um.user_spell_lengths, c.number_users, name) >= 0) {
        return OZM_ERR_USER_EXISTS;
    }
    // The user count, the name's length and the names area are 16-bit fields.
    if (U >= 0xFFFF || strlen(name) + 1 > 0xFFFF) return OZM_ERR_COUNT;

    Buf<char> names;
    // Passing U as the skip index matches none of the names 0..U-1, so all are kept and the new
    // one is added at the end.
    if (!ozm_edit::namesBlob(um.user_spells, um.user_spells_bytes, um.user_spell_lengths, U, U, name, &names)) {
        return OZM_ERR_FAILURE;
    }
    // The limit is applied to the size padded to 4 bytes: 65532 bytes pass, while 65533 round up
    // to 65536 and are refused.
    if (((names.size() + 3) & ~3ull) > 0xFFFF) return OZM_ERR_COUNT;
    // A new all-0 association row at the end; a new all-0 impostor row before
    // the background row, which stays last.
    Buf<uint16_t> zeros, association, impostors;
    // With U = 2 and K = 3 both rows go in at entry 6: the association grows from 6 to 9 entries,
    // and the background row of the impostor matrix moves from 6..8 to 9..11. Zero rows add no set
    // flags, so the packed arrays keep their order and size.
    if (!zeros.alloc(K) || !association.splice(um.num_user_state_per_keyword, U * K, U * K, 0, zeros.data(), K) ||
        !impostors.splice(um.num_impostor_state_per_keyword, (U + 1) * K, U * K, 0, zeros.data(), K)) {
        return OZM_ERR_FAILURE;
    }

    const uint16_t users = static_cast<uint16_t>(U + 1);
    // Stored first because the user count determines how many entries the arrays after it have.
    int32_t rc = ozm_v5_store_count(model, OZM_FIELD_NUMBER_USERS, users);
    if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_USER_SPELLS, names);
    if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_NUM_USER_STATE_PER_KEYWORD, association);
    if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, impostors);
    return rc;
}

int32_t ozm_model_register_user_v5(_OZM_ModelType* model, const char* name) {
    if (model == nullptr) return OZM_ERR_NULL;
    return ozm_edit::withinPayload(model, [&]() { return registerUserEdit(model, name); });
}


int32_t ozm_model_register_active_user(_OZM_ModelType* model, const char* keyword, const char* user) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    return ozm_model_register_active_user_v5(model, keyword, user);
}

// Names and limits are checked before anything changes. The state copies come next, and only then
// are the pair arrays read, since inserting the copies renumbers the references in them.
static int32_t registerActiveUserEdit(_OZM_ModelType* model, const char* keyword, const char* user) {
    if (model == nullptr || keyword == nullptr || user == nullptr) return OZM_ERR_NULL;
    _OZM_ModelTypeV5& b = model->body.v5;
    const _OZM_ConfigurationTypeV5& c = b.configuration;
    const uint64_t K = c.number_keywords, U = c.number_users, Lu = c.number_user_sensitivity_levels;
    uint16_t k = 0, u = 0;
    // A model of another version or without keywords is reported as a keyword that was not found.
    if (model->model_version != OZM_MODEL_VERSION_5 || K < 1 ||
        ozm_model_get_keyword_index_v5(model, keyword, &k) != OZM_OK) {
        return OZM_ERR_KEYWORD_NOT_FOUND;
    }
    if (U < 1 || ozm_model_get_user_index_v5(model, user, &u) != OZM_OK) return OZM_ERR_USER_NOT_FOUND;
    const uint64_t p = static_cast<uint64_t>(u) * K + k;
    if (ozm_edit::at16(b.user_model.num_user_state_per_keyword, p) != 0) return OZM_ERR_PAIR_ACTIVE;
    // The pair count is a 16-bit field and needs room for one more.
    if (c.number_active_users >= 0xFFFF) return OZM_ERR_COUNT;

    uint16_t userState = 0, impostorState = 0;
    int32_t rc = ozm_model_copy_ubm_v5(model, static_cast<int16_t>(k), &userState, &impostorState);
    if (rc != OZM_OK) return rc;

    // Arrays as they stand after the copies were inserted and renumbered.
    const _OZM_UserModelTypeV5& um = b.user_model;
    const uint64_t A = c.number_active_users;
    const uint64_t I = ozm_v5_sum_u16(um.num_impostor_state_per_keyword, (U + 1) * K);
    // The pair's index among the pairs, and its impostor entry's index among
    // the impostor entries (the same in the layout this library writes).
    const uint64_t a = ozm_count_nonzero_before(um.num_user_state_per_keyword, p);
    const uint64_t i = ozm_count_nonzero_before(um.num_impostor_state_per_keyword, p);
    // Decides whether the splice below replaces one impostor entry or inserts a new one.
    const bool hadImpostor = ozm_edit::at16(um.num_impostor_state_per_keyword, p) != 0;

    const uint16_t zero = 0;
    ozm_edit::PairArrays r;
    Buf<int16_t> zeros;
    // All pair arrays take the new entry at index a, and thresholds in rows of Lu: with A = 3, a =
    // 1 and Lu = 2, two zeros go in at element 2 and the array grows from 6 to 8. The new pair
    // starts with counter 0 and zero thresholds.
    if (!r.pairs.splice(um.user_physical_state_index_per_user, A, a, 0, &userState, 1) ||
        // An impostor entry already there without a pair is replaced.
        !r.impostors.splice(um.user_physical_state_index_per_impostor, I, i, hadImpostor ? 1 : 0, &impostorState,
                            1) ||
        !r.counters.splice(um.update_counters, A, a, 0, &zero, 1) || !zeros.alloc(Lu) ||
        !r.thresholds.splice(um.thresholds, A * Lu, a * Lu, 0, zeros.data(), Lu) ||
        !r.association.load(um.num_user_state_per_keyword, U * K) ||
        !r.flags.load(um.num_impostor_state_per_keyword, (U + 1) * K)) {
        return OZM_ERR_FAILURE;
    }
    // Flags and packed entries have to change together, since a flag without its entry would shift
    // the index of each later pair. They are set in the local copies, not directly in the model.
    r.association[p] = 1;
    r.flags[p] = 1;
    return r.store(model);
}

int32_t ozm_model_register_active_user_v5(_OZM_ModelType* model, const char* keyword, const char* user) {
    if (model == nullptr) return OZM_ERR_NULL;
    // The edit calls ozm_model_copy_ubm_v5, which uses withinPayload itself, so the two calls
    // nest.
    return ozm_edit::withinPayload(model, [&]() { return registerActiveUserEdit(model, keyword, user); });
}


// Makes two copies of the background state of keyword k, one for a pair and one for its impostor
// entry, and returns their indexes. It does not register the pair; registerActiveUserEdit stores
// the entries that refer to the copies.
static int32_t copyUbmEdit(_OZM_ModelType* model, int16_t k, uint16_t* userState, uint16_t* impostorState) {
    if (model == nullptr || userState == nullptr || impostorState == nullptr) return OZM_ERR_NULL;
    _OZM_ModelTypeV5& b = model->body.v5;
    const _OZM_ConfigurationTypeV5& c = b.configuration;
    const _OZM_UserModelTypeV5& um = b.user_model;
    const uint64_t K = c.number_keywords, U = c.number_users, A = c.number_active_users;
    if (k < 0 || static_cast<uint64_t>(k) >= K) return OZM_ERR_RANGE;
    const uint64_t kk = static_cast<uint64_t>(k);
    // The background row comes after the U user rows: with U = 2, K = 3 and k = 1 its flag is
    // entry 7.
    const uint64_t q = U * K + kk;
    if (ozm_edit::at16(um.num_impostor_state_per_keyword, q) == 0) return OZM_ERR_FAILURE;
    if (um.user_physical_state_index_per_impostor == nullptr) return OZM_ERR_FAILURE;
    const uint64_t Nu = b.user_physical_state.num_user_physical_states;
    // The packed impostor array has one entry per set flag, so the number of flags before q is the
    // index of the background entry.
    const uint64_t background =
        ozm_get_u16(um.user_physical_state_index_per_impostor, ozm_count_nonzero_before(um.num_impostor_state_per_keyword, q));

    // The largest user state of the pairs and impostor entries of keywords 0..k.
    uint64_t m = 0;
    // Runs along the packed pair array and moves on for each set flag, also those of later
    // keywords, or it would lose step with the matrix.
    uint64_t a = 0;
    for (uint64_t pos = 0; pos < U * K; ++pos) {
        if (ozm_edit::at16(um.num_user_state_per_keyword, pos) == 0) continue;
        // The remainder is the keyword of the position. The test on a stops reads beyond the A
        // stored pairs if the matrix has more flags than that.
        if (pos % K <= kk && a < A) {
            const uint64_t s = ozm_edit::at16(um.user_physical_state_index_per_user, a);
            if (s > m) m = s;
        }
        ++a;
    }
    uint64_t i = 0;
    // Takes in the background row, so m is at least the background state of k and the copies land
    // behind it. That state therefore keeps its own index.
    for (uint64_t pos = 0; pos < (U + 1) * K; ++pos) {
        if (ozm_get_u16(um.num_impostor_state_per_keyword, pos) == 0) continue;
        if (pos % K <= kk) {
            const uint64_t s = ozm_get_u16(um.user_physical_state_index_per_impostor, i);
            if (s > m) m = s;
        }
        ++i;
    }
    if (background >= Nu || m >= Nu) return OZM_ERR_FAILURE;

    // With 6 states, background 3 and m = 4, the copies become states 5 and 6, and the old state 5
    // becomes 7.
    int32_t rc = ozm_edit::rebuildPhysicalStates(model, true, background, m, 2);
    // Must use the same limit and shift as the insertion, so that each reference above m still
    // means the state it meant before.
    if (rc == OZM_OK) rc = ozm_edit::shiftUserStateRefs(model, m, 2);
    // The outputs are written only on success.
    if (rc != OZM_OK) return rc;
    *userState = static_cast<uint16_t>(m + 1);
    *impostorState = static_cast<uint16_t>(m + 2);
    return OZM_OK;
}

int32_t ozm_model_copy_ubm_v5(_OZM_ModelType* model, int16_t k, uint16_t* userState, uint16_t* impostorState) {
    if (model == nullptr) return OZM_ERR_NULL;
    return ozm_edit::withinPayload(model, [&]() { return copyUbmEdit(model, k, userState, impostorState); });
}


}  // extern "C"
