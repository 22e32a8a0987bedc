// Fuzz target of the converted-model (version 501) decoder and of the
// converted-model holder's load. After a successful decode every index that
// the floating-point engine follows without checking is walked, so a decoder
// that lets an out-of-range model through shows up as an ASan report or a
// trap.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "model/tavrik_sound_model_fex.h"
#include "model_format/ozm_model_fex.h"

namespace {

// Sends one private copy of the input down two paths: straight into the version-501 decoder, and
// into the holder, which may have to convert it first. Whichever path succeeds has its model
// walked against the buffer that model points into. The walk checks float alignment, derives array
// lengths from the per-keyword counts, follows the stored indexes and ends with the name and pair
// lookups. The holder's own keyword lookups come last.
void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Adds n 16-bit counts, giving the length of the flat array they divide up. With n = 0 the result
// is 0 and nothing is read.
uint32_t sum16(const void* a, uint32_t n) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < n; ++i) s += ozm_get_u16(a, i);
    return s;
}

// Walks names stored back to back, with lengths that include the closing zero: lengths 3 and 4 put
// the zeros at offsets 2 and 6. The bound is tested before the byte is read. Spare bytes after the
// last name are allowed.
void requireNames(const uint16_t* lengths, uint32_t n, const char* names, uint32_t bytes) {
    uint32_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t len = ozm_get_u16(lengths, i);
        require(len >= 1 && off + len <= bytes && names[off + len - 1] == 0);
        off += len;
    }
}

// Measures the offset from the start of the buffer, not the address itself, so it proves real
// alignment only when base is 4-aligned.
bool aligned(const void* p, const uint8_t* base) {
    return (static_cast<size_t>(static_cast<const uint8_t*>(p) - base)) % 4 == 0;
}

