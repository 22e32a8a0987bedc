/*
 * Makes small, repeatable keyword models for the tests, as library objects or as serialised bytes.
 * simple_model_spec fills a ModelSpec from a few options and a seed, build_model feeds a spec
 * field by field to the library's setters, and serialize_model writes the resulting object out.
 * build_model_bytes chains the last two and frees the object in between, whereas a caller of
 * build_model owns the model and must release it with ozm_model_destroy. Failures come back as a
 * null model or an empty byte vector.
 */
#include "support/model_builder.h"

#include <string.h>

#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"

namespace tsm_test {
namespace {

// Small deterministic generator for parameter values.
struct Lcg {
    uint32_t state;
    // The multiplication spreads neighbouring seeds far apart, with the arithmetic wrapping at 32
    // bits. Seed 0 is usable too and starts at 12345.
    explicit Lcg(uint32_t seed) : state(seed * 2654435761u + 12345u) {}
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        // The low bits of a generator with a power-of-two modulus repeat after short periods, so
        // the lowest 8 are dropped and 24 bits remain.
        return state >> 8;
    }
    // Gives -range to range with both ends included: for 3000 the remainder runs from 0 to 6000.
    // The range must not exceed 32767, or the cast would change the value.
    int16_t i16(int range) { return static_cast<int16_t>(static_cast<int>(next() % (2u * range + 1)) - range); }
};

// Writes the low byte first whatever the host's order, and the record packers build on it, so
// struct padding cannot get into their output.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

// Packs each state into 8 bytes, in the order 2, 1, 1, 2, 2. Signed fields keep their two's
// complement pattern, so a predecessor of -3 becomes FD FF.
std::vector<uint8_t> state_bytes(const std::vector<SpecState>& states) {
    std::vector<uint8_t> out;
    for (const SpecState& s : states) {
        put16(out, static_cast<uint16_t>(s.predecessor));
        out.push_back(static_cast<uint8_t>(s.min_duration));
        out.push_back(s.max_duration);
        put16(out, s.duration_offset);
        put16(out, s.physical_state);
    }
    return out;
}

// Also 8 bytes per record, with an end_adjust of -2 stored as FE FF.
std::vector<uint8_t> keyword_end_bytes(const std::vector<SpecKeywordEnd>& ends) {
    std::vector<uint8_t> out;
    for (const SpecKeywordEnd& e : ends) {
        put16(out, static_cast<uint16_t>(e.window));
        out.push_back(e.level);
        out.push_back(e.peak);
        put16(out, static_cast<uint16_t>(e.end_adjust));
        put16(out, e.max_wait);
    }
    return out;
}

// The element size picks the width, so one template serves both record kinds: eight 32-bit values
// make 32 bytes. Any element that is not 2 bytes wide is written as 4.
template <size_t N, typename T>
std::vector<uint8_t> record_bytes(const std::vector<std::array<T, N>>& records) {
    std::vector<uint8_t> out;
    for (const auto& r : records)
        for (T v : r) {
            if (sizeof(T) == 2)
                put16(out, static_cast<uint16_t>(v));
            else
                put32(out, static_cast<uint32_t>(v));
        }
    return out;
}

}  // namespace

// Each name ends in a zero byte, and that is the only separator: "kw0" and "kw1" give 8 bytes. A
// name must therefore not contain a zero byte itself.
std::vector<uint8_t> names_blob(const std::vector<std::string>& names) {
    std::vector<uint8_t> out;
    for (const std::string& n : names) {
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
    }
    return out;
}

