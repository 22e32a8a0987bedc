// Deleting keywords, users and pairs; stripping background states.
#include "model_format/ozm_delete_v5.h"

#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_register_v5.h"
#include "model_format/ozm_setters_v5.h"

namespace {

using ozm_edit::at16;
using ozm_edit::Buf;
using ozm_edit::setArray;

constexpr uint64_t kNone = ~0ull;

_OZM_ModelTypeV5& v5(_OZM_ModelType* model) { return model->body.v5; }
uint64_t numKeywords(_OZM_ModelType* m) { return v5(m).configuration.number_keywords; }
uint64_t numUsers(_OZM_ModelType* m) { return v5(m).configuration.number_users; }
uint64_t numImpostors(_OZM_ModelType* m) {
    return ozm_v5_sum_u16(v5(m).user_model.num_impostor_state_per_keyword, (numUsers(m) + 1) * numKeywords(m));
}
bool isUserDefined(_OZM_ModelType* m, uint64_t k) {
    return k < 64 && ((v5(m).keyword_model.user_defined_keyword_bit_flags >> k) & 1u) != 0;
}
bool pairActive(_OZM_ModelType* m, uint64_t k, uint64_t u) {
    return at16(v5(m).user_model.num_user_state_per_keyword, u * numKeywords(m) + k) != 0;
}

int32_t setFlags(_OZM_ModelType* m, uint64_t flags) {
    return ozm_model_set_value(m, OZM_FIELD_USER_DEFINED_KEYWORD_BIT_FLAGS, &flags);
}

// ---------------------------------------------------------------------------
// Physical states.

int32_t deleteUserState(_OZM_ModelType* m, uint64_t s) {
    if (s >= v5(m).user_physical_state.num_user_physical_states) return OZM_ERR_FAILURE;
    int32_t rc = ozm_edit::rebuildPhysicalStates(m, true, s, 0, 0);
    if (rc == OZM_OK) rc = ozm_edit::shiftUserStateRefs(m, s, -1);
    return rc;
}

int32_t deleteKeywordState(_OZM_ModelType* m, uint64_t s) {
    _OZM_ModelTypeV5& b = v5(m);
    if (s >= b.keyword_physical_state.num_keyword_physical_states) return OZM_ERR_FAILURE;
    ozm_v5_totals t;
    ozm_v5_get_totals(&b, &t);
    Buf<_OZM_KeywordStateTypeV5> states;
    Buf<uint16_t> fillers;
    if (!states.load(b.keyword_model.states_per_keywords, t.states) ||
        !fillers.load(b.keyword_model.number_physical_states_index_for_filler, t.fillers)) {
        return OZM_ERR_FAILURE;
    }
    for (uint64_t i = 0; i < states.size(); ++i) {
        if (states[i].physical_state > s) --states[i].physical_state;
    }
    for (uint64_t i = 0; i < fillers.size(); ++i) {
        if (fillers[i] > s) --fillers[i];
    }
    int32_t rc = ozm_edit::rebuildPhysicalStates(m, false, s, 0, 0);
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_STATES_PER_KEYWORDS, states);
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_NUMBER_PHYSICAL_STATES_INDEX_FOR_FILLER, fillers);
    return rc;
}

// Deletes each of the `n` candidate user states that no entry of field 704
// (other than `skipPair`) or of field 706 (other than `skipImpostor`) uses,
// highest index first so that the lower candidates keep their numbers.
int32_t deleteUnusedUserStates(_OZM_ModelType* m, uint64_t* candidates, int n, uint64_t skipPair,
                               uint64_t skipImpostor) {
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (candidates[j] > candidates[i]) {
                const uint64_t t = candidates[i];
                candidates[i] = candidates[j];
                candidates[j] = t;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t s = candidates[i];
        if (i > 0 && s == candidates[i - 1]) continue;
        const _OZM_UserModelTypeV5& um = v5(m).user_model;
        bool used = false;
        const uint64_t A = v5(m).configuration.number_active_users;
        for (uint64_t j = 0; j < A && !used; ++j) {
            used = j != skipPair && at16(um.user_physical_state_index_per_user, j) == s;
        }
        const uint64_t I = numImpostors(m);
        for (uint64_t j = 0; j < I && !used; ++j) {
            used = j != skipImpostor && at16(um.user_physical_state_index_per_impostor, j) == s;
        }
        if (used) continue;
        const int32_t rc = deleteUserState(m, s);
        if (rc != OZM_OK) return rc;
    }
    return OZM_OK;
}

// ---------------------------------------------------------------------------
// Pairs and impostor entries.

