// Byte-level writer of version-5 sound-model files for tests, written from
// the file-format tables alone: it shares no code with the library, so models
// it writes check the library's decoder (and serializer) independently.
//
// A v5w::Model holds every field of a file. make_model() fills one that is
// valid; tests change fields of the Model (counts, arrays, layout gaps) before
// write(), or poke single values into the written bytes at the positions that
// write() reports, to corrupt exactly one field.
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace v5w {

struct State {
    int16_t prev = 0;        // >= 0: global state index; < 0: -position in the predecessor lists
    int8_t min_dur = 1;
    uint8_t max_dur = 1;
    uint16_t dur_offset = 0;
    uint16_t phys = 0;
};

struct KeywordEnd {
    int16_t window = 10;
    uint8_t level = 1;
    uint8_t peak = 5;
    int16_t end_adjust = 0;
    uint16_t max_wait = 8;
};

struct Keyword {
    std::string name;
    uint16_t min_len = 10;
    uint16_t max_len = 100;
    uint16_t locale = 0;
    std::vector<int16_t> thresholds;   // L values
    int16_t rejection_confidence = 0;
    std::vector<State> states;         // this keyword's states (global indices inside)
    std::vector<int16_t> prev_lists;   // this keyword's part of the predecessor lists
    std::vector<int16_t> duration_scores;
    std::vector<uint16_t> end_states;  // global state indices
    std::vector<std::array<uint16_t, 8>> checkpoints;
    int16_t rejection_filler = 0;
    uint16_t filler_count = 1;
    std::vector<uint16_t> filler_phys;  // filler_count entries
    KeywordEnd end;
    uint16_t rejection_window = 20;
    std::array<int32_t, 8> seeds{};
};

struct Model {
    // Global header.
    uint32_t magic = 0x54783601u;
    uint32_t version = 5;
    bool payload_override = false;
    uint32_t payload = 0;

    // Body header: feature kind, reserved word; extra zero bytes in front of
    // the configuration and of each section (0 gives the canonical layout).
    uint32_t feature_kind = 0;
    uint32_t reserved_word = 0;
    uint32_t gap_config = 0;
    uint32_t gap[4] = {0, 0, 0, 0};

    // Configuration.
    uint16_t levels = 100;
    uint16_t user_levels = 100;
    int32_t kw_gmap_scale = 0x40000000;
    int32_t kw_gmap_ratio = 1 << 28;
    int32_t user_gmap_scale = 0x40000000;
    int32_t user_gmap_ratio = 1 << 28;
    int16_t duration_scale = 1024;
    uint16_t frame_skip = 1;
    uint16_t max_frames = 2;
    uint16_t smm_buffer = 100;
    uint32_t forgetting = 0x7F000000u;
    bool active_override = false;
    uint16_t active = 0;          // written when active_override
    uint8_t ensemble = 0;
    uint8_t config_reserved = 0;

    // Keyword physical states.
    std::vector<uint32_t> kw_counts;   // Gaussians per state
    bool kw_total_override = false;
    uint16_t kw_total = 0;
    uint16_t kw_dim = 79;
    std::vector<int16_t> kw_params;    // G rows of r4(D)

    // User physical states.
    std::vector<uint32_t> user_counts;
    bool user_total_override = false;
    uint16_t user_total = 0;
    uint16_t user_dim = 39;
    std::vector<int32_t> weight_gconst;  // Gu
    std::vector<int16_t> means;          // Gu rows of r4(Du)
    std::vector<int16_t> invvar;

    // Keyword model.
    uint16_t cp_unit = 10;
    uint64_t udk_flags = 0;
    bool ks_override = false;
    uint16_t ks = 0;
    std::vector<Keyword> keywords;

    // User model.
    bool us_override = false;
    uint16_t us = 0;
    std::vector<std::string> users;
    std::vector<uint16_t> association;     // U*K
    std::vector<uint16_t> pair_states;     // A
    std::vector<uint16_t> impostor_flags;  // (U+1)*K
    std::vector<uint16_t> impostor_states; // I
    std::vector<uint16_t> update_counters; // A
    std::vector<int16_t> user_thresholds;  // A*Lu
};

// A written file and the file positions (from byte 0 of the file) of its
// parts: "body", "config", the sections "kps", "ups", "km", "um", and the
// start of every array by field id ("403", "404", "503" .. "506", "601" ..
// "622", "700" .. "706"), plus "kw_lengths", "kw_names", "user_lengths",
// "user_names".
struct File {
    std::vector<uint8_t> bytes;
    std::map<std::string, size_t> at;

    size_t pos(const std::string& name) const { return at.at(name); }
    void put8(size_t off, uint8_t v) { bytes.at(off) = v; }
    void put16(size_t off, uint16_t v);
    void put32(size_t off, uint32_t v);
    uint16_t get16(size_t off) const;
};

// A valid model: K keywords (1-3) of 3 states each, U users (0-2), pairs
// where (user + keyword) is even, every keyword with a background state,
// keyword dimension 79, user dimension 39, 1-2 Gaussians per state.
Model make_model(int K, int U);

// Keyword names for an ensemble model: name 0, then name 0 + "#ESB#" + two
// characters for the others; sets the ensemble byte.
void make_ensemble(Model& m);

// Recomputes the derived user-model arrays (pair and impostor states,
// counters, thresholds) after the association matrix was changed.
void refresh_pairs(Model& m);

File write(const Model& m);

}  // namespace v5w