// The model must have decoded successfully, and base must be the buffer its pointers lead into;
// another buffer would make the alignment test meaningless.
void walk(const _OZM_ModelType_FEx& model, const uint8_t* base) {
    const _OZM_ModelBodyType_FEx& m = model.body;
    const _OZM_ConfigurationType_FEx& c = m.configuration;
    const _OZM_KeywordModelType_FEx& km = m.keyword_model;
    const _OZM_UserModelType_FEx& um = m.user_model;
    const _OZM_KeywordPhysicalStateType_FEx& kp = m.keyword_physical_state;
    const _OZM_UserPhysicalStateType_FEx& up = m.user_physical_state;
    const uint32_t K = c.number_keywords, U = c.number_users, A = c.number_active_users;
    const uint32_t L = c.number_keyword_sensitivity_levels, Lu = c.number_user_sensitivity_levels;
    const uint32_t N = kp.num_keyword_physical_states, Nu = up.num_user_physical_states;
    // Volatile, so reads made only to touch memory aren't optimized away.
    volatile float sink = 0;

    // These arrays hold floats. The casts give the list a single element type, which the loop
    // needs.
    for (const void* p : {static_cast<const void*>(kp.inner_product_params), static_cast<const void*>(up.weight_gconst),
                          static_cast<const void*>(up.means), static_cast<const void*>(up.invvar),
                          static_cast<const void*>(km.keyword_thresholds),
                          static_cast<const void*>(km.rejection_confidence_thresholds),
                          static_cast<const void*>(km.duration_scores),
                          static_cast<const void*>(km.rejection_filler_thresholds),
                          static_cast<const void*>(km.user_threshold_seeds_per_keywords),
                          static_cast<const void*>(um.thresholds)}) {
        // An array at offset 132 passes; one at 134 traps.
        require(aligned(p, base));
    }

    requireNames(km.keyword_spell_lengths, K, km.keyword_spells, km.keyword_spells_bytes);
    // These three sums bound the loops over states, end states and checkpoints below.
    const uint32_t S = sum16(km.number_states_per_keywords, K);
    const uint32_t E = sum16(km.number_end_states_per_keywords, K);
    const uint32_t C = sum16(km.number_checkpoint_per_keywords, K);
    for (uint32_t k = 0; k < K; ++k) {
        // Touches the last entry of the keyword's threshold row and the last of its eight seeds; a
        // table that is too short fails here.
        sink = sink + ozm_get_f32(km.keyword_thresholds, k * L + L - 1) + ozm_get_f32(km.rejection_confidence_thresholds, k) +
               ozm_get_f32(km.rejection_filler_thresholds, k) + ozm_get_f32(km.user_threshold_seeds_per_keywords, 8 * k + 7);
        sink = sink + ozm_get_u16(km.rejection_window_size, k) + ozm_get_u16(km.locale_id_per_keywords, k);
        require(ozm_get_u16(km.number_physical_states_index_for_filler, k) < N);
        const uint8_t* end = reinterpret_cast<const uint8_t*>(km.keyword_ends_per_keywords) + 8 * k;
        // Byte 3 of the record is an index into as many items as its first two bytes count: count
        // 2 allows 0 and 1. A count of zero can't pass.
        require(end[3] < ozm_rd_u16(end));
    }
    const uint8_t* states = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
    for (uint32_t s = 0; s < S; ++s) {
        // The 8-byte record has the same layout as in version 5; only the duration scores it leads
        // to are floats.
        const uint8_t* st = states + 8 * s;
        const int32_t p = ozm_rd_i16(st);
        // Zero or more is a single predecessor, which may be any state below S, whichever keyword
        // it belongs to.
        if (p >= 0) {
            require(static_cast<uint32_t>(p) < S);
        } else {
            // A negative link leads to a list with its length in front: -3 means entry 3 holds the
            // length and the predecessors start at entry 4. A length of zero or less skips the
            // loop.
            const uint32_t at = static_cast<uint32_t>(-p);
            const int32_t count = ozm_get_i16(km.prev_states_per_keywords, at);
            for (int32_t j = 1; j <= count; ++j) {
                const int32_t q = ozm_get_i16(km.prev_states_per_keywords, at + j);
                require(q >= 0 && static_cast<uint32_t>(q) < S);
            }
        }
        int32_t u = static_cast<int8_t>(st[2]);
        // The sign is dropped before the byte is used as the shortest duration.
        u = u < 0 ? -u : u;
        // One score per duration, ends included: u = 1 and st[3] = 4 read four scores from the
        // state's offset on.
        for (int32_t d = u; d <= st[3]; ++d) sink = sink + ozm_get_f32(km.duration_scores, ozm_rd_u16(st + 4) + (d - u));
        require(ozm_rd_u16(st + 6) < N);
    }
    for (uint32_t i = 0; i < E; ++i) require(ozm_get_u16(km.end_states, i) < S);
    // The first value of a checkpoint may equal S, one past the last state, while an end state
    // must stay below it.
    for (uint32_t i = 0; i < C; ++i) require(ozm_get_u16(km.checkpoints, 8 * i) <= S);

    requireNames(um.user_spell_lengths, U, um.user_spells, um.user_spells_bytes);
    // The pair count in the configuration must match the table, since it bounds the loop over the
    // pairs.
    require(sum16(um.num_user_state_per_keyword, U * K) == A);
    // Impostor counts have one row more than there are users, hence U + 1.
    const uint32_t I = sum16(um.num_impostor_state_per_keyword, (U + 1) * K);
    for (uint32_t a = 0; a < A; ++a) {
        require(ozm_get_u16(um.user_physical_state_index_per_user, a) < Nu);
        sink = sink + ozm_get_u16(um.update_counters, a) + ozm_get_f32(um.thresholds, a * Lu + Lu - 1);
    }
    for (uint32_t i = 0; i < I; ++i) require(ozm_get_u16(um.user_physical_state_index_per_impostor, i) < Nu);

    // Rows are padded to multiples of four floats: dimension 9 takes 12.
    const uint32_t kRow = (kp.num_keyword_physical_states_dimension + 3u) / 4u * 4u;
    const uint32_t uRow = (up.num_user_physical_states_dimension + 3u) / 4u * 4u;
    const uint32_t G = kp.num_keyword_physical_states_total_gaussian, Gu = up.num_user_physical_states_total_gaussian;
    // Both factors must be nonzero, or the unsigned index would wrap below zero. The last float of
    // the last row stands for the whole table.
    if (G > 0 && kRow > 0) sink = sink + ozm_get_f32(kp.inner_product_params, G * kRow - 1);
    if (Gu > 0) {
        sink = sink + ozm_get_f32(up.weight_gconst, Gu - 1);
        if (uRow > 0) sink = sink + ozm_get_f32(up.means, Gu * uRow - 1) + ozm_get_f32(up.invvar, Gu * uRow - 1);
    }
    for (uint32_t s = 0; s < N; ++s) sink = sink + static_cast<float>(ozm_get_u32(kp.gauss_offset, s));
    for (uint32_t s = 0; s < Nu; ++s) sink = sink + static_cast<float>(ozm_get_u32(up.gauss_offset, s));

    // Lookups over every user and pair.
    char name[OZM_NAME_BUFFER_SIZE];
    uint16_t index = 0;
    // The cap keeps the nested lookups short on models with many users; the walk above has no such
    // cap.
    for (uint32_t u = 0; u < U && u < 64; ++u) {
        require(ozm_model_get_user_spell_v5_FEx(&model, static_cast<int16_t>(u), name) == 0);
        // Names may repeat, so the lookup may return an earlier user: if users 1 and 3 share a
        // name, looking up the name of user 3 may give 1. A later index would be wrong.
        require(ozm_model_get_user_index_v5_FEx(&model, name, &index) == 0 && index <= u);
        for (uint32_t k = 0; k < K && k < 64; ++k) {
            const int32_t rc = ozm_model_get_active_user_index_v5_FEx(&model, static_cast<int16_t>(k),
                                                                       static_cast<int16_t>(u), &index);
            // Status 16 is accepted as the answer for a pair without an active entry, and index
            // isn't looked at then. On success it must fall within the A pairs.
            require(rc == 16 || (rc == 0 && index < A));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Oversized inputs are let in up to twice the payload limit, so that the size refusals are
    // reached too.
    if (size > 2u * OZM_MAX_PAYLOAD_BYTES) return 0;
    const uint32_t n = static_cast<uint32_t>(size);

    // A 4-aligned copy, as the holder and the converter keep their bytes.
    uint8_t* copy = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    // Running out of memory says nothing about the decoder, so the input is skipped.
    if (copy == nullptr) return 0;
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) memcpy(copy, data, size);

    _OZM_ModelType_FEx model;
    memset(&model, 0, sizeof(model));
    const int32_t rc = ozm_model_decoder_FEx_len(copy, n, &model);
    // The direct decoder may answer only with these three codes; any other traps.
    require(rc == 0 || rc == 1 || rc == 9);
    if (rc == 0) walk(model, copy);

    // The holder loads converted and version-5 files alike.
    TavrikSoundModel_FEx holder;
    // Starts from the same bytes whatever the direct decoder said, because a version-5 file that
    // it refuses can still load here.
    const tavrik_status_type status = holder.readFrom(copy, n);
    require(status >= 0 && status <= 26);
    if (status == 0) {
        require(!isInvalidModelVersion(holder.getModel()));
        // The base is the holder's converted data and not copy, because the holder's model points
        // into its own bytes.
        walk(*holder.getModel(), holder.getConvertedData());
        char name[OZM_NAME_BUFFER_SIZE];
        for (uint16_t k = 0; k < holder.getNumKeywords() && k < 64; ++k) {
            require(holder.getKeywordSpell(static_cast<int16_t>(k), name) == 0);
            const int found = holder.findKeywordIdByName(name);
            // The first keyword with a given name may come before k, so any index up to k is
            // right. A negative result would mean that a name just read from the model can't be
            // found.
            require(found >= 0 && found <= k);
        }
    }
    // The directly decoded model points into this buffer, so it's released only after the last use
    // of that model.
    free(copy);
    return 0;
}