// Removes the impostor entry of flag position q (a background state in the
// last row, or an impostor entry that has no pair): its state goes when
// nothing else uses it, the entry and the flag go.
int32_t removeImpostorEntry(_OZM_ModelType* m, uint64_t q) {
    const uint64_t i = ozm_count_nonzero_before(v5(m).user_model.num_impostor_state_per_keyword, q);
    uint64_t state = at16(v5(m).user_model.user_physical_state_index_per_impostor, i);
    int32_t rc = deleteUnusedUserStates(m, &state, 1, kNone, i);
    if (rc != OZM_OK) return rc;
    const _OZM_UserModelTypeV5& um = v5(m).user_model;
    Buf<uint16_t> flags, impostors;
    if (!flags.load(um.num_impostor_state_per_keyword, (numUsers(m) + 1) * numKeywords(m)) ||
        !impostors.splice(um.user_physical_state_index_per_impostor, numImpostors(m), i, 1, nullptr, 0)) {
        return OZM_ERR_FAILURE;
    }
    flags[q] = 0;
    rc = setArray(m, OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, flags);
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR, impostors);
    return rc;
}

// Removes the impostor entries of the flag positions `first`, `first + step`,
// ... (count of them) that have no active pair: stray entries of a row or a
// column about to disappear.
int32_t removeStrayImpostors(_OZM_ModelType* m, uint64_t first, uint64_t step, uint64_t count) {
    for (uint64_t j = 0; j < count; ++j) {
        const uint64_t q = first + j * step;
        if (at16(v5(m).user_model.num_impostor_state_per_keyword, q) == 0) continue;
        if (q < numUsers(m) * numKeywords(m) && at16(v5(m).user_model.num_user_state_per_keyword, q) != 0) continue;
        const int32_t rc = removeImpostorEntry(m, q);
        if (rc != OZM_OK) return rc;
    }
    return OZM_OK;
}