// The result depends only on the options, since the random values come from the one generator
// seeded here. Its draws are consumed in program order, so a new draw in the middle changes the
// values after it for every seed.
ModelSpec simple_model_spec(const SimpleModelOptions& o) {
    ModelSpec m;
    Lcg rng(o.seed);
    const int K = o.keywords;
    const int n = o.states_per_keyword;
    const int U = o.users;
    const int g = o.gaussians_per_state;
    m.kps_dimension = o.kps_dimension;
    m.ups_dimension = o.ups_dimension;

    // Keyword physical states: one per keyword state plus one filler per keyword.
    const int N = K * (n + 1);
    m.kps_gauss_counts.assign(N, static_cast<uint32_t>(g));
    for (int i = 0; i < N * g * o.kps_dimension; ++i) m.kps_params.push_back(rng.i16(3000));

    for (int k = 0; k < K; ++k) {
        m.keyword_names.push_back("kw" + std::to_string(k));
        m.min_decision_lengths.push_back(10);
        m.max_decision_lengths.push_back(static_cast<uint16_t>(100 + k));
        m.locale_ids.push_back(1033);
        // Thresholds fall by 250 per level and by 1 per keyword, so each entry can be told from
        // its neighbours: level 2 of keyword 1 is 30000 - 500 - 1 = 29499.
        for (int l = 0; l < m.number_keyword_sensitivity_levels; ++l)
            m.keyword_thresholds.push_back(static_cast<int16_t>(30000 - 250 * l - k));
        m.rejection_confidence_thresholds.push_back(static_cast<int16_t>(1000 + k));
        m.num_states.push_back(static_cast<uint16_t>(n));
        m.num_prev_states.push_back(2);
        m.num_duration_scores.push_back(static_cast<uint16_t>(3 * n));
        m.num_end_states.push_back(1);
        m.num_checkpoints.push_back(1);
        // Keyword states are numbered without gaps, while physical states skip one filler per
        // keyword. With n = 3, keyword 1 has states 3 to 5, physical states 4 to 6 and filler 7.
        const int first = k * n;
        for (int i = 0; i < n; ++i) {
            SpecState s;
            // The first state takes the empty list at entry 2k + 1 of field 613.
            s.predecessor = static_cast<int16_t>(i == 0 ? -(2 * k + 1) : first + i - 1);
            // A negative predecessor names a list, a non-negative one a state. As 2k + 1 is at
            // least 1, its negation cannot be mistaken for state 0.
            s.min_duration = static_cast<int8_t>(i == 0 ? -1 : 1);
            s.max_duration = 3;
            // Each state owns three duration scores in a row, so state 4 starts at 12. The offset,
            // the three draws below and the count of 3n per keyword must change together.
            s.duration_offset = static_cast<uint16_t>(3 * (first + i));
            s.physical_state = static_cast<uint16_t>(k * (n + 1) + i);
            m.states.push_back(s);
            for (int d = 0; d < 3; ++d) m.duration_scores.push_back(rng.i16(500));
        }
        // Two zero entries per keyword, matching the 2 in num_prev_states. They fill entries 2k
        // and 2k + 1, the second being the list the first state refers to.
        m.prev_states.push_back(0);
        m.prev_states.push_back(0);
        // The keyword's last state is both its only end state and the state of its only
        // checkpoint.
        m.end_states.push_back(static_cast<uint16_t>(first + n - 1));
        m.checkpoints.push_back({static_cast<uint16_t>(first + n - 1), 1, 2, 3, 4, 5, 6, 7});
        m.rejection_filler_thresholds.push_back(static_cast<int16_t>(-100 * (k + 1)));
        m.num_filler_states.push_back(1);
        m.filler_physical_states.push_back(static_cast<uint16_t>(k * (n + 1) + n));
        m.keyword_ends.push_back({10, 1, 5, -2, 20});
        std::array<int32_t, 8> seed;
        for (int j = 0; j < 8; ++j) seed[j] = (j + 1) * (1 << 20) + k;
        m.threshold_seeds.push_back(seed);
        m.rejection_window_sizes.push_back(static_cast<uint16_t>(50 + k));
    }

    // User model: names, association, then the user states grouped by keyword
    // (background state first, then a user and an impostor state per pair).
    for (int u = 0; u < U; ++u) m.user_names.push_back("user" + std::to_string(u));
    m.association.assign(static_cast<size_t>(U) * K, 0);
    // The matrix has one row per user and one column per keyword. Pairs are (user, keyword) and
    // index it unchecked, so both must be in range; a repeated pair only sets the same 1 again.
    for (const auto& p : o.pairs) m.association[p.first * K + p.second] = 1;
    std::vector<int> user_state(U * K, -1), impostor_state(U * K, -1), ubm_state(K, -1);
    int nu = 0;
    // Numbers the states keyword by keyword. One user paired with two keywords, with background
    // states on, gives 0, 1, 2 for keyword 0 (background, user, impostor) and 3, 4, 5 for keyword
    // 1.
    for (int k = 0; k < K; ++k) {
        if (o.background_states) ubm_state[k] = nu++;
        for (int u = 0; u < U; ++u)
            if (m.association[u * K + k]) {
                user_state[u * K + k] = nu++;
                impostor_state[u * K + k] = nu++;
            }
    }
    // One row more than there are users: the extra last row flags the background states.
    m.impostor_flags.assign(static_cast<size_t>(U + 1) * K, 0);
    // The per-pair lists run user by user, unlike the state numbers, so they are not ascending in
    // general. Two users each paired with two keywords, without background states, give user
    // states 0, 4, 2, 6.
    for (int u = 0; u < U; ++u)
        for (int k = 0; k < K; ++k)
            if (m.association[u * K + k]) {
                m.user_state_per_pair.push_back(static_cast<uint16_t>(user_state[u * K + k]));
                m.impostor_flags[u * K + k] = 1;
                m.impostor_states.push_back(static_cast<uint16_t>(impostor_state[u * K + k]));
                m.update_counters.push_back(static_cast<uint16_t>(u + k));
                for (int l = 0; l < m.number_user_sensitivity_levels; ++l)
                    m.user_thresholds.push_back(static_cast<int16_t>(-64 * l + u));
            }
    // This must follow the user loop: impostor_states holds one entry per set flag in the row
    // order of impostor_flags, and the background row comes last.
    for (int k = 0; k < K; ++k)
        if (ubm_state[k] >= 0) {
            m.impostor_flags[U * K + k] = 1;
            m.impostor_states.push_back(static_cast<uint16_t>(ubm_state[k]));
        }
    m.ups_gauss_counts.assign(nu, static_cast<uint32_t>(g));
    // The remainder is made signed before the subtraction, which would otherwise wrap; the result
    // lies between -100000 and 99999.
    for (int i = 0; i < nu * g; ++i) m.ups_weight_gconst.push_back(static_cast<int32_t>(rng.next() % 200000) - 100000);
    for (int i = 0; i < nu * g * o.ups_dimension; ++i) m.ups_means.push_back(rng.i16(8000));
    // The values run from 100 to 3099, so an inverse variance is never zero or negative.
    for (int i = 0; i < nu * g * o.ups_dimension; ++i) m.ups_invvar.push_back(static_cast<int16_t>(100 + rng.next() % 3000));
    return m;
}

