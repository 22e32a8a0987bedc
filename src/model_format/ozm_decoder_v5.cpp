// Version-5 decoder. Decodes a body in place: scalars are copied into the
// record, arrays become pointers into the caller's blob. Every format rule is
// checked on the way; beyond those, everything that later readers index
// without checking (section extents, predecessors and their lists, duration
// spans, pair and impostor states, names, dimensions) is validated here, so a
// model that decodes can be walked without bounds checks. All size arithmetic
// is 64-bit and totals are summed exactly.
#include "model_format/ozm_model.h"
#include "model_format/ozm_decode_checks.h"

#include <string.h>

namespace {

using namespace ozm_check;

// Returns from the function that uses it, so it fits only those returning a status code. The
// do/while makes it a single statement.
#define REFUSE_IF(cond)                         \
    do {                                        \
        if (cond) return OZM_ERR_INVALID;       \
    } while (0)

// Moves the cursor on by exactly the bytes named, without padding, so the order of the TAKE lines
// is the layout. On failure dst keeps its old value; a size of 0 succeeds and gives a pointer to
// an empty array.
#define TAKE(dst, type, cursor, bytes)                       \
    do {                                                     \
        uint8_t* p_ = (cursor).take(bytes);                  \
        if (p_ == nullptr) return OZM_ERR_INVALID;           \
        (dst) = reinterpret_cast<type*>(p_);                 \
    } while (0)

// Reads bytes 0 to 39 with no bound of its own; the caller must have made sure they exist.
void readConfiguration(const uint8_t* c, _OZM_ConfigurationTypeV5* cfg) {
    cfg->number_keywords = ozm_rd_u16(c + 0);
    cfg->number_users = ozm_rd_u16(c + 2);
    cfg->number_keyword_sensitivity_levels = ozm_rd_u16(c + 4);
    cfg->number_user_sensitivity_levels = ozm_rd_u16(c + 6);
    cfg->keyword_gmap_scale = ozm_rd_i32(c + 8);
    cfg->keyword_gmap_ratio = ozm_rd_i32(c + 12);
    cfg->user_gmap_scale = ozm_rd_i32(c + 16);
    cfg->user_gmap_ratio = ozm_rd_i32(c + 20);
    cfg->duration_score_scale = ozm_rd_i16(c + 24);
    cfg->frame_skip_rate = ozm_rd_u16(c + 26);
    cfg->max_number_of_processing_frame = ozm_rd_u16(c + 28);
    cfg->max_smm_buffer_size = ozm_rd_u16(c + 30);
    cfg->forgetting_factor = ozm_rd_u32(c + 32);
    cfg->number_active_users = ozm_rd_u16(c + 36);
    // Any nonzero value turns on checkEnsembleNames.
    cfg->ensemble = c[38];
    cfg->reserved = c[39];
}

// Every later name must be name 0 without its NUL, then the 5 marker bytes, 2 bytes that are not
// compared, and a NUL. If name 0 has 5 letters, n is 5 and a later name holds the letters at 0 to
// 4, the marker at 5 to 9, free bytes at 10 and 11 and the NUL at 12.
int32_t checkEnsembleNames(const _OZM_ModelTypeV5* m) {
    const _OZM_KeywordModelTypeV5& km = m->keyword_model;
    uint64_t K = m->configuration.number_keywords;
    if (m->configuration.ensemble == 0 || K < 2) return OZM_OK;
    const uint8_t* names = reinterpret_cast<const uint8_t*>(km.keyword_spells);
    uint64_t bytes = km.keyword_spells_bytes;
    uint64_t n0 = ozm_get_u16(km.keyword_spell_lengths, 0);
    // A length of 0 would make n wrap below.
    REFUSE_IF(n0 == 0);
    uint64_t n = n0 - 1;  // name 0 without its NUL
    uint64_t off = n0;
    for (uint64_t k = 1; k < K; ++k) {
        // The furthest byte read below is n + 7, so n + 8 bytes must remain from off.
        REFUSE_IF(off + n + 8 > bytes);
        const uint8_t* name = names + off;
        REFUSE_IF(memcmp(name, names, n) != 0);
        REFUSE_IF(memcmp(name + n, OZM_V5_ENSEMBLE_MARKER, 5) != 0);
        REFUSE_IF(name[n + 7] != 0);
        // The step is the stored length, so the walk follows the same name boundaries as
        // namesValid.
        off += ozm_get_u16(km.keyword_spell_lengths, k);
    }
    return OZM_OK;
}

}  // namespace