int32_t deleteUbm(_OZM_ModelType* m, uint64_t k) {
    if (k >= numKeywords(m)) return OZM_ERR_RANGE;
    const uint64_t q = numUsers(m) * numKeywords(m) + k;
    if (at16(v5(m).user_model.num_impostor_state_per_keyword, q) == 0) return OZM_OK;
    if (m->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    return removeImpostorEntry(m, q);
}

int32_t deletePair(_OZM_ModelType* m, uint64_t k, uint64_t u) {
    if (isUserDefined(m, k)) return OZM_ERR_PAIR_USER_DEFINED;
    const uint64_t K = numKeywords(m), U = numUsers(m);
    if (k >= K || u >= U) return OZM_ERR_RANGE;
    if (!pairActive(m, k, u)) return OZM_ERR_PAIR_NOT_ACTIVE;
    const uint64_t p = u * K + k;
    const _OZM_UserModelTypeV5& um0 = v5(m).user_model;
    const uint64_t a = ozm_count_nonzero_before(um0.num_user_state_per_keyword, p);
    // The pair's impostor entry, when its flag is set (always, in the layout
    // this library writes; its index then equals the pair index).
    const bool hasImpostor = at16(um0.num_impostor_state_per_keyword, p) != 0;
    const uint64_t i = hasImpostor ? ozm_count_nonzero_before(um0.num_impostor_state_per_keyword, p) : kNone;
    uint64_t states[2] = {at16(um0.user_physical_state_index_per_user, a), 0};
    if (hasImpostor) states[1] = at16(um0.user_physical_state_index_per_impostor, i);
    int32_t rc = deleteUnusedUserStates(m, states, hasImpostor ? 2 : 1, a, i);
    if (rc != OZM_OK) return rc;

    const _OZM_UserModelTypeV5& um = v5(m).user_model;
    const uint64_t A = v5(m).configuration.number_active_users, Lu = v5(m).configuration.number_user_sensitivity_levels;
    ozm_edit::PairArrays r;
    if (!r.association.load(um.num_user_state_per_keyword, U * K) ||
        !r.flags.load(um.num_impostor_state_per_keyword, (U + 1) * K) ||
        !r.pairs.splice(um.user_physical_state_index_per_user, A, a, 1, nullptr, 0) ||
        !r.impostors.splice(um.user_physical_state_index_per_impostor, numImpostors(m), hasImpostor ? i : 0,
                            hasImpostor ? 1 : 0, nullptr, 0) ||
        !r.counters.splice(um.update_counters, A, a, 1, nullptr, 0) ||
        !r.thresholds.splice(um.thresholds, A * Lu, a * Lu, Lu, nullptr, 0)) {
        return OZM_ERR_FAILURE;
    }
    r.association[p] = 0;
    r.flags[p] = 0;
    return r.store(m);
}

// Matrix of `rows` x `cols` u16 without row `row` (kNone: none) and column
// `col` (kNone: none).
bool withoutRowCol(const void* src, uint64_t rows, uint64_t cols, uint64_t row, uint64_t col, Buf<uint16_t>* out) {
    Buf<uint16_t> all;
    if (!all.load(src, rows * cols)) return false;
    const uint64_t r2 = row < rows ? rows - 1 : rows, c2 = col < cols ? cols - 1 : cols;
    if (!out->alloc(r2 * c2)) return false;
    uint64_t n = 0;
    for (uint64_t r = 0; r < rows; ++r) {
        if (r == row) continue;
        for (uint64_t c = 0; c < cols; ++c) {
            if (c != col) (*out)[n++] = all[r * cols + c];
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Keyword deletion.

// One per-keyword array that loses entry k: `elems` elements, `width` bytes,
// per keyword.
struct PerKeyword {
    uint32_t id;
    const void* data;
    uint64_t width;
    uint64_t elems;
};

// State renumbering after the n states from f were removed: references past
// the removed block move down; others stay.
struct StateShift {
    uint64_t f, n;
    uint16_t operator()(uint64_t v) const { return static_cast<uint16_t>(v >= f + n ? v - n : v); }
};

int64_t durationSpan(const _OZM_KeywordStateTypeV5& s) {
    const int64_t minDur = s.min_duration;
    const int64_t span = static_cast<int64_t>(s.max_duration) - (minDur < 0 ? -minDur : minDur) + 1;
    return span < 0 ? 0 : span;
}

// True when the references of the other keywords cannot be carried past the
// deletion of keyword k: a state, list, duration, end-state or checkpoint
// reference into keyword k's own states, lists or duration scores (the
// renumbering moves only what lies behind keyword k, so it would be left
// pointing at entries of another keyword or past the shortened arrays), a
// list running past field 613, or a list of one on a state that moves down
// into the first n states (n the largest state count of the remaining
// keywords), where the decoder refuses one. A checkpoint may hold its own
// keyword's end (one past its last state), which is the first state of the
// keyword behind it. Marks in `listRole` (P entries, zeroed) the count and the
// indices of every list a remaining state uses; an entry that is a count for
// one state and an index for another also breaks the renumbering.
constexpr uint8_t kListCount = 1;
constexpr uint8_t kListIndex = 2;

bool renumberingWouldBreak(const _OZM_ModelTypeV5& b, uint64_t k, Buf<uint8_t>* listRole) {
    const _OZM_KeywordModelTypeV5& km = b.keyword_model;
    const uint64_t K = b.configuration.number_keywords;
    ozm_v5_totals t;
    ozm_v5_get_totals(&b, &t);
    // Keyword k's states f .. f+nk-1, list entries po .. po+pk-1 and duration
    // scores dOff .. dOff+dk-1.
    uint64_t f, nk, po, pk, dOff, dk;
    const uint16_t* counts[3] = {km.number_states_per_keywords, km.number_prev_states_per_keywords,
                                 km.number_duration_scores_per_keywords};
    uint64_t* firsts[3] = {&f, &po, &dOff};
    uint64_t* sizes[3] = {&nk, &pk, &dk};
    for (int i = 0; i < 3; ++i) {
        *firsts[i] = ozm_v5_sum_u16(counts[i], k);
        *sizes[i] = at16(counts[i], k);
    }
    auto inStates = [&](int64_t v) { return v >= 0 && static_cast<uint64_t>(v) >= f && static_cast<uint64_t>(v) < f + nk; };
    uint64_t fj = 0, ej = 0, cj = 0;
    for (uint64_t j = 0; j < K; ++j) {
        const uint64_t nj = at16(km.number_states_per_keywords, j);
        const uint64_t ne = at16(km.number_end_states_per_keywords, j);
        const uint64_t nc = at16(km.number_checkpoint_per_keywords, j);
        if (j != k) {
            for (uint64_t s = fj; s < fj + nj && s < t.states; ++s) {
                _OZM_KeywordStateTypeV5 st;
                memcpy(&st, reinterpret_cast<const uint8_t*>(km.states_per_keywords) + 8 * s, sizeof st);
                const int64_t p = st.prev_state;
                if (p >= 0 && inStates(p)) return true;
                if (p < 0) {
                    const uint64_t at = static_cast<uint64_t>(-p);
                    const int64_t c = at < t.prev_states ? ozm_get_i16(km.prev_states_per_keywords, at) : -1;
                    if (c < 0 || at + static_cast<uint64_t>(c) >= t.prev_states) return true;
                    // The list (its count and entries) must lie outside keyword k's lists.
                    if (at < po + pk && at + static_cast<uint64_t>(c) >= po) return true;
                    if (((*listRole)[at] & kListIndex) != 0) return true;
                    (*listRole)[at] |= kListCount;
                    for (uint64_t e = 1; e <= static_cast<uint64_t>(c); ++e) {
                        if (inStates(ozm_get_i16(km.prev_states_per_keywords, at + e))) return true;
                        if (((*listRole)[at + e] & kListCount) != 0) return true;
                        (*listRole)[at + e] |= kListIndex;
                    }
                }
                const uint64_t off = st.duration_offset, span = static_cast<uint64_t>(durationSpan(st));
                if (off < dOff + dk && off + span > dOff) return true;
            }
            for (uint64_t e = ej; e < ej + ne && e < t.end_states; ++e) {
                if (inStates(at16(km.end_states, e))) return true;
            }
            for (uint64_t c = cj; c < cj + nc && c < t.checkpoints; ++c) {
                const uint64_t v = at16(km.checkpoints, 8 * c);
                if (v >= f && v <= f + nk && (v < fj || v > fj + nj)) return true;
            }
        }
        fj += nj;
        ej += ne;
        cj += nc;
    }
    uint64_t firstStates = 0;
    for (uint64_t j = 0; j < K; ++j) {
        const uint64_t nj = at16(km.number_states_per_keywords, j);
        if (j != k && nj > firstStates) firstStates = nj;
    }
    for (uint64_t s = f + nk; s < t.states && s - nk < firstStates; ++s) {
        const int16_t p = ozm_get_i16(km.states_per_keywords, 4 * s);
        const uint64_t at = p < 0 ? static_cast<uint64_t>(-static_cast<int32_t>(p)) : t.prev_states;
        if (at < t.prev_states && ozm_get_i16(km.prev_states_per_keywords, at) == 1) return true;
    }
    return false;
}

// Marks the keyword physical states that keyword k uses and deletes those that
// no other keyword's states or filler entries use, highest first.
int32_t deleteKeywordOnlyStates(_OZM_ModelType* m, uint64_t k) {
    const _OZM_ModelTypeV5& b = v5(m);
    const _OZM_KeywordModelTypeV5& km = b.keyword_model;
    const uint64_t K = numKeywords(m), N = b.keyword_physical_state.num_keyword_physical_states;
    Buf<uint8_t> mine, others;
    if (!mine.alloc(N) || !others.alloc(N)) return OZM_ERR_FAILURE;
    uint64_t state = 0, filler = 0;
    for (uint64_t j = 0; j < K; ++j) {
        Buf<uint8_t>& mark = j == k ? mine : others;
        const uint64_t ns = at16(km.number_states_per_keywords, j);
        for (uint64_t s = state; s < state + ns; ++s) {
            _OZM_KeywordStateTypeV5 st;
            memcpy(&st, reinterpret_cast<const uint8_t*>(km.states_per_keywords) + 8 * s, sizeof st);
            if (st.physical_state < N) mark[st.physical_state] = 1;
        }
        const uint64_t nf = at16(km.number_filler_state_per_keyword, j);
        for (uint64_t e = filler; e < filler + nf; ++e) {
            const uint64_t ps = at16(km.number_physical_states_index_for_filler, e);
            if (ps < N) mark[ps] = 1;
        }
        state += ns;
        filler += nf;
    }
    for (uint64_t s = N; s-- > 0;) {
        if (mine[s] == 0 || others[s] != 0) continue;
        const int32_t rc = deleteKeywordState(m, s);
        if (rc != OZM_OK) return rc;
    }
    return OZM_OK;
}

int32_t deleteKeyword(_OZM_ModelType* m, uint64_t k) {
    const uint64_t K = numKeywords(m);
    if (K == 1 && k == 0) return OZM_ERR_ONLY_KEYWORD;
    if (k >= K) return OZM_ERR_RANGE;
    Buf<uint8_t> listRole;
    if (!listRole.alloc(ozm_v5_sum_u16(v5(m).keyword_model.number_prev_states_per_keywords, K))) {
        return OZM_ERR_FAILURE;
    }
    if (renumberingWouldBreak(v5(m), k, &listRole)) return OZM_ERR_INVALID;
    int32_t rc = OZM_OK;
    if (isUserDefined(m, k)) {
        rc = setFlags(m, v5(m).keyword_model.user_defined_keyword_bit_flags & ~(1ull << k));
        if (rc != OZM_OK) return rc;
    }
    for (uint64_t u = 0; u < numUsers(m); ++u) {
        if (!pairActive(m, k, u)) continue;
        rc = deletePair(m, k, u);
        if (rc != OZM_OK) return rc;
    }
    rc = deleteUbm(m, k);
    if (rc == OZM_OK) rc = removeStrayImpostors(m, k, K, numUsers(m));
    if (rc == OZM_OK) rc = deleteKeywordOnlyStates(m, k);
    if (rc != OZM_OK) return rc;

    _OZM_ModelTypeV5& b = v5(m);
    const _OZM_KeywordModelTypeV5& km = b.keyword_model;
    const uint64_t U = numUsers(m), L = b.configuration.number_keyword_sensitivity_levels;
    ozm_v5_totals t;
    ozm_v5_get_totals(&b, &t);
    const uint64_t nk = at16(km.number_states_per_keywords, k), f = ozm_v5_sum_u16(km.number_states_per_keywords, k);
    const uint64_t pk = at16(km.number_prev_states_per_keywords, k);
    const uint64_t po = ozm_v5_sum_u16(km.number_prev_states_per_keywords, k);
    const uint64_t dk = at16(km.number_duration_scores_per_keywords, k);
    const uint64_t dOff = ozm_v5_sum_u16(km.number_duration_scores_per_keywords, k);
    const uint64_t ek = at16(km.number_end_states_per_keywords, k);
    const uint64_t eo = ozm_v5_sum_u16(km.number_end_states_per_keywords, k);
    const uint64_t ck = at16(km.number_checkpoint_per_keywords, k);
    const uint64_t co = ozm_v5_sum_u16(km.number_checkpoint_per_keywords, k);
    const uint64_t fk = at16(km.number_filler_state_per_keyword, k);
    const uint64_t fo = ozm_v5_sum_u16(km.number_filler_state_per_keyword, k);
    if (f + nk > t.states || po + pk > t.prev_states || dOff + dk > t.duration_scores || eo + ek > t.end_states ||
        co + ck > t.checkpoints || fo + fk > t.fillers) {
        return OZM_ERR_FAILURE;
    }
    const StateShift shift{f, nk};

    // When keyword k's lists start field 613, the list right behind them
    // would move to entry 0, which no predecessor can name (-0 is state 0).
    // If a state uses that list, one entry of keyword k's lists stays behind,
    // zeroed, as the first entry of the next keyword that holds lists, and the
    // lists behind it move by P_k - 1 instead of P_k.
    uint64_t pad = 0, padOwner = K;
    if (po == 0 && pk > 0) {
        for (uint64_t s = 0; s < t.states && pad == 0; ++s) {
            if (s >= f && s < f + nk) continue;
            const int16_t p = ozm_get_i16(km.states_per_keywords, 4 * s);
            if (p < 0 && static_cast<uint64_t>(-static_cast<int32_t>(p)) == pk) pad = 1;
        }
        for (uint64_t j = k + 1; j < K && padOwner == K; ++j) {
            if (at16(km.number_prev_states_per_keywords, j) != 0) padOwner = j;
        }
        if (padOwner == K) pad = 0;
    }
    const int16_t zeroEntry = 0;

    // Per-keyword arrays without entry k.
    const PerKeyword perKeyword[] = {
        {OZM_FIELD_MINIMUM_DECISION_LENGTHS, km.minimum_decision_lengths, 2, 1},
        {OZM_FIELD_MAXIMUM_DECISION_LENGTHS, km.maximum_decision_lengths, 2, 1},
        {OZM_FIELD_LOCALE_ID_PER_KEYWORDS, km.locale_id_per_keywords, 2, 1},
        {OZM_FIELD_KEYWORD_THRESHOLDS, km.keyword_thresholds, 2 * L, L},
        {OZM_FIELD_REJECTION_CONFIDENCE_THRESHOLDS, km.rejection_confidence_thresholds, 2, 1},
        {OZM_FIELD_NUMBER_STATES_PER_KEYWORDS, km.number_states_per_keywords, 2, 1},
        {OZM_FIELD_NUMBER_PREV_STATES_PER_KEYWORDS, km.number_prev_states_per_keywords, 2, 1},
        {OZM_FIELD_NUMBER_DURATION_SCORES_PER_KEYWORDS, km.number_duration_scores_per_keywords, 2, 1},
        {OZM_FIELD_NUMBER_END_STATES_PER_KEYWORDS, km.number_end_states_per_keywords, 2, 1},
        {OZM_FIELD_NUMBER_CHECKPOINT_PER_KEYWORDS, km.number_checkpoint_per_keywords, 2, 1},
        {OZM_FIELD_REJECTION_FILLER_THRESHOLDS, km.rejection_filler_thresholds, 2, 1},
        {OZM_FIELD_NUMBER_FILLER_STATE_PER_KEYWORD, km.number_filler_state_per_keyword, 2, 1},
        {OZM_FIELD_KEYWORD_ENDS_PER_KEYWORDS, km.keyword_ends_per_keywords, 8, 1},
        {OZM_FIELD_USER_THRESHOLD_SEEDS_PER_KEYWORDS, km.user_threshold_seeds_per_keywords, OZM_V5_SEED_RECORD_SIZE, 1},
        {OZM_FIELD_REJECTION_WINDOW_SIZE, km.rejection_window_size, 2, 1},
    };
    constexpr int kPerKeyword = sizeof perKeyword / sizeof perKeyword[0];
    Buf<uint8_t> perKeywordNew[kPerKeyword];
    for (int i = 0; i < kPerKeyword; ++i) {
        const uint64_t w = perKeyword[i].width;
        if (!perKeywordNew[i].splice(perKeyword[i].data, K * w, k * w, w, nullptr, 0)) return OZM_ERR_FAILURE;
        if (perKeyword[i].id == OZM_FIELD_NUMBER_PREV_STATES_PER_KEYWORDS && pad != 0) {
            // The kept entry belongs to the next keyword with lists.
            uint8_t* c = perKeywordNew[i].data() + 2 * (padOwner - 1);
            const uint16_t v = static_cast<uint16_t>(ozm_rd_u16(c) + 1u);
            c[0] = static_cast<uint8_t>(v);
            c[1] = static_cast<uint8_t>(v >> 8);
        }
    }
    Buf<char> names;
    if (!ozm_edit::namesBlob(km.keyword_spells, km.keyword_spells_bytes, km.keyword_spell_lengths, K, k, nullptr,
                             &names)) {
        return OZM_ERR_FAILURE;
    }

    Buf<_OZM_KeywordStateTypeV5> states;
    Buf<int16_t> lists, durations;
    Buf<uint16_t> ends, fillers, association, flags;
    Buf<_OZM_CheckpointTypeV5> checkpoints;
    if (!states.splice(km.states_per_keywords, t.states, f, nk, nullptr, 0) ||
        !lists.splice(km.prev_states_per_keywords, t.prev_states, po, pk, &zeroEntry, pad) ||
        !durations.splice(km.duration_scores, t.duration_scores, dOff, dk, nullptr, 0) ||
        !ends.splice(km.end_states, t.end_states, eo, ek, nullptr, 0) ||
        !checkpoints.splice(km.checkpoints, t.checkpoints, co, ck, nullptr, 0) ||
        !fillers.splice(km.number_physical_states_index_for_filler, t.fillers, fo, fk, nullptr, 0) ||
        !withoutRowCol(b.user_model.num_user_state_per_keyword, U, K, kNone, k, &association) ||
        !withoutRowCol(b.user_model.num_impostor_state_per_keyword, U + 1, K, kNone, k, &flags)) {
        return OZM_ERR_FAILURE;
    }

    // States: predecessors past the block move down by n_k, list positions
    // past keyword k's lists by P_k (less a kept entry). Duration offsets
    // that point past keyword k's scores move down by its score count, so
    // each state keeps its own scores even when the offsets do not follow
    // state order (a sorted keyword); on a model laid out in state order this
    // equals the running sum of the spans. An offset into keyword k's scores
    // (a state owning none) takes that sum.
    int64_t running = 0;
    for (uint64_t s = 0; s < states.size(); ++s) {
        _OZM_KeywordStateTypeV5& st = states[s];
        const int32_t p = st.prev_state;
        if (p >= 0) {
            st.prev_state = static_cast<int16_t>(shift(static_cast<uint64_t>(p)));
        } else if (static_cast<uint64_t>(-p) >= po + pk) {
            st.prev_state = static_cast<int16_t>(p + static_cast<int32_t>(pk - pad));
        }
        const uint64_t d = st.duration_offset;
        if (d >= dOff + dk) {
            st.duration_offset = static_cast<uint16_t>(d - dk);
        } else if (d >= dOff) {
            st.duration_offset = static_cast<uint16_t>(running > 0xFFFF ? 0xFFFF : running);
        }
        running += durationSpan(st);
    }
    // Predecessor lists: an entry of a list that a remaining state uses is a
    // count or an index as that list says; any other entry as its keyword's
    // part reads when walked as a count and that many indices, never past the
    // part. Indices past the removed states move down by n_k.
    uint64_t partStart = 0;
    for (uint64_t j = 0; j < K; ++j) {
        const uint64_t pj = at16(km.number_prev_states_per_keywords, j);
        uint64_t pos = 0;
        while (j != k && pos < pj) {
            const int64_t count = ozm_get_i16(km.prev_states_per_keywords, partStart + pos);
            for (int64_t e = 0; e <= count && pos + static_cast<uint64_t>(e) < pj; ++e) {
                uint8_t& role = listRole[partStart + pos + static_cast<uint64_t>(e)];
                if (role == 0) role = e == 0 ? kListCount : kListIndex;
            }
            pos += count > 0 ? static_cast<uint64_t>(count) + 1 : 1;
        }
        partStart += pj;
    }
    for (uint64_t i = 0; i < listRole.size(); ++i) {
        if ((i >= po && i < po + pk) || listRole[i] != kListIndex) continue;
        int16_t& v = lists[i < po ? i : i - pk + pad];
        if (v >= 0) v = static_cast<int16_t>(shift(static_cast<uint64_t>(v)));
    }
    for (uint64_t i = 0; i < ends.size(); ++i) ends[i] = shift(ends[i]);
    for (uint64_t i = 0; i < checkpoints.size(); ++i) checkpoints[i].values[0] = shift(checkpoints[i].values[0]);

    // Flags: bits below k stay, bits above move down by one.
    const uint64_t oldFlags = km.user_defined_keyword_bit_flags;
    uint64_t newFlags = oldFlags;
    if (k < 64) {
        const uint64_t low = k == 0 ? 0 : oldFlags & ((1ull << k) - 1);
        const uint64_t high = k == 63 ? 0 : (oldFlags >> (k + 1)) << k;
        newFlags = low | high;
    }

    const uint16_t keywords = static_cast<uint16_t>(K - 1);
    rc = ozm_model_set_value(m, OZM_FIELD_NUMBER_KEYWORDS, &keywords);
    if (rc == OZM_OK) rc = setFlags(m, newFlags);
    // In field-id order: every count field comes before the arrays it sizes.
    for (int i = 0; i < kPerKeyword && rc == OZM_OK; ++i) {
        const uint32_t id = perKeyword[i].id;
        if (id == OZM_FIELD_LOCALE_ID_PER_KEYWORDS) rc = setArray(m, OZM_FIELD_KEYWORD_SPELLS, names);
        if (id == OZM_FIELD_REJECTION_FILLER_THRESHOLDS && rc == OZM_OK) {
            rc = setArray(m, OZM_FIELD_STATES_PER_KEYWORDS, states);
            if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_PREV_STATES_PER_KEYWORDS, lists);
            if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_DURATION_SCORES, durations);
            if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_END_STATES, ends);
            if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_CHECKPOINTS, checkpoints);
        }
        if (id == OZM_FIELD_KEYWORD_ENDS_PER_KEYWORDS && rc == OZM_OK) {
            rc = setArray(m, OZM_FIELD_NUMBER_PHYSICAL_STATES_INDEX_FOR_FILLER, fillers);
        }
        if (rc == OZM_OK) rc = setArray(m, id, perKeywordNew[i], (K - 1) * perKeyword[i].elems);
    }
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_NUM_USER_STATE_PER_KEYWORD, association);
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, flags);
    return rc;
}