// Once a setter fails, rc stays set and both lambdas skip the remaining fields, so error and
// failed_id describe the first failure. The half-filled model is then destroyed and null returned.
// If the model cannot be created at all, neither output is written.
_OZM_ModelType* build_model(const ModelSpec& m, int* error, uint32_t* failed_id) {
    _OZM_ModelType* model = ozm_model_create(5);
    if (!model) return nullptr;
    int rc = 0;
    uint32_t at = 0;
    auto value = [&](uint32_t id, const void* v) {
        if (rc == 0) {
            rc = ozm_model_set_value(model, id, v);
            at = id;
        }
    };
    // count is in elements of the field, not bytes: packed states pass the number of records
    // although each takes 8 bytes, while name blobs pass their byte length.
    auto array = [&](uint32_t id, const void* data, size_t count) {
        if (rc == 0) {
            rc = ozm_model_set_array(model, id, data, static_cast<uint32_t>(count));
            at = id;
        }
    };
    // The counts are taken from the vectors, so they cannot disagree with the arrays sent later.
    // They are cut to 16 bits, as are the Gaussian totals, so each must stay within 65535.
    const uint16_t K = static_cast<uint16_t>(m.keyword_names.size());
    const uint16_t U = static_cast<uint16_t>(m.user_names.size());
    const uint16_t N = static_cast<uint16_t>(m.kps_gauss_counts.size());
    const uint16_t Nu = static_cast<uint16_t>(m.ups_gauss_counts.size());
    uint32_t G = 0, Gu = 0;
    for (uint32_t c : m.kps_gauss_counts) G += c;
    for (uint32_t c : m.ups_gauss_counts) Gu += c;
    const uint16_t g16 = static_cast<uint16_t>(G), gu16 = static_cast<uint16_t>(Gu);

    value(200, &m.feature_kind);
    value(300, &K);
    value(301, &U);
    value(302, &m.number_keyword_sensitivity_levels);
    value(303, &m.number_user_sensitivity_levels);
    value(304, &m.keyword_gmap_scale);
    value(305, &m.keyword_gmap_ratio);
    value(306, &m.user_gmap_scale);
    value(307, &m.user_gmap_ratio);
    value(308, &m.duration_score_scale);
    value(309, &m.frame_skip_rate);
    value(310, &m.max_number_of_processing_frame);
    value(311, &m.max_smm_buffer_size);
    value(312, &m.forgetting_factor);
    value(400, &N);
    value(401, &g16);
    value(402, &m.kps_dimension);
    value(500, &Nu);
    value(501, &gu16);
    value(502, &m.ups_dimension);
    value(600, &m.check_point_unit_frame_length);
    value(623, &m.user_defined_keyword_bit_flags);

    array(403, m.kps_gauss_counts.data(), m.kps_gauss_counts.size());
    array(404, m.kps_params.data(), m.kps_params.size());
    array(503, m.ups_gauss_counts.data(), m.ups_gauss_counts.size());
    array(504, m.ups_weight_gconst.data(), m.ups_weight_gconst.size());
    array(505, m.ups_means.data(), m.ups_means.size());
    array(506, m.ups_invvar.data(), m.ups_invvar.size());

    // The packed forms are kept in named locals so that the pointers passed to the setters stay
    // valid through the calls.
    const std::vector<uint8_t> keyword_names = names_blob(m.keyword_names);
    const std::vector<uint8_t> states = state_bytes(m.states);
    const std::vector<uint8_t> checkpoints = record_bytes(m.checkpoints);
    const std::vector<uint8_t> ends = keyword_end_bytes(m.keyword_ends);
    const std::vector<uint8_t> seeds = record_bytes(m.threshold_seeds);
    array(601, m.min_decision_lengths.data(), m.min_decision_lengths.size());
    array(602, m.max_decision_lengths.data(), m.max_decision_lengths.size());
    array(603, keyword_names.data(), keyword_names.size());
    array(604, m.locale_ids.data(), m.locale_ids.size());
    array(605, m.keyword_thresholds.data(), m.keyword_thresholds.size());
    array(606, m.rejection_confidence_thresholds.data(), m.rejection_confidence_thresholds.size());
    array(607, m.num_states.data(), m.num_states.size());
    array(608, m.num_prev_states.data(), m.num_prev_states.size());
    array(609, m.num_duration_scores.data(), m.num_duration_scores.size());
    array(610, m.num_end_states.data(), m.num_end_states.size());
    array(611, m.num_checkpoints.data(), m.num_checkpoints.size());
    array(612, states.data(), m.states.size());
    array(613, m.prev_states.data(), m.prev_states.size());
    array(614, m.duration_scores.data(), m.duration_scores.size());
    array(615, m.end_states.data(), m.end_states.size());
    array(616, checkpoints.data(), m.checkpoints.size());
    array(617, m.rejection_filler_thresholds.data(), m.rejection_filler_thresholds.size());
    array(618, m.num_filler_states.data(), m.num_filler_states.size());
    array(619, m.filler_physical_states.data(), m.filler_physical_states.size());
    array(620, ends.data(), m.keyword_ends.size());
    array(621, seeds.data(), m.threshold_seeds.size());
    array(622, m.rejection_window_sizes.data(), m.rejection_window_sizes.size());

    const std::vector<uint8_t> user_names = names_blob(m.user_names);
    // Sent ahead of the arrays with one entry or more per pair, so that A is already set when they
    // arrive.
    array(703, m.association.data(), m.association.size());  // also sets A
    array(700, m.update_counters.data(), m.update_counters.size());
    array(701, m.user_thresholds.data(), m.user_thresholds.size());
    array(702, user_names.data(), user_names.size());
    array(704, m.user_state_per_pair.data(), m.user_state_per_pair.size());
    array(705, m.impostor_flags.data(), m.impostor_flags.size());
    array(706, m.impostor_states.data(), m.impostor_states.size());

    if (error) *error = rc;
    // failed_id is 0 on success, which is none of the ids used here.
    if (failed_id) *failed_id = rc ? at : 0;
    if (rc != 0) {
        ozm_model_destroy(model);
        return nullptr;
    }
    return model;
}

std::vector<uint8_t> serialize_model(_OZM_ModelType* model) {
    std::vector<uint8_t> out;
    if (!model) return out;
    const uint32_t size = ozm_model_get_size(model);
    // A size below 12 is treated as a failure and gives an empty result, so the serializer is not
    // run on it.
    if (size < 12) return out;
    // The fill makes a byte the serializer leaves unwritten show up as 0xA5, where a zero could
    // pass for real data.
    out.assign(size, 0xA5);
    if (ozm_model_serializer(model, out.data()) != 0) out.clear();
    return out;
}

// A spec the setters reject gives an empty vector, because serialize_model accepts the null model.
// To learn which field failed, call build_model directly.
std::vector<uint8_t> build_model_bytes(const ModelSpec& spec) {
    _OZM_ModelType* model = build_model(spec);
    std::vector<uint8_t> out = serialize_model(model);
    if (model) ozm_model_destroy(model);
    return out;
}

}  // namespace tsm_test
