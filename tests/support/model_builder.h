// Builds version-5 sound models for tests through the field setters only
// (ozm_model_set_value / ozm_model_set_array), never through raw bytes, so a
// model built here checks the setters and the serializer against the decoder
// and against the independent byte writer in v5_writer.h.
//
// A ModelSpec holds every field of a model in plain vectors, in the units the
// setters take. simple_model_spec() fills one that decodes cleanly; tests then
// change single fields before build_model().
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "model_format/ozm_model.h"

namespace tsm_test {

// One keyword state, as the setters of field 612 take it (8 bytes).
struct SpecState {
    int16_t predecessor;     // >= 0: state index; < 0: -position of a list in field 613
    int8_t min_duration;
    uint8_t max_duration;
    uint16_t duration_offset;
    uint16_t physical_state;
};

struct SpecKeywordEnd {
    int16_t window;
    uint8_t level;
    uint8_t peak;
    int16_t end_adjust;
    uint16_t max_wait;
};

struct ModelSpec {
    // Header and configuration.
    uint32_t feature_kind = 0;
    uint16_t number_keyword_sensitivity_levels = 100;  // L
    uint16_t number_user_sensitivity_levels = 100;     // Lu
    int32_t keyword_gmap_scale = 0x40000000;
    int32_t keyword_gmap_ratio = 0x10000000;
    int32_t user_gmap_scale = 0x20000000;
    int32_t user_gmap_ratio = 0x08000000;
    int16_t duration_score_scale = 1024;
    uint16_t frame_skip_rate = 0;
    uint16_t max_number_of_processing_frame = 1;
    uint16_t max_smm_buffer_size = 64;
    uint32_t forgetting_factor = 0x7F000000u;

    // Keyword physical states.
    uint16_t kps_dimension = 79;             // D
    std::vector<uint32_t> kps_gauss_counts;  // N entries
    std::vector<int16_t> kps_params;         // G * D values, unpadded rows

    // User physical states.
    uint16_t ups_dimension = 39;             // Du
    std::vector<uint32_t> ups_gauss_counts;  // Nu entries
    std::vector<int32_t> ups_weight_gconst;  // Gu values
    std::vector<int16_t> ups_means;          // Gu * Du, unpadded rows
    std::vector<int16_t> ups_invvar;         // Gu * Du, unpadded rows

    // Keyword model (per keyword unless said otherwise).
    uint16_t check_point_unit_frame_length = 10;
    uint64_t user_defined_keyword_bit_flags = 0;
    std::vector<std::string> keyword_names;  // K names
    std::vector<uint16_t> min_decision_lengths, max_decision_lengths, locale_ids;
    std::vector<int16_t> keyword_thresholds;  // K * L
    std::vector<int16_t> rejection_confidence_thresholds;
    std::vector<uint16_t> num_states, num_prev_states, num_duration_scores, num_end_states,
        num_checkpoints;
    std::vector<SpecState> states;             // S
    std::vector<int16_t> prev_states;          // P
    std::vector<int16_t> duration_scores;      // Dd
    std::vector<uint16_t> end_states;          // E
    std::vector<std::array<uint16_t, 8>> checkpoints;  // C
    std::vector<int16_t> rejection_filler_thresholds;
    std::vector<uint16_t> num_filler_states;   // each 1
    std::vector<uint16_t> filler_physical_states;  // F
    std::vector<SpecKeywordEnd> keyword_ends;
    std::vector<std::array<int32_t, 8>> threshold_seeds;
    std::vector<uint16_t> rejection_window_sizes;

    // User model.
    std::vector<std::string> user_names;       // U names
    std::vector<uint16_t> association;         // U * K, row u = user u
    std::vector<uint16_t> user_state_per_pair; // A
    std::vector<uint16_t> impostor_flags;      // (U + 1) * K, last row = background states
    std::vector<uint16_t> impostor_states;     // I
    std::vector<uint16_t> update_counters;     // A
    std::vector<int16_t> user_thresholds;      // A * Lu
};

struct SimpleModelOptions {
    int keywords = 1;
    int states_per_keyword = 3;
    int users = 0;
    // Active pairs as (user, keyword); each gets a user and an impostor state.
    std::vector<std::pair<int, int>> pairs;
    bool background_states = true;  // one background (UBM) state per keyword
    uint16_t kps_dimension = 79;
    uint16_t ups_dimension = 39;
    int gaussians_per_state = 2;
    uint32_t seed = 1;               // varies the parameter values
};

// A model that decodes with result 0: keyword k is named "kw<k>" and user u
// "user<u>"; each keyword has a chain of states (the first one with an empty
// predecessor list), one end state, one checkpoint and its own physical states.
ModelSpec simple_model_spec(const SimpleModelOptions& options = SimpleModelOptions());

// Sets every field of `spec` on a fresh version-5 container in dependency order.
// Returns null and stores the failing setter's result and field id in
// *error / *failed_id when a setter refuses.
_OZM_ModelType* build_model(const ModelSpec& spec, int* error = nullptr,
                            uint32_t* failed_id = nullptr);

// ozm_model_get_size + ozm_model_serializer; empty when the serializer fails.
std::vector<uint8_t> serialize_model(_OZM_ModelType* model);

// build_model + serialize_model + ozm_model_destroy.
std::vector<uint8_t> build_model_bytes(const ModelSpec& spec);

// The names blob the name setters take: every name followed by its NUL.
std::vector<uint8_t> names_blob(const std::vector<std::string>& names);

}  // namespace tsm_test