// ---------------------------------------------------------------------------
// Users.

int32_t deleteUser(_OZM_ModelType* m, uint64_t u) {
    const uint64_t K = numKeywords(m), U = numUsers(m);
    if (u >= U) return OZM_ERR_RANGE;
    for (uint64_t k = 0; k < K; ++k) {
        if (!pairActive(m, k, u)) continue;
        const int32_t rc = deletePair(m, k, u);
        if (rc != OZM_OK) return rc;
    }
    int32_t rc = removeStrayImpostors(m, u * K, 1, K);
    if (rc != OZM_OK) return rc;
    const _OZM_UserModelTypeV5& um = v5(m).user_model;
    Buf<char> names;
    Buf<uint16_t> association, flags;
    if (!ozm_edit::namesBlob(um.user_spells, um.user_spells_bytes, um.user_spell_lengths, U, u, nullptr, &names) ||
        !withoutRowCol(um.num_user_state_per_keyword, U, K, u, kNone, &association) ||
        !withoutRowCol(um.num_impostor_state_per_keyword, U + 1, K, u, kNone, &flags)) {
        return OZM_ERR_FAILURE;
    }
    const uint16_t users = static_cast<uint16_t>(U - 1);
    rc = ozm_model_set_value(m, OZM_FIELD_NUMBER_USERS, &users);
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_USER_SPELLS, names);
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_NUM_USER_STATE_PER_KEYWORD, association);
    if (rc == OZM_OK) rc = setArray(m, OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, flags);
    return rc;
}