extern "C" {

// Has no size argument: the caller must provide the whole header. The offsets count from the start
// of the body, unlike those of versions 1 to 4, which count from the end of the header.
int32_t ozm_model_header_decoder_v5(const uint8_t* body, _OZM_HeaderTypeV5* h) {
    if (body == nullptr || h == nullptr) return OZM_ERR_NULL;
    h->feature_kind = ozm_rd_u32(body + 0);
    h->configuration_offset = ozm_rd_u32(body + 4);
    h->keyword_physical_state_offset = ozm_rd_u32(body + 8);
    h->user_physical_state_offset = ozm_rd_u32(body + 12);
    h->keyword_model_offset = ozm_rd_u32(body + 16);
    h->user_model_offset = ozm_rd_u32(body + 20);
    h->reserved = ozm_rd_u32(body + 24);

    REFUSE_IF(h->feature_kind > OZM_V5_FEATURE_KIND_LIMIT);
    // The low 16 bits must be all zero, or else their lowest 4 bits must equal 1: 0x0011 passes
    // this test and 0x0012 does not.
    REFUSE_IF((h->feature_kind & 0xFFFFu) != 0 && (h->feature_kind & 0xFu) != 1);
    // Equal neighbours are accepted, only a step backwards is refused.
    REFUSE_IF(h->keyword_physical_state_offset < h->configuration_offset);
    REFUSE_IF(h->user_physical_state_offset < h->keyword_physical_state_offset);
    REFUSE_IF(h->keyword_model_offset < h->user_physical_state_offset);
    REFUSE_IF(h->user_model_offset < h->keyword_model_offset);
    return OZM_OK;
}

// Needs the full configuration record at config, since no length is passed. The values are stored
// before they are checked, so a refused configuration still leaves them in the model.
int32_t ozm_model_configuration_decoder_v5(const uint8_t* config, _OZM_ModelTypeV5* model) {
    if (config == nullptr || model == nullptr) return OZM_ERR_NULL;
    _OZM_ConfigurationTypeV5& c = model->configuration;
    readConfiguration(config, &c);
    REFUSE_IF(c.number_keywords == 0);
    // The level counts are fixed by the format, yet the section decoders take them from the model
    // to size the threshold arrays.
    REFUSE_IF(c.number_keyword_sensitivity_levels != OZM_V5_SENSITIVITY_LEVELS);
    REFUSE_IF(c.number_user_sensitivity_levels != OZM_V5_SENSITIVITY_LEVELS);
    REFUSE_IF(c.keyword_gmap_ratio < 0);
    REFUSE_IF(c.keyword_gmap_scale < 0);
    REFUSE_IF(c.user_gmap_ratio < 0);
    REFUSE_IF(c.user_gmap_scale < 0);
    REFUSE_IF(c.duration_score_scale < 0);
    // Both comparisons allow equality: the skip rate may reach the frame maximum, and that maximum
    // may reach the format's limit.
    REFUSE_IF(c.frame_skip_rate > c.max_number_of_processing_frame ||
              c.max_number_of_processing_frame > OZM_V5_MAX_PROCESSING_FRAMES);
    return OZM_OK;
}

int32_t ozm_model_keyword_physical_state_decoder_v5_len(const uint8_t* section, uint32_t avail,
                                                        _OZM_ModelTypeV5* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    _OZM_KeywordPhysicalStateTypeV5& ps = model->keyword_physical_state;
    Cursor cur(section, avail);
    PhysicalStates h;
    int32_t rc = decodePhysicalStates(cur, OZM_V5_KEYWORD_PHYSICAL_STATE_MAGIC, OZM_V5_MAX_KEYWORD_DIMENSION, &h);
    // Copied before rc is tested, so after a refusal the record shows the header values that were
    // read, or zeros if the header itself was cut short.
    ps.magic = h.magic;
    ps.num_keyword_physical_states = h.n;
    ps.num_keyword_physical_states_total_gaussian = h.g;
    ps.num_keyword_physical_states_dimension = h.d;
    // When decoding stopped before the counts, the earlier pointer is kept.
    if (h.counts != nullptr) ps.gauss_offset = h.counts;
    if (rc != OZM_OK) return rc;
    // Two bytes for each value, with rows padded to a multiple of 4 values: 10 Gaussians of
    // dimension 13 give 10 * 16 = 160 values, or 320 bytes.
    TAKE(ps.inner_product_params, int16_t, cur, 2 * h.rowValues);
    return OZM_OK;
}

int32_t ozm_model_user_physical_state_decoder_v5_len(const uint8_t* section, uint32_t avail,
                                                     _OZM_ModelTypeV5* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    _OZM_UserPhysicalStateTypeV5& ps = model->user_physical_state;
    Cursor cur(section, avail);
    PhysicalStates h;
    int32_t rc = decodePhysicalStates(cur, OZM_V5_USER_PHYSICAL_STATE_MAGIC, OZM_V5_MAX_USER_DIMENSION, &h);
    ps.magic = h.magic;
    ps.num_user_physical_states = h.n;
    ps.num_user_physical_states_total_gaussian = h.g;
    ps.num_user_physical_states_dimension = h.d;
    if (h.counts != nullptr) ps.gauss_offset = h.counts;
    if (rc != OZM_OK) return rc;
    // One 32-bit value per Gaussian, with the count rounded up to 4: 5 Gaussians take 8 entries,
    // or 32 bytes. Skipping the rounding would misplace means and invvar.
    TAKE(ps.weight_gconst, int32_t, cur, 4 * roundUp(h.g, 4));
    TAKE(ps.means, int16_t, cur, 2 * h.rowValues);
    TAKE(ps.invvar, int16_t, cur, 2 * h.rowValues);
    return OZM_OK;
}

// The configuration and the keyword physical states must already be in the model: K and L size the
// arrays here, and N bounds the physical-state indexes.
int32_t ozm_model_keyword_model_decoder_v5_len(const uint8_t* section, uint32_t avail,
                                               _OZM_ModelTypeV5* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    const uint64_t K = model->configuration.number_keywords;
    const uint64_t L = model->configuration.number_keyword_sensitivity_levels;
    const uint64_t N = model->keyword_physical_state.num_keyword_physical_states;
    _OZM_KeywordModelTypeV5& km = model->keyword_model;
    Cursor cur(section, avail);
    const uint8_t* h = cur.take(OZM_V5_KEYWORD_MODEL_HEADER_SIZE);
    REFUSE_IF(h == nullptr);
    km.magic = ozm_rd_u32(h);
    km.keyword_spells_bytes = ozm_rd_u16(h + 4);
    km.check_point_unit_frame_length = ozm_rd_u16(h + 6);
    km.user_defined_keyword_bit_flags = ozm_rd_u64(h + 8);

    REFUSE_IF(km.magic != OZM_V5_KEYWORD_MODEL_MAGIC);
    // Each name needs at least its NUL, so K names cannot fit in fewer than K bytes.
    REFUSE_IF(km.keyword_spells_bytes < K);

    TAKE(km.minimum_decision_lengths, uint16_t, cur, 2 * K);
    TAKE(km.maximum_decision_lengths, uint16_t, cur, 2 * K);
    TAKE(km.keyword_spell_lengths, uint16_t, cur, 2 * K);
    // No padding follows the names, so an odd byte count puts the later 16-bit arrays at odd
    // addresses. They are therefore read through ozm_get_u16 and its relatives; dereferencing the
    // typed pointers could be misaligned.
    TAKE(km.keyword_spells, char, cur, km.keyword_spells_bytes);
    TAKE(km.locale_id_per_keywords, uint16_t, cur, 2 * K);
    // L thresholds for each of the K keywords.
    TAKE(km.keyword_thresholds, int16_t, cur, 2 * K * L);
    TAKE(km.rejection_confidence_thresholds, int16_t, cur, 2 * K);
    TAKE(km.number_states_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_prev_states_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_duration_scores_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_end_states_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_checkpoint_per_keywords, uint16_t, cur, 2 * K);

    for (uint64_t k = 0; k < K; ++k) {
        REFUSE_IF(ozm_get_u16(km.maximum_decision_lengths, k) < ozm_get_u16(km.minimum_decision_lengths, k));
    }
    for (uint64_t k = 0; k < K; ++k) {
        REFUSE_IF(ozm_get_u16(km.number_end_states_per_keywords, k) == 0);
    }
    // The lengths may add up to less than keyword_spells_bytes; bytes left after the last name are
    // accepted.
    REFUSE_IF(!namesValid(km.keyword_spell_lengths, K, reinterpret_cast<const uint8_t*>(km.keyword_spells),
                          km.keyword_spells_bytes));

    // Totals are 16-bit in the format: summed exactly, refused when they do not fit.
    const uint64_t S = sumU16(km.number_states_per_keywords, K);
    const uint64_t P = sumU16(km.number_prev_states_per_keywords, K);
    const uint64_t Dd = sumU16(km.number_duration_scores_per_keywords, K);
    const uint64_t E = sumU16(km.number_end_states_per_keywords, K);
    const uint64_t C = sumU16(km.number_checkpoint_per_keywords, K);
    // Two keywords with 40000 states each give 80000 and are refused here; a 16-bit sum would have
    // wrapped to 14464 and sized the arrays too short.
    REFUSE_IF(S > 0xFFFF || P > 0xFFFF || Dd > 0xFFFF || E > 0xFFFF || C > 0xFFFF);

    TAKE(km.states_per_keywords, _OZM_KeywordStateTypeV5, cur, 8 * S);
    const uint8_t* states = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
    // In each 8-byte record, bytes 6 and 7 index the keyword physical states and bytes 4 and 5
    // give the offset into the duration scores. The offset has a fixed limit here; checkStates
    // then holds offset plus span within Dd.
    for (uint64_t s = 0; s < S; ++s) {
        REFUSE_IF(ozm_rd_u16(states + 8 * s + 6) >= N);
        REFUSE_IF(ozm_rd_u16(states + 8 * s + 4) > OZM_V5_MAX_DURATION_OFFSET);
    }
    TAKE(km.prev_states_per_keywords, int16_t, cur, 2 * P);
    TAKE(km.duration_scores, int16_t, cur, 2 * Dd);
    // Has to wait until the states and the predecessor lists are both taken, because it follows
    // entries from one into the other.
    int32_t rc = checkStates(km, K, S, P, Dd);
    if (rc != OZM_OK) return rc;

    TAKE(km.end_states, uint16_t, cur, 2 * E);
    REFUSE_IF(!allBelow(km.end_states, E, static_cast<uint32_t>(S)));
    TAKE(km.checkpoints, _OZM_CheckpointTypeV5, cur, 16 * C);
    // The index 8 * i counts 16-bit units, so it reaches the first field of each 16-byte record.
    // That field may equal S: with S = 12, 12 passes here, while an end state of 12 is refused
    // above.
    for (uint64_t i = 0; i < C; ++i) {
        REFUSE_IF(ozm_get_u16(km.checkpoints, 8 * i) > S);
    }
    TAKE(km.rejection_filler_thresholds, int16_t, cur, 2 * K);
    TAKE(km.number_filler_state_per_keyword, uint16_t, cur, 2 * K);
    // Exactly one filler state for each keyword is required, which lets F below be K without
    // summing the counts.
    for (uint64_t k = 0; k < K; ++k) {
        REFUSE_IF(ozm_get_u16(km.number_filler_state_per_keyword, k) != 1);
    }
    const uint64_t F = K;
    TAKE(km.number_physical_states_index_for_filler, uint16_t, cur, 2 * F);
    REFUSE_IF(!allBelow(km.number_physical_states_index_for_filler, F, static_cast<uint32_t>(N)));
    TAKE(km.keyword_ends_per_keywords, _OZM_KeywordEndTypeV5, cur, 8 * K);
    const uint8_t* ends = reinterpret_cast<const uint8_t*>(km.keyword_ends_per_keywords);
    // Byte 3 must be below the 16-bit value at the record's start: with 5 there, 4 passes and 5 is
    // refused. A value of 0 can never pass.
    for (uint64_t k = 0; k < K; ++k) {
        REFUSE_IF(ends[8 * k + 3] >= ozm_rd_u16(ends + 8 * k));
    }
    // The file holds 622 before 621.
    TAKE(km.rejection_window_size, uint16_t, cur, 2 * K);
    // The last array of the section; bytes that follow it are not looked at.
    TAKE(km.user_threshold_seeds_per_keywords, int32_t, cur, OZM_V5_SEED_RECORD_SIZE * K);
    return OZM_OK;
}

// Relies on the configuration and the user physical states decoded before it. U may be 0: the
// per-user arrays are then empty, A has to be 0, and the impostor counts still hold one row of K
// entries.
int32_t ozm_model_user_model_decoder_v5_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV5* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    const uint64_t K = model->configuration.number_keywords;
    const uint64_t U = model->configuration.number_users;
    const uint64_t A = model->configuration.number_active_users;
    const uint64_t Lu = model->configuration.number_user_sensitivity_levels;
    const uint32_t Nu = model->user_physical_state.num_user_physical_states;
    _OZM_UserModelTypeV5& um = model->user_model;
    Cursor cur(section, avail);
    const uint8_t* h = cur.take(OZM_V5_USER_MODEL_HEADER_SIZE);
    REFUSE_IF(h == nullptr);
    um.magic = ozm_rd_u32(h);
    um.user_spells_bytes = ozm_rd_u16(h + 4);

    REFUSE_IF(um.magic != OZM_V5_USER_MODEL_MAGIC);
    REFUSE_IF(um.user_spells_bytes < U);
    TAKE(um.user_spell_lengths, uint16_t, cur, 2 * U);
    TAKE(um.user_spells, char, cur, um.user_spells_bytes);
    TAKE(um.num_user_state_per_keyword, uint16_t, cur, 2 * U * K);
    // With entries limited to 0 and 1, their sum is the number of user and keyword pairs in use,
    // and it must equal A. For U = 2 and K = 3, four ones among the six entries require A = 4. The
    // arrays of A entries below depend on this match.
    REFUSE_IF(anyAbove(um.num_user_state_per_keyword, U * K, 1));
    REFUSE_IF(sumU16(um.num_user_state_per_keyword, U * K) != A);
    TAKE(um.user_physical_state_index_per_user, uint16_t, cur, 2 * A);
    // One row more than there are users, so (U + 1) * K entries.
    TAKE(um.num_impostor_state_per_keyword, uint16_t, cur, 2 * (U + 1) * K);
    REFUSE_IF(anyAbove(um.num_impostor_state_per_keyword, (U + 1) * K, 1));
    // Derived from the counts because the file stores no total; it sizes the impostor index array.
    const uint64_t I = sumU16(um.num_impostor_state_per_keyword, (U + 1) * K);
    REFUSE_IF(I > 0xFFFF);  // the writer's 16-bit limit on the impostor entries
    TAKE(um.user_physical_state_index_per_impostor, uint16_t, cur, 2 * I);
    TAKE(um.update_counters, uint16_t, cur, 2 * A);
    // Lu thresholds for each of the A active pairs.
    TAKE(um.thresholds, int16_t, cur, 2 * A * Lu);

    REFUSE_IF(!namesValid(um.user_spell_lengths, U, reinterpret_cast<const uint8_t*>(um.user_spells),
                          um.user_spells_bytes));
    // With Nu = 0 no index is valid, so both lists must then be empty.
    REFUSE_IF(!allBelow(um.user_physical_state_index_per_user, A, Nu));
    REFUSE_IF(!allBelow(um.user_physical_state_index_per_impostor, I, Nu));
    return OZM_OK;
}

