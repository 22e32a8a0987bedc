#!/bin/sh
# Writes the seed inputs of the network front-end and decoder fuzz targets
# (fuzz/corpus/nn_mfcc, fuzz/corpus/nn_fst_decoder): decoder blobs from the
# test writer followed by a few frames of scores, and short PCM inputs in
# every front-end mode. Run from the repository root.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/seeds.cpp" <<'CPP'
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/fst_writer.h"

using namespace tsm_test;

static void save(const std::string& path, const std::vector<uint8_t>& b) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

static std::vector<uint8_t> with_frames(const std::vector<uint8_t>& blob, int dim, const int* winners, int n) {
    std::vector<uint8_t> out(4);
    const uint32_t len = static_cast<uint32_t>(blob.size());
    memcpy(out.data(), &len, 4);
    out.insert(out.end(), blob.begin(), blob.end());
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < dim; ++c) {
            float v = c == winners[i] ? 0.0f : -10.0f;
            uint8_t b[4];
            memcpy(b, &v, 4);
            out.insert(out.end(), b, b + 4);
        }
    return out;
}

int main(int argc, char** argv) {
    const std::string fst = std::string(argv[1]) + "/nn_fst_decoder/";
    const std::string mfcc = std::string(argv[1]) + "/nn_mfcc/";
    (void)argc;
    FstSpec ab;
    ab.num_states = 3;
    ab.output_dim = 3;
    ab.isyms = {"<eps>", "_", "a", "b"};
    ab.osyms = {"<eps>", "A", "B"};
    ab.arcs = {{0, 2, 1, 0.0f, 1}, {1, 3, 2, 0.0f, 2}, {2, 0, 0, -0.5f, 0}};
    ab.finals = {2};
    ab.candidate_threshold = -5.0f;
    ab.wait_window = 2;
    ab.token_capacity = 8;
    ab.hash_mask = 3;
    ab.node_capacity = 16;
    ab.frame_capacity = 32;
    ab.text_capacity = 8;
    ab.ring_capacity = 8;
    ab.result_capacity = 4;
    const int frames[] = {1, 2, 2, 0, 0, 0, 1, 2};
    save(fst + "ab_plain", with_frames(write_fst_blob(ab), 3, frames, 8));
    ab.scrambled = true;
    ab.mode = 1033;
    ab.restart = 1;
    ab.restart_factor = 2;
    save(fst + "ab_scrambled_restart", with_frames(write_fst_blob(ab), 3, frames, 8));
    FstSpec slot = ab;
    slot.num_states = 2;
    slot.state_capacity = 8;
    slot.arc_capacity = 8;
    slot.arcs = {{0, 2, 1, 0.0f, 1}};
    slot.finals = {1};
    slot.final_capacity = 2;
    slot.slots = {{5, 0, 1}};
    slot.osym_spare_entries = 2;
    slot.osym_spare_bytes = 8;
    slot.wait_window = 0;
    save(fst + "slot", with_frames(write_fst_blob(slot), 3, frames, 4));

    for (int mode = 0; mode < 6; ++mode) {
        std::vector<uint8_t> in;
        in.push_back(static_cast<uint8_t>(mode));
        const int32_t threshold = 20;
        in.insert(in.end(), reinterpret_cast<const uint8_t*>(&threshold), reinterpret_cast<const uint8_t*>(&threshold) + 4);
        for (int i = 0; i < 160; ++i) {
            const float v = i < 40 ? 0.98f : i < 80 ? 2.0f : i < 120 ? 0.5f : 1.4f;
            in.insert(in.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
        }
        for (int n = 0; n < 160 * 9; ++n) {
            const int16_t s = static_cast<int16_t>(3000.0 * sin(2.0 * M_PI * 440.0 * n / 16000.0));
            in.insert(in.end(), reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + 2);
        }
        save(mfcc + "tone_mode" + std::to_string(mode), in);
    }
    return 0;
}
CPP
mkdir -p fuzz/corpus/nn_fst_decoder fuzz/corpus/nn_mfcc
${CXX:-c++} -std=c++17 -O1 -Itests -Isrc -Iinclude "$tmp/seeds.cpp" tests/support/fst_writer.cpp -o "$tmp/seeds"
"$tmp/seeds" fuzz/corpus
ls -l fuzz/corpus/nn_fst_decoder fuzz/corpus/nn_mfcc