int32_t deleteUserDefinedKeywords(_OZM_ModelType* m, uint64_t u) {
    if (u >= numUsers(m)) return OZM_ERR_RANGE;
    for (;;) {
        uint64_t k = 0;
        const uint64_t K = numKeywords(m);
        while (k < K && !(pairActive(m, k, u) && isUserDefined(m, k))) ++k;
        if (k == K) return OZM_OK;
        const int32_t rc = deleteKeyword(m, k);
        if (rc != OZM_OK) return rc;
    }
}

}  // namespace

extern "C" {

int32_t ozm_model_deleter(_OZM_ModelType* model, const char* keyword, const char* user) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_FAILURE;
    return ozm_model_deleter_v5(model, keyword, user);
}

int32_t ozm_model_deleter_v5(_OZM_ModelType* model, const char* keyword, const char* user) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (v5(model).configuration.ensemble != 0) return OZM_ERR_INVALID;
    uint16_t k = 0, u = 0;
    if (keyword != nullptr) {
        if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
        if (numKeywords(model) < 1 || ozm_model_get_keyword_index_v5(model, keyword, &k) != OZM_OK) {
            return OZM_ERR_KEYWORD_NOT_FOUND;
        }
    }
    if (user != nullptr) {
        if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
        if (numUsers(model) < 1 || ozm_model_get_user_index_v5(model, user, &u) != OZM_OK) {
            return OZM_ERR_USER_NOT_FOUND;
        }
    }
    if (keyword == nullptr && user == nullptr) return OZM_ERR_FAILURE;
    if (keyword != nullptr && user != nullptr) return deletePair(model, k, u);
    if (keyword == nullptr) {
        const int32_t rc = deleteUserDefinedKeywords(model, u);
        return rc != OZM_OK ? rc : deleteUser(model, u);
    }
    // Keyword only: the users that keep a pair with another keyword stay; every
    // other user (also one that never had a pair) goes with the keyword.
    const uint64_t U = numUsers(model), K = numKeywords(model);
    Buf<uint8_t> keep;
    if (!keep.alloc(U)) return OZM_ERR_FAILURE;
    for (uint64_t i = 0; i < U; ++i) {
        for (uint64_t j = 0; j < K; ++j) {
            if (j != k && pairActive(model, j, i)) keep[i] = 1;
        }
    }
    int32_t rc = deleteKeyword(model, k);
    for (uint64_t i = numUsers(model); i-- > 0 && rc == OZM_OK;) {
        if (keep[i] == 0) rc = deleteUser(model, i);
    }
    return rc;
}

