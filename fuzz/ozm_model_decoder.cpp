// Fuzz target of the sound-model decoder (length-aware form) and of the
// big-model container's header step. After a successful version-5 decode
// every index that later readers follow without checking is walked, so a
// decoder that lets an out-of-range model through shows up as an ASan report
// or a trap.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "model_format/ozm_model.h"

namespace {

// Decodes the same bytes first as a sound model and then as a big-model container, and requires a
// status from 0 to 19 from both. A version-5 model that decodes is also walked. The walk first
// adds up the per-keyword counts, because those sums are the lengths of the flat arrays shared by
// the keywords, and then uses them to bound its passes over states, end states and checkpoints.
// Stored indexes are compared with their limits, while plain values are just read, so that a bad
// address shows up as a memory error.
void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Reads every element the engines and queries index, through the blob.
void walk(const _OZM_ModelTypeV5& m) {
    const _OZM_ConfigurationTypeV5& c = m.configuration;
    const _OZM_KeywordModelTypeV5& km = m.keyword_model;
    const _OZM_UserModelTypeV5& um = m.user_model;
    const uint32_t K = c.number_keywords, U = c.number_users, A = c.number_active_users;
    const uint32_t N = m.keyword_physical_state.num_keyword_physical_states;
    const uint32_t Nu = m.user_physical_state.num_user_physical_states;
    // Volatile, so the compiler can't drop reads whose values nobody uses. Unsigned sums may wrap
    // without harm.
    volatile uint32_t sink = 0;

    // Keyword counts of 3 and 4 give S = 7, so valid state indexes run from 0 to 6 across both
    // keywords.
    uint32_t S = 0, P = 0, Dd = 0, E = 0, C = 0;
    uint32_t nameOff = 0;
    for (uint32_t k = 0; k < K; ++k) {
        S += ozm_get_u16(km.number_states_per_keywords, k);
        P += ozm_get_u16(km.number_prev_states_per_keywords, k);
        Dd += ozm_get_u16(km.number_duration_scores_per_keywords, k);
        E += ozm_get_u16(km.number_end_states_per_keywords, k);
        C += ozm_get_u16(km.number_checkpoint_per_keywords, k);
        uint32_t len = ozm_get_u16(km.keyword_spell_lengths, k);
        // Names lie back to back, and each length includes the closing zero: lengths 3 and 4 start
        // at 0 and 3 and need 7 bytes. The length and the bound are tested before the last byte is
        // read.
        require(len >= 1 && nameOff + len <= km.keyword_spells_bytes && km.keyword_spells[nameOff + len - 1] == 0);
        nameOff += len;
        // Reads the last threshold in the keyword's row: with 5 levels, keyword 2 ends at 2 * 5 +
        // 4 = 14.
        sink = sink + ozm_get_i16(km.keyword_thresholds, static_cast<size_t>(k) * c.number_keyword_sensitivity_levels +
                                                             c.number_keyword_sensitivity_levels - 1);
        // Each keyword has eight seeds, so 8 * k + 7 is its last one.
        sink = sink + ozm_get_u16(km.rejection_window_size, k) + ozm_get_i32(km.user_threshold_seeds_per_keywords, 8 * k + 7);
        require(ozm_get_u16(km.number_physical_states_index_for_filler, k) < N);
    }
    const uint8_t* states = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
    for (uint32_t s = 0; s < S; ++s) {
        // A state record is 8 bytes: a signed predecessor link at 0, a signed duration at 2, the
        // longest duration at 3, the offset of its duration scores at 4 and its physical state at
        // 6.
        const uint8_t* st = states + 8 * s;
        int32_t p = ozm_rd_i16(st);
        // A link of zero or more names one predecessor directly, counted over the states of all
        // keywords.
        if (p >= 0) {
            require(static_cast<uint32_t>(p) < S);
        } else {
            // A negative link is the negated position of a list whose first entry is its length:
            // for -5, entry 5 holding 2 means entries 6 and 7 are the predecessors. Position 0
            // can't be written this way, since 0 means state 0.
            uint32_t at = static_cast<uint32_t>(-p);
            int32_t cnt = ozm_get_i16(km.prev_states_per_keywords, at);
            for (int32_t j = 1; j <= cnt; ++j) {
                int32_t q = ozm_get_i16(km.prev_states_per_keywords, at + j);
                require(q >= 0 && static_cast<uint32_t>(q) < S);
            }
        }
        int32_t u = static_cast<int8_t>(st[2]);
        // Only the magnitude bounds the durations. Working in 32 bits lets -128 become 128.
        u = u < 0 ? -u : u;
        int32_t maxDur = st[3];
        // Scores start at the shortest duration: with u = 2, maxDur = 5 and offset 10, entries 10
        // to 13 are read. Nothing is read when u exceeds maxDur.
        for (int32_t d = u; d <= maxDur; ++d) sink = sink + ozm_get_i16(km.duration_scores, ozm_rd_u16(st + 4) + (d - u));
        require(ozm_rd_u16(st + 6) < N);
    }
    for (uint32_t i = 0; i < E; ++i) require(ozm_get_u16(km.end_states, i) < S);
    for (uint32_t i = 0; i < C; ++i) sink = sink + ozm_get_u16(km.checkpoints, 8 * i + 7);
    (void)P;
    (void)Dd;

    uint32_t active = 0, impostors = 0;
    for (uint32_t i = 0; i < U * K; ++i) active += ozm_get_u16(um.num_user_state_per_keyword, i);
    // The impostor table has one more row of K counts than the user table.
    for (uint32_t i = 0; i < (U + 1) * K; ++i) impostors += ozm_get_u16(um.num_impostor_state_per_keyword, i);
    // The loop below uses A as the length of the per-pair arrays, so the counts must add up to
    // exactly that.
    require(active == A);
    for (uint32_t a = 0; a < A; ++a) {
        require(ozm_get_u16(um.user_physical_state_index_per_user, a) < Nu);
        sink = sink + ozm_get_u16(um.update_counters, a) +
               ozm_get_i16(um.thresholds, static_cast<size_t>(a) * c.number_user_sensitivity_levels + 99);
    }
    for (uint32_t i = 0; i < impostors; ++i) require(ozm_get_u16(um.user_physical_state_index_per_impostor, i) < Nu);
    // User names have an area of their own, so the offset starts again from zero.
    nameOff = 0;
    for (uint32_t i = 0; i < U; ++i) {
        uint32_t len = ozm_get_u16(um.user_spell_lengths, i);
        require(len >= 1 && nameOff + len <= um.user_spells_bytes && um.user_spells[nameOff + len - 1] == 0);
        nameOff += len;
    }

    // Physical states: last parameter of the last Gaussian row.
    const _OZM_KeywordPhysicalStateTypeV5& kp = m.keyword_physical_state;
    const _OZM_UserPhysicalStateTypeV5& up = m.user_physical_state;
    // Dimension 13 takes a row of 16 values. The 64-bit type keeps the product with the Gaussian
    // count from wrapping.
    uint64_t kRow = (kp.num_keyword_physical_states_dimension + 3u) / 4u * 4u;
    uint64_t uRow = (up.num_user_physical_states_dimension + 3u) / 4u * 4u;
    require(kp.num_keyword_physical_states_dimension <= OZM_V5_MAX_KEYWORD_DIMENSION);
    require(up.num_user_physical_states_dimension <= OZM_V5_MAX_USER_DIMENSION);
    // With no Gaussians or an empty row, subtracting 1 would wrap to a huge index.
    if (kp.num_keyword_physical_states_total_gaussian > 0 && kRow > 0) {
        sink = sink + ozm_get_i16(kp.inner_product_params, kp.num_keyword_physical_states_total_gaussian * kRow - 1);
    }
    if (up.num_user_physical_states_total_gaussian > 0) {
        sink = sink + ozm_get_i32(up.weight_gconst, up.num_user_physical_states_total_gaussian - 1);
        if (uRow > 0) {
            sink = sink + ozm_get_i16(up.invvar, up.num_user_physical_states_total_gaussian * uRow - 1);
        }
    }
    for (uint32_t s = 0; s < kp.num_keyword_physical_states; ++s) sink = sink + ozm_get_u32(kp.gauss_offset, s);
    for (uint32_t s = 0; s < up.num_user_physical_states; ++s) sink = sink + ozm_get_u32(up.gauss_offset, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2u * OZM_MAX_PAYLOAD_BYTES) return 0;
    const uint32_t n = static_cast<uint32_t>(size);

    _OZM_ModelType* model = ozm_model_create(5);
    if (model == nullptr) return 0;
    int32_t rc = ozm_model_decoder_len(data, n, model);
    require(rc >= 0 && rc <= 19);
    // The body is read as version 5 only when the decoder reported that version; older models use
    // another member of it.
    if (rc == 0 && model->model_version == 5) walk(model->body.v5);
    ozm_model_destroy(model);

    _SML_ModelType* big = sml_model_create(0x400);
    if (big == nullptr) return 0;
    // Any refusal is acceptable here; only a status outside the range traps.
    rc = sml_model_decoder_len(data, n, big);
    require(rc >= 0 && rc <= 19);
    sml_model_destroy(big);
    return 0;
}