// As in the other plain section forms below, the bound is a fixed maximum counted from section; it
// does not reflect how many bytes the caller really holds.
int32_t ozm_model_keyword_physical_state_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model) {
    return ozm_model_keyword_physical_state_decoder_v5_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_user_physical_state_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model) {
    return ozm_model_user_physical_state_decoder_v5_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_keyword_model_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model) {
    return ozm_model_keyword_model_decoder_v5_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_user_model_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model) {
    return ozm_model_user_model_decoder_v5_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

// Decodes the header, the configuration and the four sections in turn, stopping at the first
// failure with the model partly filled.
int32_t ozm_model_decoder_v5_len(const uint8_t* body, uint32_t size, _OZM_ModelTypeV5* model) {
    if (body == nullptr || model == nullptr) return OZM_ERR_NULL;
    // Must come first, since the header decoder reads without a bound.
    REFUSE_IF(size < OZM_V5_HEADER_SIZE);
    int32_t rc = ozm_model_header_decoder_v5(body, &model->header);
    if (rc != OZM_OK) return rc;
    const _OZM_HeaderTypeV5& h = model->header;

    // Widened to 64 bits because an offset near 2^32 would wrap and pass.
    REFUSE_IF(static_cast<uint64_t>(h.configuration_offset) + OZM_V5_CONFIGURATION_SIZE > size);
    rc = ozm_model_configuration_decoder_v5(body + h.configuration_offset, model);
    if (rc != OZM_OK) return rc;

    // Offsets never decrease (header check), so each one not past the end
    // leaves the rest of the body to its section.
    const uint32_t offsets[4] = {h.keyword_physical_state_offset, h.user_physical_state_offset,
                                 h.keyword_model_offset, h.user_model_offset};
    // The order matters beyond the layout: each model section checks its indexes against the state
    // count that its physical-state section has stored.
    int32_t (*const decoders[4])(const uint8_t*, uint32_t, _OZM_ModelTypeV5*) = {
        ozm_model_keyword_physical_state_decoder_v5_len, ozm_model_user_physical_state_decoder_v5_len,
        ozm_model_keyword_model_decoder_v5_len, ozm_model_user_model_decoder_v5_len};
    for (int i = 0; i < 4; ++i) {
        // Also keeps the subtraction below from wrapping. An offset equal to size leaves 0 bytes,
        // and the section's header take then fails.
        REFUSE_IF(offsets[i] > size);
        rc = decoders[i](body + offsets[i], size - offsets[i], model);
        if (rc != OZM_OK) return rc;
    }
    // Runs last because it needs the ensemble flag from the configuration and names that
    // namesValid has passed. The section decoders called on their own do not make this check.
    return checkEnsembleNames(model);
}

int32_t ozm_model_decoder_v5(const uint8_t* body, _OZM_ModelTypeV5* model) {
    return ozm_model_decoder_v5_len(body, OZM_MAX_PAYLOAD_BYTES, model);
}

}  // extern "C"