int32_t ozm_model_active_user_delete_v5(_OZM_ModelType* model, int16_t k, uint16_t u) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (k < 0) return OZM_ERR_RANGE;
    return deletePair(model, static_cast<uint64_t>(k), u);
}

int32_t ozm_model_keyword_deleter_v5(_OZM_ModelType* model, uint16_t k) {
    if (model == nullptr) return OZM_ERR_NULL;
    return deleteKeyword(model, k);
}

int32_t ozm_model_user_deleter_v5(_OZM_ModelType* model, uint16_t u) {
    if (model == nullptr) return OZM_ERR_NULL;
    return deleteUser(model, u);
}

int32_t ozm_model_user_defined_keyword_deleter_v5(_OZM_ModelType* model, uint16_t u) {
    if (model == nullptr) return OZM_ERR_NULL;
    return deleteUserDefinedKeywords(model, u);
}

int32_t ozm_model_delete_ubm_v5(_OZM_ModelType* model, int16_t k) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (k < 0) return OZM_ERR_RANGE;
    return deleteUbm(model, static_cast<uint64_t>(k));
}

int32_t ozm_model_keyword_physical_state_deleter_v5(_OZM_ModelType* model, int16_t s) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (s < 0) return OZM_ERR_FAILURE;
    return deleteKeywordState(model, static_cast<uint64_t>(s));
}

