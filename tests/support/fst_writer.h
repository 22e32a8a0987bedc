// Byte-level writer of decoder (FST) blobs for tests, written apart from
// the loader: it lays the header and arrays out by itself, with the symbol
// strings plain or scrambled. `offsets` tells where each array went, so
// tests can spoil single fields.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace tsm_test {

struct FstArcSpec {
    int32_t from;
    int32_t ilabel;
    int32_t olabel;
    float weight;
    int32_t to;
};

struct FstSpec {
    int32_t num_states = 1;
    int32_t state_capacity = 0;  // 0: num_states
    int32_t arc_capacity = 0;    // 0: the arcs given
    int32_t final_capacity = 0;  // 0: the finals given
    std::vector<FstArcSpec> arcs;  // each state's list in the order given
    std::vector<int32_t> finals;
    std::vector<int32_t> start_list;
    struct Slot {
        int32_t id, start, end;
    };
    std::vector<Slot> slots;
    int32_t output_dim = 2;
    int32_t node_capacity = 256;
    int32_t token_capacity = 64;
    int32_t hash_mask = 15;
    int32_t result_capacity = 16;
    int32_t text_capacity = 64;  // raised to the next 8-byte boundary of its end
    int32_t ring_capacity = 16;  // likewise
    int32_t frame_capacity = 256;
    int32_t reserved_list_len = 0;
    int32_t start_state = 0;
    int32_t root_state = 0;
    float beam = 1e30f;
    float detect_threshold = 0.0f;
    float candidate_threshold = 1e30f;
    int32_t confirm_ms = 0;
    int32_t wait_window = 0;
    int32_t mode = 0;
    int32_t restart = 0;
    int32_t restart_factor = 0;
    std::vector<std::string> isyms;  // symbol i + 1 names class i; 0 is epsilon
    std::vector<std::string> osyms;
    int32_t isym_spare_entries = 0, isym_spare_bytes = 0;
    int32_t osym_spare_entries = 0, osym_spare_bytes = 0;
    std::vector<float> priors;  // empty: zeros
    bool scrambled = false;
};

struct FstBlobOffsets {
    size_t arcs, states, start_list, finals, slots, nodes, tokens0, tokens1, heads0, heads1;
    size_t result_labels, result_frames, result_text, isyms, osyms, ring, priors, reserved_list, frame_nodes, end;
};

// The byte key of scrambled symbol strings (shared with the loader).
uint8_t fst_symbol_key();

std::vector<uint8_t> write_fst_blob(const FstSpec& spec, FstBlobOffsets* offsets = nullptr);

// Reads or overwrites a 32-bit field of a blob at a byte offset.
int32_t blob_get32(const std::vector<uint8_t>& blob, size_t offset);
void blob_put32(std::vector<uint8_t>& blob, size_t offset, int32_t value);

}  // namespace tsm_test