int32_t ozm_model_user_physical_state_deleter_v5(_OZM_ModelType* model, int16_t s) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (s < 0) return OZM_ERR_FAILURE;
    return deleteUserState(model, static_cast<uint64_t>(s));
}

int32_t ozm_model_stripper(_OZM_ModelType* model) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    return ozm_model_stripper_v5(model);
}

int32_t ozm_model_stripper_v5(_OZM_ModelType* model) {
    if (model == nullptr) return OZM_ERR_NULL;
    for (uint64_t k = 0; k < numKeywords(model); ++k) {
        const int32_t rc = deleteUbm(model, k);
        if (rc != OZM_OK) return rc;
    }
    return OZM_OK;
}

int32_t ozm_model_is_stripped(const _OZM_ModelType* model, uint8_t* stripped) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    return ozm_model_is_stripped_v5(model, stripped);
}

int32_t ozm_model_is_stripped_v5(const _OZM_ModelType* model, uint8_t* stripped) {
    if (model == nullptr || stripped == nullptr) return OZM_ERR_NULL;
    const _OZM_ModelTypeV5& b = model->body.v5;
    const uint64_t K = b.configuration.number_keywords, U = b.configuration.number_users;
    uint8_t result = 1;
    for (uint64_t k = 0; k < K && result != 0; ++k) {
        if (at16(b.user_model.num_impostor_state_per_keyword, U * K + k) != 0) result = 0;
    }
    *stripped = result;
    return OZM_OK;
}

}  // extern "C"
